/*
 * Patchwell: the game client updater.
 *
 * The only header a launcher needs.  Load the library (Patchwell.dll on Windows,
 * libpatchwell.so elsewhere), look up UpdateGame and call it with your callback and a
 * download mode.  The call performs one whole update on the calling thread and returns
 * when it is over; everything you learn about the run arrives through the callback.
 *
 * docs/PROTOCOL.md is the full reference: the sequence of codes of every kind of run
 * (fresh install, current, incremental, stopped, failed, tidy) and the meaning of every
 * code and detail.  examples/launcher.c is a complete launcher in plain C.
 *
 * The protocol in short
 * ---------------------
 * - The first call of every run is code 101: write the game directory and the server's
 *   base URL into the two buffers.  Answer nonzero to cancel the run before it starts.
 * - Right after it, code 102 asks for the release keys the launcher trusts.  Leave the
 *   buffer empty for an unsigned run (what a launcher that does not know 102 does), or
 *   write public keys with pw_put_trusted_keys and the run installs only releases
 *   signed by one of them (see "Signed releases" below).
 * - Then, in this order as far as the run gets: 202 for "Update.txt" (the digest file);
 *   with trusted keys, 202 for "NewVer.sig" (the release's signatures); 401, 402...,
 *   403 when the installation has no "Ver.dat" and is scanned; 202 for "NewVer.dat"
 *   when the server's manifest changed; 201 with the size of what will be downloaded;
 *   202... for every file fetched; 203, 204, 205 for each package compacted, 206; and
 *   207.  301 (a message) and 302 (a download failed) can come at any point.
 * - 207 is the only success signal: the installation is current.  A run that ends
 *   without 207 failed, was stopped or refused the release (detail 204); the messages
 *   (301) before it say why.  UpdateGame itself returns nothing.  A run whose
 *   installation is already current sends 101, 102 and 207 and little else.
 * - A nonzero answer stops the run at 202, 403 and at a 301 with detail 202; at 205 (and
 *   a 301 with detail 401 or 402) it ends the tidy pass, at 402 the scan.  It is
 *   ignored elsewhere (102 included).  A stopped run resumes where it stopped the next
 *   time.
 *
 * Arguments
 * ---------
 * - Texts (`a` of 202 and 205, `b` of 301) are NUL-terminated and valid only during the
 *   call: copy what you keep.  They are bytes as the library has them, never re-encoded:
 *   file names as the server's manifest spells them, messages in ASCII with those names
 *   and URLs inside.  On Windows that is the system's ANSI code page (use the "A"
 *   functions, or MultiByteToWideChar with CP_ACP); elsewhere it is whatever the manifest
 *   holds, normally UTF-8.  The game directory and base URL you write at 101 are used as
 *   the same kind of bytes.
 * - Some arguments carry an integer in the pointer (`b` of 102, `a` of 201 and 301):
 *   decode them with pw_integer_arg / pw_total_bytes.  Others point to a record of
 *   32-bit integers (`b` of 202, 205, 402), valid during the call: read them with
 *   pw_download_progress, pw_tidy_progress and pw_scan_progress, which copy the record
 *   and accept null.  The buffers of 101 and 102 are the host's to fill; for 102,
 *   pw_put_trusted_keys fills it.
 *
 * Threads and runs
 * ----------------
 * Every callback is made on the thread that called UpdateGame, before UpdateGame
 * returns.  One run at a time per process: UpdateGame called while a run is in progress
 * (from inside the callback) returns at once without calling the callback; calls from
 * several threads at the same time are not supported.  The process's current directory
 * is the game directory while the run lasts and is restored when it ends.
 */
#ifndef PATCHWELL_PATCHWELL_H
#define PATCHWELL_PATCHWELL_H

/*
 * The version of this header and of the library built with it.  This is the one place
 * the version is written: the build reads it from here for the project version, the
 * shared library's version, the DLL's version resource and the package files, and
 * `patchwell --version` prints PATCHWELL_VERSION_STRING.
 */
#define PATCHWELL_VERSION_MAJOR 0
#define PATCHWELL_VERSION_MINOR 2
#define PATCHWELL_VERSION_PATCH 0
#define PATCHWELL_VERSION_STRING "0.2.0"
/* One number to compare with: 0xMMmmpp. */
#define PATCHWELL_VERSION_NUMBER \
  ((PATCHWELL_VERSION_MAJOR << 16) | (PATCHWELL_VERSION_MINOR << 8) | PATCHWELL_VERSION_PATCH)

