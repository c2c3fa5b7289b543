// The system-downloader back ends of download mode 0: URLDownloadToFileA on Windows
// (url_fetch_win32.cc), libcurl elsewhere (url_fetch_posix.cc).  Both speak the result
// values of the Windows downloader, so the file download reports them the same way.
#pragma once

#include <cstdint>

namespace pw {

class DownloadStatusCallback;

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

// Downloads `url` into the file `localName` (relative names resolve in the current
// directory) with the system's downloader, reporting progress to `status`.  Returns
// kFetchOk or one of the failure values above: a status other than 200 is a failure
// (404: kInetObjectNotFound, others: kInetDownloadFailure), and so is a body shorter than
// the size the server announced.  Reports nothing to the host itself.
uint32_t SystemUrlDownload(const char* url, const char* localName, DownloadStatusCallback* status);

}  // namespace pw
