// Download mode 0 on POSIX: libcurl stands in for the Windows URL downloader.  Its
// progress function runs the same progress step as the Windows status callback, and its
// failures are mapped onto the Windows downloader's result values.  Unlike the Windows
// downloader it continues a partial file: the rest is asked for with Range and If-Range.
#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "download/file_download.h"
#include "download/http_response.h"
#include "download/partial_file.h"
#include "download/url_fetch.h"
#include "platform/platform.h"

namespace pw {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  FILE* file = nullptr;  // the body's file once it is known (owned by `partial` when set)
  DownloadStatusCallback* status = nullptr;
  PartialFile* partial = nullptr;
  int64_t rangeFrom = 0;   // the first byte asked for (0: the whole file)
  int64_t offset = 0;      // bytes in front of this body: the kept ones of a 206
  uint64_t written = 0;    // bytes of the file so far, the kept ones included
  bool began = false;      // the body's file has been chosen
  bool writeFailed = false;
  bool badRange = false;   // a 206 that does not continue the kept bytes
  uint64_t pageBytes = 0;  // bytes of error pages and redirect bodies, which are dropped
  bool pageCut = false;    // an error page passed kMaxDroppedPageBytes and was cut
  curl_off_t lastNow = -1;
  curl_off_t lastTotal = -1;
  // Fields of the response being received (each response of a redirect chain anew).
  std::string etag, lastModified, contentRange, retryAfter, date;
};

long ResponseCode(const Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// One header line of a response.  A status line starts the fields afresh: only the
// final response's count.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->etag.clear();
    t->lastModified.clear();
    t->contentRange.clear();
    t->retryAfter.clear();
    t->date.clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (name == "etag") t->etag.assign(value);
  else if (name == "last-modified") t->lastModified.assign(value);
  else if (name == "content-range") t->contentRange.assign(value);
  else if (name == "retry-after") t->retryAfter.assign(value);
  else if (name == "date") t->date.assign(value);
  return n;
}

// Decides where the final response's body goes, once its status is known.  False when
// it goes nowhere it may: a 206 that does not continue the kept bytes, or a file that
// cannot be opened.
bool BeginBody(Transfer* t, long code) {
  if (t->began) return true;
  t->began = true;
  if (!t->partial) return true;  // the file was made before the transfer
  if (code == 206 && t->rangeFrom > 0) {
    ContentRange range;
    const std::string& ours = t->partial->validator();
    if (!ParseContentRange(t->contentRange, &range) || range.first != t->rangeFrom ||
        (!ours.empty() && ours[0] == '"' && !t->etag.empty() && t->etag != ours)) {
      t->badRange = true;
      return false;
    }
    t->file = t->partial->Begin(true, ours);
    t->offset = t->rangeFrom;
    t->written = static_cast<uint64_t>(t->rangeFrom);
    t->status->Resume(static_cast<uint64_t>(t->rangeFrom));
  } else if (code == 200) {
    const std::string validator = ResumeValidator(t->etag.empty() ? nullptr : &t->etag,
                                                  t->lastModified.empty() ? nullptr : &t->lastModified);
    t->file = t->partial->Begin(false, validator);
  } else {
    return true;  // an error page: not the file, and nothing kept is touched
  }
  if (!t->file) t->writeFailed = true;
  return t->file != nullptr;
}

// True when the response being received carries the file: a 200, or the 206 asked for.
bool CarriesFile(const Transfer& t, long code) { return code == 200 || (code == 206 && t.rangeFrom > 0); }

// Body bytes: only the body of the final 200 (or the asked-for 206) goes to the file
// (an error page or the body of a redirect is not the file that was asked for).
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const long code = ResponseCode(*t);
  if (!BeginBody(t, code)) return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  if (!CarriesFile(*t, code)) {
    t->pageBytes += n;
    if (t->pageBytes <= kMaxDroppedPageBytes) return n;
    t->pageCut = true;
    return 0;
  }
  // A body that outgrows its bound never reaches the disk in full.
  if (!t->status->AcceptBody(t->written + n)) return 0;
  if (std::fwrite(data, 1, n, t->file) != n) {
    t->writeFailed = true;
    return 0;
  }
  t->written += n;
  return n;
}