/* The resource compiler reads the version above only (the DLL's VERSIONINFO). */
#ifndef RC_INVOKED

#include <stdint.h>
#include <string.h>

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

#if defined(__cplusplus)
#define PATCHWELL_INLINE inline
#elif defined(_MSC_VER)
#define PATCHWELL_INLINE static __inline
#else
#define PATCHWELL_INLINE static inline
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

/* Callback codes, in the order a run sends them. */
enum {
  /* First call of every run.  a: 255-byte zero-filled buffer for the game directory;
     b: 255-byte zero-filled buffer for the server base URL.  Write at most 254 bytes
     and a NUL into each.  Nonzero: the run ends at once, with no further call. */
  PW_CODE_GET_SETTINGS = 101,
  /* Asked once, right after 101 was answered with 0: the release keys this launcher
     trusts.  a: zero-filled buffer of PW_TRUSTED_KEYS_SIZE bytes; b: its size (integer,
     pw_integer_arg).  Write the PEM text of one or more ECDSA P-256 public keys
     (pw_put_trusted_keys; see "Signed releases" below) and the run installs only
     releases signed by one of them; leave it empty (a host that does not know this
     code does) and the run is the unsigned one, unchanged.  The answer is ignored. */
  PW_CODE_GET_TRUSTED_KEYS = 102,
  /* 103 to 199 are kept for further exchanges right after 101 and 102
     (docs/PROTOCOL.md). */

  /* The manifests were compared; the downloads follow.  a: the total byte count of
     the files to fetch, halved and rounded up (pw_total_bytes); b: 0.  Sent once, also
     when nothing is to be fetched.  0 does not mean that no file follows: empty files
     count no bytes.  The answer is ignored. */
  PW_CODE_TOTAL_SIZE = 201,
  /* A download is in progress ("Update.txt", "NewVer.dat", then each listed file).
     a: the file's short name (after its last "/"); b: PwDownloadProgress.  Nonzero:
     the run stops. */
  PW_CODE_DOWNLOAD_PROGRESS = 202,
  PW_CODE_FILES_DONE = 203,       /* every listed file was fetched and applied */
  PW_CODE_TIDY_BEGIN = 204,       /* right after 203: the package tidy pass begins */
  /* One package is about to be compacted.  a: its data file name ("bld.dat");
     b: PwTidyProgress {100, 100}.  Nonzero: the tidy pass ends (the run still ends
     with 207: every file is in place). */
  PW_CODE_TIDY_PACKAGE = 205,
  PW_CODE_TIDY_END = 206,         /* after the tidy pass */
  PW_CODE_UP_TO_DATE = 207,       /* the run succeeded: the installation is current */
  /* A message.  a: detail value (integer, PW_DETAIL_*, pw_integer_arg); b: the text,
     mostly ending in "\n".  Nonzero: for detail 202 the run stops; for 401 and 402 the
     tidy pass ends; ignored for the other details. */
  PW_CODE_MESSAGE = 301,
  PW_CODE_DOWNLOAD_FAILED = 302,  /* a download failed; follows its 301 message */
  PW_CODE_SCAN_BEGIN = 401,       /* no "Ver.dat": the installation is about to be scanned */
  /* After each file the scan hashed.  a: an empty text; b: PwScanProgress.
     Nonzero: the scan stops after this file; the manifest of what it hashed is still
     written and announced with 403 (answer that one nonzero too to end the run). */
  PW_CODE_SCAN_PROGRESS = 402,
  /* The rebuilt manifest was written.  Nonzero: the run stops, "Ver.dat" is not
     replaced. */
  PW_CODE_SCAN_END = 403
};

