/*
 * Patchwell: the game client updater.
 *
 * The only header a launcher needs.  Load the library (Patchwell.dll on Windows,
 * libpatchwell.so elsewhere), look up UpdateGame and call it with your callback and a
 * download mode.  The call performs one whole update on the calling thread and returns
 * when it is over; everything you learn about the run arrives through the callback.
 */
#ifndef PATCHWELL_PATCHWELL_H
#define PATCHWELL_PATCHWELL_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define PATCHWELL_CDECL __cdecl
#if defined(PATCHWELL_BUILDING_LIBRARY)
#define PATCHWELL_API __declspec(dllexport)
#else
#define PATCHWELL_API __declspec(dllimport)
#endif
#else
#define PATCHWELL_CDECL
#if defined(PATCHWELL_BUILDING_LIBRARY)
#define PATCHWELL_API __attribute__((visibility("default")))
#else
#define PATCHWELL_API
#endif
#endif

/*
 * The host callback.  `a` and `b` carry texts, plain integers or pointers to records of
 * 32-bit integers depending on the code (see the codes below).  Return 0 to go on; a
 * nonzero answer stops the run where the code's description says the answer is used.
 */
typedef int(PATCHWELL_CDECL* HostCallback)(int code, char* a, char* b);

/* Download modes (the second argument of UpdateGame). */
enum {
  PW_MODE_URL = 0,    /* the system URL downloader */
  PW_MODE_SOCKET = 1  /* the built-in HTTP/1.1 client; any nonzero value selects it */
};

/* Callback codes. */
enum {
  /* a: 255-byte zero-filled buffer for the game directory; b: 255-byte zero-filled
     buffer for the server base URL.  Nonzero: the run ends at once. */
  PW_CODE_GET_SETTINGS = 101,
  /* a: half the total byte count of the download list (integer); b: 0. */
  PW_CODE_TOTAL_SIZE = 201,
  /* a: short name of the file; b: int32[4] {file size, bytes received, overall done x 0.5,
     bytes per second}.  Nonzero: the run stops. */
  PW_CODE_DOWNLOAD_PROGRESS = 202,
  PW_CODE_FILES_DONE = 203,       /* all files fetched and applied */
  PW_CODE_TIDY_BEGIN = 204,       /* right after 203, before the tidy pass */
  /* a: package data file name ("bld.dat"); b: int32[2] {100, 100}.  Nonzero: state 4. */
  PW_CODE_TIDY_PACKAGE = 205,
  PW_CODE_TIDY_END = 206,         /* after the tidy pass */
  PW_CODE_UP_TO_DATE = 207,       /* the run succeeded: the installation is current */
  /* a: detail value (integer, PW_DETAIL_*); b: message text.  Nonzero stops the run for
     details 202, 401 and 402. */
  PW_CODE_MESSAGE = 301,
  PW_CODE_DOWNLOAD_FAILED = 302,  /* a file download failed; follows its 301 message */
  PW_CODE_SCAN_BEGIN = 401,       /* the installation is about to be scanned */
  /* a: empty text; b: uint32[2] {files hashed, total files}.  Nonzero: the scan stops. */
  PW_CODE_SCAN_PROGRESS = 402,
  /* the rebuilt manifest was written.  Nonzero: state 4, "Ver.dat" is not replaced. */
  PW_CODE_SCAN_END = 403
};

/* Detail values of code 301. */
enum {
  PW_DETAIL_CANNOT_CONNECT = 101,   /* "Can't connect to Server : %s.\n" */
  PW_DETAIL_NOT_FOUND = 102,        /* "Can't find file : %s.\n", "... on Server.\n" */
  PW_DETAIL_DOWNLOAD_FAIL = 103,    /* "Download fail on : %s.\n" */
  PW_DETAIL_ERROR_CODE = 105,       /* "Download fail,error code : ..." */
  PW_DETAIL_DIGEST_MISMATCH = 202,  /* a stored file does not match its digest */
  PW_DETAIL_TEMP_FILE = 203,        /* the temporary download file cannot be created */
  PW_DETAIL_SOCKET = 301,           /* socket and transfer failures */
  PW_DETAIL_TIDY_FAILED = 401,      /* "%s Tidy Packet : %s Error\n" */
  PW_DETAIL_ACCESS_FILES = 402      /* "Access Files Error,Plese restart the Update App.\n" */
};

/* Run states of the update client. */
enum {
  PW_STATE_RUNNING = 0,
  PW_STATE_REBUILDING = 1,
  PW_STATE_FILES_DONE = 2,
  PW_STATE_UP_TO_DATE = 3,
  PW_STATE_ABORTED = 4
};

/* One whole update run.  `callback` may be null, in which case nothing happens. */
PATCHWELL_API void PATCHWELL_CDECL UpdateGame(HostCallback callback, int mode);

#ifdef __cplusplus
}
#endif

#endif /* PATCHWELL_PATCHWELL_H */
