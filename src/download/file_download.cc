#include "download/file_download.h"

#include <clocale>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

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

// Parses a Content-Length value: decimal digits only, at most 18 of them.
bool ParseLength(const char* text, int64_t* out) {
  int64_t v = 0;
  int digits = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || ++digits > 18) return false;
    v = v * 10 + (*p - '0');
  }
  if (digits == 0) return false;
  *out = v;
  return true;
}

// True when the Transfer-Encoding value names chunked as its last coding.
bool IsChunked(const char* te) {
  const char* last = std::strrchr(te, ',');
  last = last ? last + 1 : te;
  while (*last == ' ' || *last == '\t') ++last;
  std::string coding(last);
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.pop_back();
  return StrICmp(coding.c_str(), "chunked") == 0;
}

// Decodes a chunked body as it arrives, in pieces of any size.  Data bytes go to the
// sink; sizes, extensions, the CR LF after each chunk and the trailer are consumed.
class ChunkDecoder {
 public:
  enum class Result { kMore, kDone, kBad };

  // Consumes `n` bytes; calls sink(data, len) for every run of body bytes.  Bytes after
  // the end of the body are ignored.
  template <typename Sink>
  Result Feed(const char* p, int n, Sink&& sink) {
    int i = 0;
    while (i < n && state_ != State::kDone) {
      if (state_ == State::kData) {
        int take = static_cast<int>(remaining_ < static_cast<uint64_t>(n - i) ? remaining_ : n - i);
        if (!sink(p + i, take)) return Result::kBad;
        i += take;
        remaining_ -= static_cast<uint64_t>(take);
        if (remaining_ == 0) state_ = State::kDataEnd;
        continue;
      }
      const char c = p[i++];
      if (c != '\n') {
        if (line_.size() >= kMaxLine) return Result::kBad;
        line_ += c;
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      std::string line;
      line.swap(line_);
      if (state_ == State::kSize) {
        if (!ParseSize(line)) return Result::kBad;
        state_ = remaining_ ? State::kData : State::kTrailer;
      } else if (state_ == State::kDataEnd) {
        if (!line.empty()) return Result::kBad;
        state_ = State::kSize;
      } else if (line.empty()) {  // kTrailer: the blank line ends the body
        state_ = State::kDone;
      } else if ((trailerBytes_ += line.size()) > kMaxTrailer) {
        return Result::kBad;  // a trailer without end is no body
      }
    }
    return state_ == State::kDone ? Result::kDone : Result::kMore;
  }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxTrailer = 64 * 1024;

  bool ParseSize(const std::string& line) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      if (i >= 15) return false;  // more than 2^60 bytes: not a real chunk
      v = v * 16 + static_cast<uint64_t>(d);
    }
    if (i == 0) return false;
    for (; i < line.size(); ++i) {  // only white space or an extension may follow
      if (line[i] == ';') break;
      if (line[i] != ' ' && line[i] != '\t') return false;
    }
    remaining_ = v;
    return true;
  }

  State state_ = State::kSize;
  uint64_t remaining_ = 0;
  size_t trailerBytes_ = 0;
  std::string line_;
};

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

// ---- the file download ------------------------------------------------------------------

FileDownloader::FileDownloader() : m_pReporter(SilentReporterInstance()) {}

void FileDownloader::SetReporter(RunReporter* reporter) {
  m_pReporter = reporter ? reporter : SilentReporterInstance();
}