/* Detail values of code 301 (docs/PROTOCOL.md lists every message of each). */
enum {
  PW_DETAIL_CANNOT_CONNECT = 101,   /* the server cannot be reached */
  PW_DETAIL_NOT_FOUND = 102,        /* the server does not have a file */
  PW_DETAIL_DOWNLOAD_FAIL = 103,    /* a download failed, or the server's digest file or
                                       manifest is not what it must be */
  PW_DETAIL_ERROR_CODE = 105,       /* the system downloader failed with this code */
  PW_DETAIL_DIGEST_MISMATCH = 202,  /* a file could not be stored, or does not match its
                                       digest, or its name is refused; it is not recorded
                                       and is fetched again by the next run */
  PW_DETAIL_TEMP_FILE = 203,        /* the download cannot be written to disk */
  /* "Release not trusted : <reason>.\n": the launcher gave trusted keys (code 102) and
     the release's signature is missing, damaged or by none of them, the keys cannot be
     read, or the system cannot check signatures.  The run ends before any game file is
     fetched; nothing of the release is installed, and the next run checks again. */
  PW_DETAIL_RELEASE_NOT_TRUSTED = 204,
  PW_DETAIL_SOCKET = 301,           /* socket and transfer failures, with their codes */
  PW_DETAIL_TIDY_FAILED = 401,      /* a package could not be compacted (a warning) */
  PW_DETAIL_ACCESS_FILES = 402      /* the package files cannot be accessed */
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

/*
 * Run states of the update client.  Internal: no callback carries them.  A host meets
 * them only as the number of the last line of a run's entry in "UpdateLog.txt"
 * ("Update Exit Code:3" for a current installation, 4 for a run that failed or was
 * stopped).
 */
enum {
  PW_STATE_RUNNING = 0,
  PW_STATE_REBUILDING = 1,
  PW_STATE_FILES_DONE = 2,
  PW_STATE_UP_TO_DATE = 3,
  PW_STATE_ABORTED = 4
};

/* `b` of code 202: one download's progress.  Every figure truncated toward zero. */
typedef struct PwDownloadProgress {
  int32_t fileSize;        /* the file's size as the transfer reports it: the bytes on
                              the wire (a single-file package is smaller than its
                              content); 0 while unknown */
  int32_t received;        /* bytes of the file received so far */
  int32_t doneHalf;        /* the run's overall progress in bytes, halved: compare
                              2 x doneHalf with pw_total_bytes */
  int32_t bytesPerSecond;  /* the current file's transfer speed */
} PwDownloadProgress;

/* `b` of code 205.  Both are 100: the compaction of one package is one step. */
typedef struct PwTidyProgress {
  int32_t current;
  int32_t total;
} PwTidyProgress;

/* `b` of code 402. */
typedef struct PwScanProgress {
  uint32_t hashed;  /* files hashed so far */
  uint32_t total;   /* files the scan found */
} PwScanProgress;

/* The integer a code carries in a pointer argument (`b` of 102, `a` of 201 and 301). */
PATCHWELL_INLINE int pw_integer_arg(const char* arg) { return (int)(intptr_t)arg; }

/* `a` of code 201 as a byte count: the total of the files to fetch, or one byte more
   (the library halves it, rounding up). */
PATCHWELL_INLINE uint64_t pw_total_bytes(const char* a) {
  return (uint64_t)(uint32_t)(uintptr_t)a * 2u;
}

/* The records above, copied from the argument (null gives all zeros). */
PATCHWELL_INLINE PwDownloadProgress pw_download_progress(const char* b) {
  PwDownloadProgress p;
  memset(&p, 0, sizeof p);
  if (b) memcpy(&p, b, sizeof p);
  return p;
}
PATCHWELL_INLINE PwTidyProgress pw_tidy_progress(const char* b) {
  PwTidyProgress p;
  memset(&p, 0, sizeof p);
  if (b) memcpy(&p, b, sizeof p);
  return p;
}
PATCHWELL_INLINE PwScanProgress pw_scan_progress(const char* b) {
  PwScanProgress p;
  memset(&p, 0, sizeof p);
  if (b) memcpy(&p, b, sizeof p);
  return p;
}

/* Answers code 102: copies `pem`, the NUL-terminated PEM text of the trusted public
   keys, into the buffer `a` whose size `b` carries.  Returns 1 when the text is in place
   (an empty text: the unsigned run).  Returns 0 when it does not fit, or `a` or `pem` is
   null; the buffer then gets a text that is no key ("?", when it has room for a byte),
   so the run refuses every release with PW_DETAIL_RELEASE_NOT_TRUSTED instead of
   installing an unsigned one. */
PATCHWELL_INLINE int pw_put_trusted_keys(char* a, const char* b, const char* pem) {
  const int size = pw_integer_arg(b);
  size_t n;
  if (!a || size <= 0) return 0;
  n = pem ? strlen(pem) : (size_t)size;
  if (n < (size_t)size) {
    memcpy(a, pem, n + 1);
    return 1;
  }
  a[0] = '?';
  if (size >= 2) a[1] = '\0';
  return 0;
}

/* One whole update run.  `callback` may be null, in which case nothing happens. */
PATCHWELL_API void PATCHWELL_CDECL UpdateGame(HostCallback callback, int mode);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif /* PATCHWELL_PATCHWELL_H */