// libcurl calls this often, also while nothing moves; the host hears of a change only.
int OnTransferInfo(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->status->Aborted()) return 1;
  // An error page is not the file (kMaxDroppedPageBytes).
  const long code = ResponseCode(*t);
  if (code != 0 && !CarriesFile(*t, code)) return 0;
  if (now == t->lastNow && total == t->lastTotal) return 0;
  t->lastNow = now;
  t->lastTotal = total;
  // A continued file counts its kept bytes: the host sees the file's whole progress.
  const uint64_t base = static_cast<uint64_t>(t->offset);
  const auto step = t->status->OnProgress(base + static_cast<uint64_t>(now < 0 ? 0 : now),
                                          total <= 0 ? 0 : base + static_cast<uint64_t>(total));
  return step == DownloadStatusCallback::Step::kGoOn ? 0 : 1;
}

// Whether the URL names a scheme this downloader speaks.
bool IsHttpUrl(const char* url) {
  return url && (strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0);
}

uint32_t MapCurlFailure(CURLcode rc, const Transfer& t, const char* url, long httpStatus) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // An http URL that got no status line at all: libcurl says this too when the answer
      // is not HTTP (stray bytes on a kept connection read as an HTTP/0.9 answer).  That
      // is a broken transfer, worth another try, not a URL that can never work.
      if (IsHttpUrl(url) && httpStatus == 0) return kInetDownloadFailure;
      return kInetInvalidUrl;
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

// The delay the final response's Retry-After asks for, relative to its Date when it has
// one (the server's clock), else to ours.
int64_t RetryAfterMs(const Transfer& t) {
  if (t.retryAfter.empty()) return -1;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t serverNow;
  if (!t.date.empty() && ParseHttpDate(t.date, &serverNow)) now = serverNow;
  int64_t ms;
  return ParseRetryAfter(t.retryAfter, now, &ms) ? ms : -1;
}