int FileDownloader::Message(int detail, const std::string& text) {
  if (text.empty()) return 0;
  return m_pReporter->Message(detail, text.c_str());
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

FileDownloader::Result FileDownloader::DownloadFile(const char* fileName, int64_t maxBytes) {
  if (!fileName) fileName = "";
  const std::string url = m_strBaseUrl + fileName;
  m_strCurFile = fileName;
  m_nMaxBytes = maxBytes;
  m_Progress.m_fFileRecv = 0;
  const uint32_t start = plat::TickCount();
  DownloadStatusCallback status(&m_Progress, m_pReporter, start, ShortName(), m_nRecvTimeoutMs,
                                TransferBounds(maxBytes, m_nLowSpeedBytes, m_nLowSpeedWindowMs, start));
  std::setlocale(LC_CTYPE, "chs");
  const std::string escaped = EscapeUrl(url.c_str());
  m_LastOutcome = FetchUrl(escaped.c_str(), "Update.tmp", &status);
  const FetchOutcome& out = m_LastOutcome;
  std::setlocale(LC_CTYPE, "cht");
  if (out.status.ok()) return Result::kArrived;
  if (out.status.IsStopped()) return Result::kStopped;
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

FetchOutcome FileDownloader::FetchUrl(const char* url, const char* localName,
                                      DownloadStatusCallback* cb) {
  if (m_nMode != 0) return SocketDownload(url, localName);
  const uint32_t r = SystemUrlDownload(url, localName, cb);
  FetchOutcome out;
  out.code = static_cast<int32_t>(r);
  if (cb->Refused()) {
    plat::DeleteFile(JoinGamePath(m_strGamePath, localName).c_str());
    return Refuse(cb->Refusal(), out.code);
  }
  switch (r) {
    case kFetchOk:
      return out;
    case kInetInvalidUrl:
    case kInetCannotConnect:
    case kInetResourceNotFound:
      Message(PW_DETAIL_CANNOT_CONNECT, FormatString("Can't connect to Server : %s.\n", url));
      out.status = Status::Network("cannot connect");
      break;
    case kInetObjectNotFound:
      Message(PW_DETAIL_NOT_FOUND, FormatString("Can't find file : %s.\n", url));
      out.status = Status::NotFound("not on the server");
      break;
    case kInetDownloadFailure:
      Message(PW_DETAIL_DOWNLOAD_FAIL, FormatString("Download fail on : %s.\n", url));
      out.status = Status::Network("download failed");
      break;
    default:
      Message(PW_DETAIL_ERROR_CODE, FormatString("Download fail,error code : %X\n", r));
      out.status = Status::IoError("system downloader failed");
      break;
  }
  // A transfer the host stopped is reported by its result above, and is no failed file.
  if (cb->HostStopped() || m_pReporter->StopRequested()) {
    out.status = Status::Stopped("stopped");
    out.summarize = false;
  }
  return out;
}

FetchOutcome FileDownloader::SocketDownload(const char* url, const char* localName) {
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
  std::string host, path;
  int port = 80;
  if (!ParseHttpUrl(url, &host, &port, &path)) {
    Message(PW_DETAIL_SOCKET, FormatString("Unsupported URL : %s.", url));
    return fail(Status::InvalidArgument("unsupported URL"), kSocketNoHeader);
  }
  report(m_Http.StartupStatus());

  // A connection left open by an earlier transfer would make CreateSocket refuse.
  report(m_Http.Close());
  m_Http.SetHeaderTimeout(m_nRecvTimeoutMs);
  Status step = m_Http.BuildRequest(host.c_str(), path.c_str(), nullptr, nullptr, 0, 0);
  if (step.ok()) step = m_Http.CreateSocket();
  if (step.ok()) step = m_Http.Connect(host.c_str(), port);
  if (step.ok()) step = m_Http.SendRequest(nullptr, m_Http.RequestLength());
  report(step);
  if (m_Http.IsConnected()) report(m_Http.SetTimeout(m_nRecvTimeoutMs, false));

  char lengthText[30] = "";
  const int lengthLen = m_Http.GetHeaderField("Content-Length", lengthText, sizeof lengthText);
  char encoding[64] = "";
  const bool chunked = m_Http.GetHeaderField("Transfer-Encoding", encoding, sizeof encoding) >= 0 &&
                       IsChunked(encoding);
  const int status = m_Http.GetStatusCode();
  if (status == 404) {
    Message(PW_DETAIL_NOT_FOUND, FormatString("Can't find file : %s on Server.\n", path.c_str()));
    report(m_Http.Close());
    return fail(Status::NotFound("not on the server"), 404);
  }
  if (status != 200) {
    Message(PW_DETAIL_ERROR_CODE, FormatString("Download fail,error code : %d\n", status));
    report(m_Http.Close());
    return fail(status < 0 ? Status::Network("no response") : Status::Protocol("HTTP status"), status);
  }

  // From here a failure ends the run on its own message: the host hears no summary.
  out.summarize = false;

  // How the body ends: at Content-Length bytes, at the end of the chunked framing, or when
  // the server closes the connection (neither given).
  int64_t total = 0;
  const bool hasLength = !chunked && lengthLen >= 0;
  if (hasLength &&
      (lengthLen >= static_cast<int>(sizeof lengthText) || !ParseLength(lengthText, &total))) {
    Message(PW_DETAIL_SOCKET, FormatString("Bad Content-Length : %s.", lengthText));
    report(m_Http.Close());
    return fail(Status::Protocol("bad Content-Length"), kSocketBadBody);
  }

  TransferProgress& p = m_Progress;
  p.m_fFileTotal = static_cast<float>(total);
  p.m_fFileRecv = 0;
  p.m_fRatio = (total != 0 && p.m_fExpected > 1.0f) ? p.m_fExpected / static_cast<float>(total) : 1.0f;
  const uint32_t start = plat::TickCount();
  TransferBounds bounds(m_nMaxBytes, m_nLowSpeedBytes, m_nLowSpeedWindowMs, start);
  if (hasLength && bounds.Announce(total) != TransferBounds::Verdict::kOk) {
    (void)m_Http.Close();
    return Refuse(bounds.verdict(), kSocketBadBody);
  }

  const std::string filePath = JoinGamePath(m_strGamePath, localName);
  FILE* file = plat::OpenFile(filePath.c_str(), "wb");
  if (!file) {
    const std::string msg = FormatString("Socket Mode Open Temp File for : %s Fail!!!!!!\n", m_strCurFile.c_str());
    m_pReporter->Log(msg.c_str());
    Message(PW_DETAIL_TEMP_FILE, msg);
    report(m_Http.Close());
    out.summarize = true;
    return fail(ErrnoStatus("creating " + filePath, errno), kSocketNoHeader);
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
         !(hasLength && received >= total)) {
    int want = kChunk;
    if (hasLength && total - received < want) want = static_cast<int>(total - received);
    const int n = m_Http.Receive(buffer, want);
    if (n == 0 && !hasLength && !chunked) break;  // the close is the end of this body
    if (n == 0) {
      Message(PW_DETAIL_SOCKET, "Socket is closed.");
      out.status = Status::Network("connection closed before the body was complete");
      out.code = kSocketClosed;
      break;
    }
    if (n < 0) {
      Message(PW_DETAIL_SOCKET, "Recv Data Timeout.");
      out.status = Status::Network("receive failed or timed out");
      out.code = kSocketRecvFailed;
      break;
    }
    const int64_t before = received;
    if (chunked) {
      ChunkDecoder::Result r = decoder.Feed(buffer, n, write);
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
    UpdateSpeed(p.m_fFileRecv, start, &p.m_fSpeed);
    if (m_pReporter->DownloadProgress(shortName, Figures(p, p.m_fFileTotal, p.m_fFileRecv)) != 0) {
      hostStopped = true;
    }
  }

  const int writeErrno = errno;
  if (std::fclose(file) != 0) writeFailed = true;
  report(m_Http.Close());
  const bool stopped = hostStopped || m_pReporter->StopRequested();
  if (writeFailed && out.status.ok() && !stopped) {
    Message(PW_DETAIL_SOCKET, FormatString("Write file error for : %s.", m_strCurFile.c_str()));
    out.status = ErrnoStatus("writing " + filePath, writeErrno);
    out.code = kSocketNoHeader;
  }
  if (out.status.ok() && stopped) out.status = Status::Stopped("stopped by the host");
  if (!out.status.ok()) plat::DeleteFile(filePath.c_str());
  return out;
}

// ---- URLs -------------------------------------------------------------------------------

std::string EscapeUrl(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; ++p) {
    const signed char c = static_cast<signed char>(*p);
    if (c == '\\' || c == '?' || c == '*' || c == '|' || c == '"' || c < 33 || c >= 123) {
      const unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ParseHttpUrl(const char* url, std::string* host, int* port, std::string* path) {
  if (!url || StrNICmp(url, "http://", 7) != 0) return false;
  const char* a = url + 7;
  const char* e = a;
  while (*e && *e != '/' && *e != '?' && *e != '#') ++e;
  const char* colon = nullptr;
  for (const char* p = a; p < e; ++p) {
    if (*p == '@' || *p == '[' || *p == ']') return false;
    if (*p == ':') {
      if (colon) return false;
      colon = p;
    }
  }
  const char* hostEnd = colon ? colon : e;
  if (hostEnd == a) return false;
  int number = 80;
  if (colon) {
    if (colon + 1 == e || e - colon > 6) return false;
    number = 0;
    for (const char* p = colon + 1; p < e; ++p) {
      if (*p < '0' || *p > '9') return false;
      number = number * 10 + (*p - '0');
    }
    if (number < 1 || number > 65535) return false;
  }
  host->assign(a, hostEnd);
  *port = number;
  // The path always starts with a slash ("http://h?q" asks for "/?q").
  path->clear();
  if (*e != '/') path->push_back('/');
  path->append(e);
  return true;
}

}  // namespace pw
