#include "download/file_download.h"

#include <clocale>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "download/http_response.h"
#include "download/url_fetch.h"
#include "patchwell/patchwell.h"
#include "platform/platform.h"
#include "support/strings.h"

namespace pw {

namespace {

// Socket mode moves the body in receives of up to this many bytes, straight to the file,
// and reports progress after each.  Loopback transfers showed receives of 4 KiB costing
// about half the throughput of curl; at 64 KiB the per-call overhead no longer shows.
constexpr int kChunk = 64 * 1024;

// A 32-bit float progress figure as the host's signed 32-bit integer, truncated toward
// zero and held inside the integer's range.
int32_t ToInt32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return 2147483647;
  if (v <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}

// The host's figures of one progress report.
DownloadFigures Figures(const TransferProgress& p, float total, float recv) {
  DownloadFigures f;
  f.fileSize = ToInt32(total);
  f.received = ToInt32(recv);
  f.halfDone = ToInt32(p.m_fDone * 0.5f);
  f.bytesPerSecond = ToInt32(p.m_fSpeed);
  return f;
}

// Bytes per second of a transfer that started at `start` and has `recv` bytes.
void UpdateSpeed(float recv, uint32_t start, float* speed) {
  const uint32_t now = plat::TickCount();
  if (now != start) *speed = recv * 1000.0f / static_cast<float>(static_cast<int32_t>(now - start));
}

const char* AfterLastSlash(const std::string& name) {
  size_t slash = name.rfind('/');
  return name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

std::string JoinGamePath(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  std::string p = dir;
  p += plat::kSep;
  p += name;
  return p;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The delay a response's Retry-After asks for (-1: none), relative to its Date when it
// has one (the server's clock), else to ours.
int64_t RetryAfterOf(const HttpSocketClient& http) {
  const std::string* value = http.HeaderField("Retry-After");
  if (!value) return -1;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t serverNow;
  const std::string* date = http.HeaderField("Date");
  if (date && ParseHttpDate(*date, &serverNow)) now = serverNow;
  int64_t ms;
  return ParseRetryAfter(*value, now, &ms) ? ms : -1;
}

// A message as one log line: without its line end.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// ---- progress step of the system downloader ---------------------------------------------

DownloadStatusCallback::DownloadStatusCallback(TransferProgress* progress, RunReporter* reporter,
                                               uint32_t startTick, const char* fileName,
                                               uint32_t receiveTimeoutMs,
                                               const TransferBounds& bounds)
    : m_pProgress(progress),
      m_pReporter(reporter ? reporter : SilentReporterInstance()),
      m_nStartTick(startTick),
      m_nTimeoutMs(receiveTimeoutMs),
      m_Bounds(bounds) {
  CopyBounded(m_szFileName, fileName ? fileName : "", sizeof m_szFileName - 1);
}

DownloadStatusCallback::Step DownloadStatusCallback::OnProgress(uint64_t progress,
                                                                uint64_t progressMax) {
  if (progressMax > 0) m_Bounds.Announce(static_cast<int64_t>(progressMax));
  const uint32_t tick = plat::TickCount();
  if (progress > m_nLastProgress) {
    m_Bounds.Add(progress - m_nLastProgress, tick);
    m_nLastProgress = progress;
  } else {
    m_Bounds.Check(tick);
  }
  if (Refused()) return Step::kRefused;
  TransferProgress& p = *m_pProgress;
  const float max = static_cast<float>(progressMax);
  const float now = static_cast<float>(progress);
  float ratio = 1.0f;
  if (progressMax != 0) ratio = p.m_fExpected / max;
  float delta = now - p.m_fFileRecv;
  if (delta < 0) delta = 0;
  p.m_fDone += delta * ratio;
  p.m_fFileRecv = now;
  p.m_fFileTotal = max;
  UpdateSpeed(p.m_fFileRecv, m_nStartTick, &p.m_fSpeed);
  if (m_pReporter->DownloadProgress(m_szFileName, Figures(p, max, now)) != 0) {
    m_bHostStopped = true;
    return Step::kHostStopped;
  }
  return m_pReporter->StopRequested() ? Step::kAborted : Step::kGoOn;
}

bool DownloadStatusCallback::AcceptBody(uint64_t totalWritten) {
  if (totalWritten > static_cast<uint64_t>(m_Bounds.maxBytes())) {
    m_Bounds.Add(totalWritten - m_Bounds.received(), plat::TickCount());
  }
  return !Refused();
}

void DownloadStatusCallback::Resume(uint64_t kept) {
  m_Bounds.CountEarlier(kept);
  m_nLastProgress = kept;
}

// ---- the file download ------------------------------------------------------------------

FileDownloader::FileDownloader()
    : m_pReporter(SilentReporterInstance()),
      m_Retry(RetryPolicy::Default()),
      // Jitter needs no strong randomness, only seeds that differ between machines.
      m_Random(plat::TickCount() ^ static_cast<uint32_t>(std::time(nullptr)) ^
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))) {}

FileDownloader::~FileDownloader() { CloseConnections(); }

void FileDownloader::CloseConnections() {
  (void)m_Http.Close();
  m_System.End();
}

void FileDownloader::SetReporter(RunReporter* reporter) {
  m_pReporter = reporter ? reporter : SilentReporterInstance();
}

void FileDownloader::Message(int detail, const std::string& text) {
  if (text.empty()) return;
  if (m_bHoldMessages) {
    m_Held.emplace_back(detail, text);
    return;
  }
  (void)m_pReporter->Message(detail, text.c_str());
}

void FileDownloader::FlushMessages() {
  std::vector<std::pair<int, std::string>> held;
  held.swap(m_Held);
  for (const auto& m : held) (void)m_pReporter->Message(m.first, m.second.c_str());
}

void FileDownloader::LogRetry(int retry, uint32_t delayMs) {
  std::string reason;
  for (const auto& m : m_Held) {
    if (!reason.empty()) reason += " / ";
    reason += OneLine(m.second);
  }
  m_Held.clear();
  if (reason.empty()) reason = m_LastOutcome.status.message();
  const std::string text = FormatString("Retry %d of %d for %s in %u ms after : %s\n", retry + 1,
                                        m_Retry.retries, m_strCurFile.c_str(), delayMs, reason.c_str());
  m_pReporter->Log(text.c_str());
}

bool FileDownloader::WaitBeforeRetry(uint32_t delayMs) {
  const uint32_t step = m_Retry.waitStepMs ? m_Retry.waitStepMs : 100;
  const TransferProgress& p = m_Progress;
  // Counted in the steps asked for, not on the clock, so that a test's sleep that
  // spends no time runs the same steps.
  for (uint32_t waited = 0; waited < delayMs;) {
    const uint32_t now = delayMs - waited < step ? delayMs - waited : step;
    if (m_Retry.sleep) {
      m_Retry.sleep(now);
    } else {
      plat::SleepMs(now);
    }
    waited += now;
    // The host's windows stay alive, and the host may stop the run as during a transfer.
    plat::PumpMessages();
    if (m_pReporter->DownloadProgress(ShortName(), Figures(p, p.m_fFileTotal, p.m_fFileRecv)) != 0) {
      return false;
    }
    if (m_pReporter->StopRequested()) return false;
  }
  return true;
}

const char* FileDownloader::ShortName() const { return AfterLastSlash(m_strCurFile); }

FetchOutcome FileDownloader::Refuse(TransferBounds::Verdict why, int32_t code) {
  FetchOutcome out;
  if (why == TransferBounds::Verdict::kTooLarge) {
    Message(PW_DETAIL_SOCKET, FormatString("Download too large : %s.", m_strCurFile.c_str()));
    out.status = Status::Protocol("the body is larger than the file may be");
  } else {
    Message(PW_DETAIL_SOCKET, FormatString("Download too slow : %s.", m_strCurFile.c_str()));
    out.status = Status::Network("the transfer stayed below the minimum speed");
  }
  out.code = code;
  out.summarize = false;  // it ends the run on its own message, like a broken-off body
  return out;
}

void FileDownloader::DiscardPartial() {
  if (m_Files.partial.empty() || m_Files.partialRecord.empty()) return;
  PartialFile(JoinGamePath(m_strGamePath, m_Files.partial.c_str()),
              JoinGamePath(m_strGamePath, m_Files.partialRecord.c_str()), PartialRecord())
      .Discard();
}

FileDownloader::Result FileDownloader::DownloadFile(const char* fileName, const ExpectedFile& expect) {
  if (!fileName) fileName = "";
  const std::string url = m_strBaseUrl + fileName;
  m_strCurFile = fileName;
  m_nMaxBytes = expect.maxBytes;
  if (m_Files.download.empty()) {
    // A downloader nobody told where files go (SetFiles) has nowhere to put one.
    m_LastOutcome = FetchOutcome();
    m_LastOutcome.status = Status::InvalidArgument("no download file name");
    Message(PW_DETAIL_SOCKET, "No file to download into.");
    return Result::kFailed;
  }
  std::unique_ptr<PartialFile> partial;
  if (!m_Files.partial.empty() && !m_Files.partialRecord.empty() &&
      (m_nMode != 0 || SystemDownloaderResumes()) && IsResumable(m_strCurFile, expect.size, expect.md5)) {
    PartialRecord entry;
    entry.key = m_strCurFile;
    entry.size = expect.size;
    entry.md5 = expect.md5;
    partial = std::make_unique<PartialFile>(JoinGamePath(m_strGamePath, m_Files.partial.c_str()),
                                            JoinGamePath(m_strGamePath, m_Files.partialRecord.c_str()),
                                            std::move(entry));
  }
  // Every try starts the file's share of the overall progress afresh.
  const float doneBase = m_Progress.m_fDone;
  for (int attempt = 0;; ++attempt) {
    m_Progress.m_fDone = doneBase;
    m_Progress.m_fFileRecv = 0;
    if (partial) (void)partial->Load(expect.maxBytes);
    const uint32_t start = plat::TickCount();
    DownloadStatusCallback status(&m_Progress, m_pReporter, start, ShortName(), m_nRecvTimeoutMs,
                                  TransferBounds(expect.maxBytes, m_nLowSpeedBytes, m_nLowSpeedWindowMs, start));
    m_Held.clear();
    m_bHoldMessages = true;
    std::setlocale(LC_CTYPE, "chs");
    const std::string escaped = EscapeUrl(url.c_str());
    m_LastOutcome = FetchUrl(escaped.c_str(), m_Files.download.c_str(), &status, partial.get());
    std::setlocale(LC_CTYPE, "cht");
    m_bHoldMessages = false;
    const FetchOutcome& out = m_LastOutcome;
    if (out.status.ok()) {
      FlushMessages();
      return Result::kArrived;
    }
    if (out.status.IsStopped()) {
      FlushMessages();
      return Result::kStopped;
    }
    if (out.retry && attempt < m_Retry.retries) {
      const uint32_t delay = m_Retry.DelayMs(attempt, out.retryAfterMs, static_cast<uint32_t>(m_Random()));
      LogRetry(attempt, delay);
      // While waiting the host sees what the next try starts from.
      const int64_t kept = partial ? partial->Load(expect.maxBytes) : 0;
      m_Progress.m_fFileRecv = static_cast<float>(kept);
      if (kept == 0) m_Progress.m_fDone = doneBase;
      m_Progress.m_fSpeed = 0;
      if (!WaitBeforeRetry(delay)) {
        m_LastOutcome = FetchOutcome();
        m_LastOutcome.status = Status::Stopped("stopped while waiting to try again");
        m_LastOutcome.summarize = false;
        return Result::kStopped;
      }
      continue;
    }
    FlushMessages();
    if (out.summarize) {
      const std::string msg =
          m_nMode != 0 ? FormatString("Error on update file : %s, Code : %d.", m_strCurFile.c_str(), out.code)
                       : FormatString("Error on update file : %s, Code : %X.", m_strCurFile.c_str(),
                                      static_cast<unsigned>(out.code));
      Message(PW_DETAIL_SOCKET, msg);
      m_pReporter->DownloadFailed();
    }
    return Result::kFailed;
  }
}

FetchOutcome FileDownloader::FetchUrl(const char* url, const char* localName, DownloadStatusCallback* cb,
                                      PartialFile* partial) {
  if (m_nMode != 0) return SocketDownload(url, localName, partial);
  SystemFetch fetch;
  fetch.url = url;
  fetch.localName = localName;
  fetch.partial = partial;
  fetch.session = &m_System;
  const SystemFetchResult r = SystemUrlDownload(fetch, cb);
  FetchOutcome out;
  out.code = static_cast<int32_t>(r.code);
  out.retryAfterMs = r.retryAfterMs;
  if (cb->Refused()) {
    plat::DeleteFile(JoinGamePath(m_strGamePath, localName).c_str());
    // Bytes past the bound are nothing to continue; a slow transfer's are.
    if (partial && cb->Refusal() == TransferBounds::Verdict::kTooLarge) partial->Discard();
    return Refuse(cb->Refusal(), out.code);
  }
  switch (r.code) {
    case kFetchOk:
      return out;
    case kInetInvalidUrl:
    case kInetCannotConnect:
    case kInetResourceNotFound:
      Message(PW_DETAIL_CANNOT_CONNECT, FormatString("Can't connect to Server : %s.\n", url));
      out.status = Status::Network("cannot connect");
      out.retry = r.code != kInetInvalidUrl;
      break;
    case kInetObjectNotFound:
      Message(PW_DETAIL_NOT_FOUND, FormatString("Can't find file : %s.\n", url));
      out.status = Status::NotFound("not on the server");
      break;
    case kInetDownloadFailure:
      Message(PW_DETAIL_DOWNLOAD_FAIL, FormatString("Download fail on : %s.\n", url));
      out.status = Status::Network("download failed");
      // A broken or short transfer, or a status that may pass; not a 403 or a 410.
      out.retry = r.httpStatus == 0 || r.httpStatus == 200 || r.httpStatus == 206 ||
                  IsTransientHttpStatus(r.httpStatus);
      break;
    default:
      Message(PW_DETAIL_ERROR_CODE, FormatString("Download fail,error code : %X\n", r.code));
      out.status = Status::IoError("system downloader failed");
      break;
  }
  // Whatever the downloader left of a failed fetch (an error page, a cut body) is not
  // the file.
  plat::DeleteFile(JoinGamePath(m_strGamePath, localName).c_str());
  // A transfer the host stopped is reported by its result above, and is no failed file.
  if (cb->HostStopped() || m_pReporter->StopRequested()) {
    out.status = Status::Stopped("stopped");
    out.summarize = false;
    out.retry = false;
  }
  return out;
}

FetchOutcome FileDownloader::SocketDownload(const char* url, const char* localName, PartialFile* partial) {
  FetchOutcome out;
  auto fail = [&out](Status status, int32_t code) {
    out.status = std::move(status);
    out.code = code;
    return out;
  };
  // Reports a failure of the socket client (its reason is the host's text).
  auto report = [this](const Status& s) {
    if (!s.ok()) Message(PW_DETAIL_SOCKET, s.message());
  };

  // The request, and the redirects it leads to, until a response that is not one.
  std::string current = url;
  int redirects = 0;
  int64_t rangeFrom = partial ? partial->kept() : 0;
  bool restarted = false;  // kept bytes were found unusable once: no second time
  int status = -1;
  Status step;
  std::string path;
  for (;;) {
    HttpUrl target;
    const bool split = SplitHttpUrl(current, &target);
    if (redirects == 0 && (!split || target.scheme != "http")) {
      Message(PW_DETAIL_SOCKET, FormatString("Unsupported URL : %s.", url));
      return fail(Status::InvalidArgument("unsupported URL"), kSocketNoHeader);
    }
    if (!split) {
      Message(PW_DETAIL_SOCKET, FormatString("Bad redirect location : %s.", current.c_str()));
      return fail(Status::Protocol("bad redirect location"), status);
    }
    if (target.scheme != "http") {
      Message(PW_DETAIL_SOCKET, FormatString("Redirect to https needs download mode 0 : %s.", current.c_str()));
      return fail(Status::InvalidArgument("redirect to https"), status);
    }
    path = target.path;
    if (redirects == 0) report(m_Http.StartupStatus());
    m_Http.SetHeaderTimeout(m_nRecvTimeoutMs);
    HttpRequest request;
    request.host = target.host.c_str();
    request.port = target.port;
    request.path = target.path.c_str();
    if (rangeFrom > 0) {
      request.rangeStart = rangeFrom;
      request.ifRange = partial->validator().c_str();
    }
    step = m_Http.BuildRequest(request);
    if (!step.ok() && rangeFrom > 0) {
      // A validator too long for the request: the whole file is asked for instead.
      partial->Discard();
      rangeFrom = 0;
      request.rangeStart = 0;
      request.ifRange = nullptr;
      step = m_Http.BuildRequest(request);
    }
    // Over the connection an earlier file left open to this server when there is one.
    if (step.ok()) {
      step = m_Http.Exchange(request.host, request.port);
    } else {
      report(m_Http.Close());
    }
    report(step);
    if (m_Http.IsConnected()) report(m_Http.SetTimeout(m_nRecvTimeoutMs, false));
    status = m_Http.GetStatusCode();

    if (IsRedirectStatus(status) && m_Http.HeaderField("Location")) {
      const std::string location = *m_Http.HeaderField("Location");
      report(m_Http.Close());
      std::string next;
      if (!ResolveRedirect(current, location, &next)) {
        Message(PW_DETAIL_SOCKET, FormatString("Bad redirect location : %s.", location.c_str()));
        return fail(Status::Protocol("bad redirect location"), status);
      }
      if (++redirects > kMaxRedirects) {
        Message(PW_DETAIL_SOCKET, FormatString("Too many redirects (more than %d) : %s.", kMaxRedirects, url));
        return fail(Status::Protocol("too many redirects"), status);
      }
      current = next;
      continue;
    }
    if (rangeFrom > 0 && (status == 416 || status == 206)) {
      ContentRange range;
      const std::string* text = m_Http.HeaderField("Content-Range");
      const bool parsed = text && ParseContentRange(*text, &range);
      if (status == 416 && parsed && range.first < 0 && range.complete == rangeFrom) {
        // Nothing left to send: the kept bytes are the whole file.
        report(m_Http.Close());
        TransferProgress& p = m_Progress;
        const float whole = static_cast<float>(rangeFrom);
        p.m_fFileTotal = whole;
        p.m_fFileRecv = whole;
        p.m_fDone += whole * ((p.m_fExpected > 1.0f) ? p.m_fExpected / whole : 1.0f);
        if (m_pReporter->DownloadProgress(ShortName(), Figures(p, whole, whole)) != 0 ||
            m_pReporter->StopRequested()) {
          out.summarize = false;
          return fail(Status::Stopped("stopped by the host"), 0);
        }
        const Status moved = partial->Finish(JoinGamePath(m_strGamePath, localName));
        if (!moved.ok()) {
          Message(PW_DETAIL_SOCKET, FormatString("Write file error for : %s.", m_strCurFile.c_str()));
          return fail(moved, kSocketNoHeader);
        }
        return out;
      }
      // A 206 must continue exactly the kept bytes, of the content they were taken from.
      const std::string* etag = m_Http.HeaderField("ETag");
      const std::string& ours = partial->validator();
      const bool continues = status == 206 && parsed && range.first == rangeFrom &&
                             !(ours[0] == '"' && etag && *etag != ours);
      if (!continues && !restarted) {
        report(m_Http.Close());
        partial->Discard();
        rangeFrom = 0;
        restarted = true;
        continue;
      }
    }
    break;
  }

  const bool resumed = status == 206 && rangeFrom > 0;
  if (status == 404) {
    Message(PW_DETAIL_NOT_FOUND, FormatString("Can't find file : %s on Server.\n", path.c_str()));
    report(m_Http.Close());
    return fail(Status::NotFound("not on the server"), 404);
  }
  if (status != 200 && !resumed) {
    Message(PW_DETAIL_ERROR_CODE, FormatString("Download fail,error code : %d\n", status));
    if (status < 0) {
      // No header: the connection could not be made or broke, or the answer did not come
      // in time; a request that could not be built or a header without end is no chance.
      out.retry = step.ok() || step.code() == Status::Code::kNetwork;
    } else {
      out.retry = IsTransientHttpStatus(status);
      out.retryAfterMs = RetryAfterOf(m_Http);
    }
    report(m_Http.Close());
    return fail(status < 0 ? Status::Network("no response") : Status::Protocol("HTTP status"), status);
  }

  // From here a failure ends the run on its own message: the host hears no summary.
  out.summarize = false;

  // How the body ends: at Content-Length bytes, at the end of the chunked framing, or when
  // the server closes the connection (neither given).
  const std::string* lengthText = m_Http.HeaderField("Content-Length");
  const std::string* coding = m_Http.HeaderField("Transfer-Encoding");
  const bool chunked = coding && IsChunkedCoding(*coding);
  int64_t length = 0;
  const bool hasLength = !chunked && lengthText;
  if (hasLength && !ParseContentLength(*lengthText, &length)) {
    Message(PW_DETAIL_SOCKET, FormatString("Bad Content-Length : %.29s.", lengthText->c_str()));
    report(m_Http.Close());
    if (partial) partial->Interrupt();
    return fail(Status::Protocol("bad Content-Length"), kSocketBadBody);
  }
  const int64_t kept = resumed ? rangeFrom : 0;
  const int64_t total = hasLength ? kept + length : 0;  // the file's size as the transfer reports it

  TransferProgress& p = m_Progress;
  p.m_fFileTotal = static_cast<float>(total);
  p.m_fRatio = (total != 0 && p.m_fExpected > 1.0f) ? p.m_fExpected / static_cast<float>(total) : 1.0f;
  p.m_fFileRecv = static_cast<float>(kept);
  p.m_fDone += static_cast<float>(kept) * p.m_fRatio;
  const uint32_t start = plat::TickCount();
  TransferBounds bounds(m_nMaxBytes, m_nLowSpeedBytes, m_nLowSpeedWindowMs, start);
  // Kept bytes count toward the size the file may have.
  if ((kept > 0 && bounds.CountEarlier(static_cast<uint64_t>(kept)) != TransferBounds::Verdict::kOk) ||
      (hasLength && bounds.Announce(total) != TransferBounds::Verdict::kOk)) {
    (void)m_Http.Close();
    if (partial) partial->Discard();
    return Refuse(bounds.verdict(), kSocketBadBody);
  }

  const std::string filePath = JoinGamePath(m_strGamePath, localName);
  FILE* file = nullptr;
  if (partial) {
    // The whole file appears under localName only when it has arrived.
    plat::DeleteFile(filePath.c_str());
    const std::string validator =
        resumed ? partial->validator()
                : ResumeValidator(m_Http.HeaderField("ETag"), m_Http.HeaderField("Last-Modified"));
    file = partial->Begin(resumed, validator);
  } else {
    file = plat::OpenFile(filePath.c_str(), "wb");
  }
  if (!file) {
    const int openErrno = errno;
    const std::string msg = FormatString("Socket Mode Open Temp File for : %s Fail!!!!!!\n", m_strCurFile.c_str());
    m_pReporter->Log(msg.c_str());
    Message(PW_DETAIL_TEMP_FILE, msg);
    report(m_Http.Close());
    if (partial) partial->Discard();
    out.summarize = true;
    return fail(ErrnoStatus("creating " + filePath, openErrno), kSocketNoHeader);
  }

  const char* shortName = ShortName();
  bool writeFailed = false;
  int64_t received = 0;  // body bytes written; the end test counts in an integer
  ChunkDecoder decoder;
  bool bodyDone = false;
  bool hostStopped = false;
  std::unique_ptr<char[]> storage(new char[kChunk]);  // too large for a caller's stack
  char* const buffer = storage.get();
  auto write = [&](const char* data, int n) {
    // The body is held to its bound before a byte of it reaches the disk.
    if (bounds.Add(static_cast<uint64_t>(n), plat::TickCount()) == TransferBounds::Verdict::kTooLarge) {
      return false;
    }
    if (n > 0 && std::fwrite(data, 1, static_cast<size_t>(n), file) != static_cast<size_t>(n)) {
      writeFailed = true;
      return false;
    }
    received += n;
    return true;
  };

  while (!hostStopped && !m_pReporter->StopRequested() && !bodyDone &&
         !(hasLength && received >= length)) {
    int want = kChunk;
    if (hasLength && length - received < want) want = static_cast<int>(length - received);
    const int n = m_Http.Receive(buffer, want);
    if (n == 0 && !hasLength && !chunked) break;  // the close is the end of this body
    if (n == 0) {
      Message(PW_DETAIL_SOCKET, "Socket is closed.");
      out.status = Status::Network("connection closed before the body was complete");
      out.code = kSocketClosed;
      out.retry = true;
      break;
    }
    if (n < 0) {
      Message(PW_DETAIL_SOCKET, "Recv Data Timeout.");
      out.status = Status::Network("receive failed or timed out");
      out.code = kSocketRecvFailed;
      out.retry = true;
      break;
    }
    const int64_t before = received;
    if (chunked) {
      int consumed = n;
      ChunkDecoder::Result r = decoder.Feed(buffer, n, write, &consumed);
      // Bytes past the body's end are not this file's; the connection sees them again.
      if (r == ChunkDecoder::Result::kDone && consumed < n) m_Http.Unreceive(buffer + consumed, n - consumed);
      if (r == ChunkDecoder::Result::kBad && !writeFailed &&
          bounds.verdict() == TransferBounds::Verdict::kOk) {
        Message(PW_DETAIL_SOCKET, "Bad chunked data.");
        out.status = Status::Protocol("bad chunked data");
        out.code = kSocketBadBody;
        break;
      }
      bodyDone = r == ChunkDecoder::Result::kDone;
    } else {
      write(buffer, n);
    }
    if (writeFailed) break;
    if (bounds.Check(plat::TickCount()) != TransferBounds::Verdict::kOk) {
      out = Refuse(bounds.verdict(), kSocketBadBody);
      break;
    }
    const float got = static_cast<float>(received - before);
    p.m_fFileRecv += got;
    p.m_fDone += got * p.m_fRatio;
    UpdateSpeed(p.m_fFileRecv - static_cast<float>(kept), start, &p.m_fSpeed);
    if (m_pReporter->DownloadProgress(shortName, Figures(p, p.m_fFileTotal, p.m_fFileRecv)) != 0) {
      hostStopped = true;
    }
  }

  const int writeErrno = errno;
  if (!partial && std::fclose(file) != 0) writeFailed = true;
  const bool stopped = hostStopped || m_pReporter->StopRequested();
  // The connection serves the next file only after a body that ended where its framing
  // said; a body delimited by the close, or one cut short, never leaves it open.
  const bool framedEnd = hasLength ? received >= length : chunked && bodyDone;
  (void)m_Http.EndResponse(framedEnd && out.status.ok() && !writeFailed && !stopped &&
                           bounds.verdict() == TransferBounds::Verdict::kOk);
  if (writeFailed && out.status.ok() && !stopped) {
    Message(PW_DETAIL_SOCKET, FormatString("Write file error for : %s.", m_strCurFile.c_str()));
    out.status = ErrnoStatus("writing " + filePath, writeErrno);
    out.code = kSocketNoHeader;
  }
  if (out.status.ok() && stopped) out.status = Status::Stopped("stopped by the host");
  if (partial) {
    if (out.status.ok()) {
      const Status moved = partial->Finish(filePath);
      if (!moved.ok()) {
        Message(PW_DETAIL_SOCKET, FormatString("Write file error for : %s.", m_strCurFile.c_str()));
        out.status = moved;
        out.code = kSocketNoHeader;
      }
    } else if (writeFailed || bounds.verdict() == TransferBounds::Verdict::kTooLarge) {
      // Bytes past the bound, or a disk that is full: nothing worth keeping.
      partial->Discard();
    } else {
      partial->Interrupt();
    }
  } else if (!out.status.ok()) {
    plat::DeleteFile(filePath.c_str());
  }
  return out;
}
}  // namespace pw