// One transfer; *again is set when the kept bytes turned out to be no base for the rest
// and were dropped, so that the caller asks for the whole file.
SystemFetchResult Perform(const SystemFetch& fetch, DownloadStatusCallback* status, int64_t rangeFrom,
                          bool* again) {
  SystemFetchResult result;
  *again = false;
  Transfer t;
  t.status = status;
  t.partial = fetch.partial;
  t.rangeFrom = rangeFrom;
  // A handle kept from the run's earlier fetches keeps its connections (and nothing
  // else: its options are reset to the defaults).  libcurl takes a kept connection
  // with bytes waiting on it for a live one, and would read them as the next answer;
  // bytes no request asked for (past an earlier answer's length) are no answer to
  // trust, so such a handle is let go with its connections.
  if (fetch.session && fetch.session->handle && fetch.session->idleSocket >= 0 &&
      plat::WaitReadable(plat::AdoptedSocket(fetch.session->idleSocket), 0) != 0) {
    fetch.session->End();
  }
  if (fetch.session && fetch.session->handle) {
    t.curl = static_cast<CURL*>(fetch.session->handle);
    curl_easy_reset(t.curl);
  } else {
    t.curl = curl_easy_init();
  }
  if (!t.curl) {
    result.code = kFetchOutOfMemory;
    return result;
  }
  if (fetch.session && !fetch.session->handle) {
    fetch.session->handle = t.curl;
    fetch.session->release = [](void* h) { curl_easy_cleanup(static_cast<CURL*>(h)); };
  }
  auto release = [&fetch](CURL* c) {
    if (!fetch.session) curl_easy_cleanup(c);
  };
  if (!fetch.partial) {
    // The file is made (and emptied) before the transfer starts, as the Windows
    // downloader does, so a stale "Update.tmp" of an earlier file never passes for this one.
    t.file = plat::OpenFile(fetch.localName, "wb");
    if (!t.file) {
      release(t.curl);
      result.code = kFetchAccessDenied;
      return result;
    }
  } else {
    // The whole file appears there only when it has arrived.
    plat::DeleteFile(fetch.localName);
  }

  const uint32_t timeoutMs = status->ReceiveTimeoutMs();
  CURL* c = t.curl;
  curl_slist* fields = nullptr;
  std::string range;
  if (rangeFrom > 0) {
    range = std::to_string(rangeFrom) + "-";
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    const std::string ifRange = "If-Range: " + fetch.partial->validator();
    fields = curl_slist_append(fields, ifRange.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
  }
  curl_easy_setopt(c, CURLOPT_URL, fetch.url);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxSystemRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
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
  const long code = ResponseCode(t);
  curl_off_t announced = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (fetch.session) {
    curl_socket_t kept = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK) kept = CURL_SOCKET_BAD;
    fetch.session->idleSocket = kept == CURL_SOCKET_BAD ? -1 : static_cast<intptr_t>(kept);
  }
  release(c);
  curl_slist_free_all(fields);
  result.httpStatus = static_cast<int>(code);
  result.retryAfterMs = RetryAfterMs(t);

  bool closedOk = true;
  if (!fetch.partial) {
    closedOk = std::fclose(t.file) == 0;
  } else if (t.badRange) {
    fetch.partial->Discard();
    *again = true;
    return result;
  } else if (code == 416 && rangeFrom > 0 && rc == CURLE_OK) {
    // Nothing left to send: either the kept bytes are the whole file already, or they do
    // not fit the file as it is now.
    ContentRange range;
    if (ParseContentRange(t.contentRange, &range) && range.first < 0 && range.complete == rangeFrom) {
      result.httpStatus = 206;
      const Status moved = fetch.partial->Finish(fetch.localName);
      result.code = moved.ok() ? kFetchOk : kFetchWriteFault;
      return result;
    }
    fetch.partial->Discard();
    *again = true;
    return result;
  }

  uint32_t failure = kFetchOk;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.pageCut)) {
    failure = MapCurlFailure(rc, t, fetch.url, code);
  } else if (status->Aborted()) {
    failure = kFetchAborted;  // stopped at the last progress report
  } else if (code == 404) {
    failure = kInetObjectNotFound;
  } else if (!CarriesFile(t, code)) {
    failure = kInetDownloadFailure;
  } else if (announced >= 0 && t.written - static_cast<uint64_t>(t.offset) != static_cast<uint64_t>(announced)) {
    failure = kInetDownloadFailure;
  } else if (!closedOk) {
    failure = kFetchWriteFault;
  }
  if (fetch.partial) {
    if (failure == kFetchOk) {
      if (!t.began || !t.file) {
        // An empty body never opened the file.
        if (!fetch.partial->Begin(false, "")) failure = kFetchWriteFault;
      }
      if (failure == kFetchOk && !fetch.partial->Finish(fetch.localName).ok()) failure = kFetchWriteFault;
    } else {
      fetch.partial->Interrupt();
    }
  }
  result.code = failure;
  return result;
}

}  // namespace

bool SystemDownloaderResumes() { return true; }

bool SystemDownloaderSharesConnections() { return true; }

SystemFetchResult SystemUrlDownload(const SystemFetch& fetch, DownloadStatusCallback* status) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const int64_t kept = fetch.partial ? fetch.partial->kept() : 0;
  bool again = false;
  SystemFetchResult result = Perform(fetch, status, kept, &again);
  // Kept bytes the server would not continue were dropped: the whole file, once.
  if (again && !status->Aborted()) result = Perform(fetch, status, 0, &again);
  if (again) result.code = kInetDownloadFailure;
  return result;
}

}  // namespace pw
