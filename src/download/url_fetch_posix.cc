// Download mode 0 on POSIX: libcurl stands in for the Windows URL downloader.  Its
// progress function runs the same progress step as the Windows status callback, and its
// failures are mapped onto the Windows downloader's result values.
#include <curl/curl.h>

#include <cstdio>
#include <mutex>

#include "download/file_download.h"
#include "download/url_fetch.h"
#include "platform/platform.h"

namespace pw {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  FILE* file = nullptr;
  DownloadStatusCallback* status = nullptr;
  uint64_t written = 0;
  bool writeFailed = false;
  curl_off_t lastNow = -1;
  curl_off_t lastTotal = -1;
};

// Body bytes: only the body of the final 200 response goes to the file (an error page
// or the body of a redirect is not the file that was asked for).
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return n;
  // A body that outgrows its bound never reaches the disk in full.
  if (!t->status->AcceptBody(t->written + n)) return 0;
  if (std::fwrite(data, 1, n, t->file) != n) {
    t->writeFailed = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  t->written += n;
  return n;
}

// libcurl calls this often, also while nothing moves; the host hears of a change only.
int OnTransferInfo(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->status->Aborted()) return 1;
  if (now == t->lastNow && total == t->lastTotal) return 0;
  t->lastNow = now;
  t->lastTotal = total;
  const auto step = t->status->OnProgress(static_cast<uint64_t>(now < 0 ? 0 : now),
                                          static_cast<uint64_t>(total < 0 ? 0 : total));
  return step == DownloadStatusCallback::Step::kGoOn ? 0 : 1;
}

uint32_t MapCurlFailure(CURLcode rc, const Transfer& t) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return kInetInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return kInetCannotConnect;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
      return kInetDownloadFailure;
    case CURLE_ABORTED_BY_CALLBACK:
      return kFetchAborted;
    case CURLE_WRITE_ERROR:
      return t.writeFailed ? kFetchWriteFault : kInetDownloadFailure;  // or refused: see Refused()
    case CURLE_OUT_OF_MEMORY:
      return kFetchOutOfMemory;
    default:
      return kFetchCurlBase + static_cast<uint32_t>(rc);
  }
}

}  // namespace

uint32_t SystemUrlDownload(const char* url, const char* localName, DownloadStatusCallback* status) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Transfer t;
  t.status = status;
  t.curl = curl_easy_init();
  if (!t.curl) return kFetchOutOfMemory;
  // The file is made (and emptied) before the transfer starts, as the Windows downloader
  // does, so a stale "Update.tmp" of an earlier file never passes for this one.
  t.file = plat::OpenFile(localName, "wb");
  if (!t.file) {
    curl_easy_cleanup(t.curl);
    return kFetchAccessDenied;
  }

  const uint32_t timeoutMs = status->ReceiveTimeoutMs();
  CURL* c = t.curl;
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  // A transfer that receives nothing for the receive time-out has stalled.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeoutMs + 999) / 1000));

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t announced = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  curl_easy_cleanup(c);
  const bool closedOk = std::fclose(t.file) == 0;

  if (rc != CURLE_OK) return MapCurlFailure(rc, t);
  if (status->Aborted()) return kFetchAborted;  // stopped at the last progress report
  if (code == 404) return kInetObjectNotFound;
  if (code != 200) return kInetDownloadFailure;
  if (announced >= 0 && t.written != static_cast<uint64_t>(announced)) return kInetDownloadFailure;
  if (!closedOk) return kFetchWriteFault;
  return kFetchOk;
}

}  // namespace pw
