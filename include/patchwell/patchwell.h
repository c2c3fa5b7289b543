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
  /* Asked once, right after 101 was answered with 0: the release keys this launcher
     trusts.  a: zero-filled buffer of PW_TRUSTED_KEYS_SIZE bytes; b: its size (integer,
     PW_TRUSTED_KEYS_SIZE).  Write the PEM text of one or more ECDSA P-256 public keys
     (see "Signed releases" below) and the run installs only releases signed by one of
     them; leave it empty (a host that does not know this code does) and the run is the
     unsigned one, unchanged.  The answer is ignored. */
  PW_CODE_GET_TRUSTED_KEYS = 102,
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
  /* "Release not trusted : %s.\n": the launcher gave trusted keys (code 102) and the
     release's signature is missing, damaged or by none of them, the keys cannot be read,
     or the system cannot check signatures.  The run ends in state 4 before any game file
     is fetched; nothing of the release is installed. */
  PW_DETAIL_RELEASE_NOT_TRUSTED = 204,
  PW_DETAIL_SOCKET = 301,           /* socket and transfer failures */
  PW_DETAIL_TIDY_FAILED = 401,      /* "%s Tidy Packet : %s Error\n" */
  PW_DETAIL_ACCESS_FILES = 402      /* "Access Files Error,Plese restart the Update App.\n" */
};

/*
 * Signed releases.
 *
 * A release may carry "NewVer.sig" beside its server manifest "NewVer.dat": one or more
 * ECDSA P-256 signatures, each DER-encoded (SEQUENCE { INTEGER r, INTEGER s }, as
 * `openssl dgst -sha256 -sign KEY -out NewVer.sig NewVer.dat` writes it), back to back,
 * over the SHA-256 digest of the exact bytes of "NewVer.dat"; at most
 * PW_SIGNATURE_FILE_MAX bytes.  The manifest's per-file MD5 values then bind every file.
 *
 * A launcher that answers code 102 with keys makes every run fetch "NewVer.sig" right
 * after "Update.txt", and use a server manifest (fetched, or kept on disk from an earlier
 * run) only when one of its signatures verifies with one of the keys.  The text it writes
 * is one or more PEM blocks "-----BEGIN PUBLIC KEY-----" ... "-----END PUBLIC KEY-----"
 * (base64 of a SubjectPublicKeyInfo of a P-256 key, uncompressed point: what
 * `openssl pkey -pubout` and `patchwell keygen` write), separated by white space only,
 * NUL-terminated or filling the buffer.  Trusting two keys lets a launcher accept releases
 * signed with either while the publisher moves from an old key to a new one.  Text that is
 * not such keys (a private key, say) ends the run with PW_DETAIL_RELEASE_NOT_TRUSTED.
 */
enum {
  PW_TRUSTED_KEYS_SIZE = 4096,  /* bytes of the code 102 buffer (23 keys of 178 characters) */
  PW_SIGNATURE_FILE_MAX = 4096  /* largest "NewVer.sig" a client reads */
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
