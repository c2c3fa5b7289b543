// The system-downloader back ends of download mode 0: URLDownloadToFileA on Windows
// (url_fetch_win32.cc), libcurl elsewhere (url_fetch_posix.cc).  Both speak the result
// values of the Windows downloader, so the file download reports them the same way.
#pragma once

#include <cstdint>

namespace pw {

class DownloadStatusCallback;
class PartialFile;

// Result values (HRESULTs) of a mode-0 fetch.
inline constexpr uint32_t kFetchOk = 0;
inline constexpr uint32_t kInetInvalidUrl = 0x800C0002;       // INET_E_INVALID_URL
inline constexpr uint32_t kInetCannotConnect = 0x800C0004;    // INET_E_CANNOT_CONNECT
inline constexpr uint32_t kInetResourceNotFound = 0x800C0005; // INET_E_RESOURCE_NOT_FOUND
inline constexpr uint32_t kInetObjectNotFound = 0x800C0006;   // INET_E_OBJECT_NOT_FOUND
inline constexpr uint32_t kInetDownloadFailure = 0x800C0008;  // INET_E_DOWNLOAD_FAILURE
inline constexpr uint32_t kFetchAborted = 0x80004004;         // E_ABORT
inline constexpr uint32_t kFetchAccessDenied = 0x80070005;    // E_ACCESSDENIED: no local file
inline constexpr uint32_t kFetchWriteFault = 0x8003001D;      // STG_E_WRITEFAULT
inline constexpr uint32_t kFetchOutOfMemory = 0x8007000E;     // E_OUTOFMEMORY
// Any other libcurl failure: this base plus the CURLcode.
inline constexpr uint32_t kFetchCurlBase = 0xA00C0000;

// The most redirects a mode-0 fetch follows where the downloader lets itself be told
// (libcurl); the Windows downloader follows redirects by its own rules.
inline constexpr long kMaxSystemRedirects = 5;

// The most bytes of error pages (and redirect bodies) a mode-0 fetch reads and drops:
// the status says all there is to know, and a page without end must not hold the run.
// A page is never the file: its size counts neither against the file's bound nor as
// the file's progress.
inline constexpr uint64_t kMaxDroppedPageBytes = 64 * 1024;
// What the system downloader keeps from one fetch of a run to the next: libcurl's easy
// handle, whose connection cache lets one connection serve file after file.  Owned by
// the caller (the file downloader, for the length of a run); End releases what it holds.
// The Windows downloader keeps its connections by itself and leaves it empty.
struct SystemSession {
  void* handle = nullptr;
  void (*release)(void*) = nullptr;
  // The system's socket of the connection kept after the last fetch (-1: none known).
  intptr_t idleSocket = -1;

  SystemSession() = default;
  SystemSession(const SystemSession&) = delete;
  SystemSession& operator=(const SystemSession&) = delete;
  ~SystemSession() { End(); }
  void End() {
    if (handle && release) release(handle);
    handle = nullptr;
    release = nullptr;
    idleSocket = -1;
  }
};

// One mode-0 fetch.
struct SystemFetch {
  const char* url = nullptr;        // escaped
  const char* localName = nullptr;  // the file the whole body ends up in (relative: current directory)
  // Resumable (only where SystemDownloaderResumes): the body is received into the
  // partial file, which has been loaded; with kept bytes the request asks for the rest
  // (Range, If-Range), and a whole body is moved to localName.
  PartialFile* partial = nullptr;
  // Kept between the fetches of a run (null: nothing is kept).
  SystemSession* session = nullptr;
};

struct SystemFetchResult {
  uint32_t code = kFetchOk;   // kFetchOk or one of the failure values above
  int httpStatus = 0;         // the status of the final response (0: none was seen)
  int64_t retryAfterMs = -1;  // the delay its Retry-After asks for (-1: none)
};

// Whether this platform's system downloader can continue a partial file (libcurl: yes;
// the Windows downloader keeps its transfers in its own cache: no).
bool SystemDownloaderResumes();

// Whether this platform's system downloader serves the files of a run over one kept
// connection through the SystemSession (libcurl: yes; the Windows downloader decides for
// itself, unseen: no).
bool SystemDownloaderSharesConnections();

// Downloads the URL with the system's downloader, reporting progress to `status`.  A
// status other than 200 (or 206 for a ranged request) is a failure (404:
// kInetObjectNotFound, others: kInetDownloadFailure), and so is a body shorter than the
// size the server announced.  Reports nothing to the host itself.
SystemFetchResult SystemUrlDownload(const SystemFetch& fetch, DownloadStatusCallback* status);

}  // namespace pw
