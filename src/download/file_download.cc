#include "download/file_download.h"

#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "download/url_fetch.h"
#include "platform/platform.h"
#include "support/strings.h"

namespace pw {

namespace {

// Socket mode moves the body in receives of up to this many bytes, straight to the file,
// and reports progress after each.  Loopback transfers showed receives of 4 KiB costing
// about half the throughput of curl; at 64 KiB the per-call overhead no longer shows.
constexpr int kChunk = 64 * 1024;

// printf into a string of whatever length the text needs (names and URLs have no bound).
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

// A 32-bit float progress figure as the host's signed 32-bit integer, truncated toward
// zero and held inside the integer's range.
int32_t ToInt32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return 2147483647;
  if (v <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}

// Sends one progress record (code 202) and returns the host's answer.
int SendProgress(ReportCallback cb, const char* shortName, float total, float recv, float done,
                 float speed) {
  int32_t record[4] = {ToInt32(total), ToInt32(recv), ToInt32(done * 0.5f), ToInt32(speed)};
  return cb(202, const_cast<char*>(shortName), reinterpret_cast<char*>(record));
}

// Bytes per second of a transfer that started at `start` and has `recv` bytes.
void UpdateSpeed(float recv, uint32_t start, float* speed) {
  const uint32_t now = plat::TickCount();
  if (now != start) *speed = recv * 1000.0f / static_cast<float>(static_cast<int32_t>(now - start));
}

const char* ShortName(const std::string& name) {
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
      }
    }
    return state_ == State::kDone ? Result::kDone : Result::kMore;
  }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  static constexpr size_t kMaxLine = 4096;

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
  std::string line_;
};

}  // namespace

// ---- progress step of the system downloader ---------------------------------------------

DownloadStatusCallback::DownloadStatusCallback(float* done, float* fileRecv, float* fileTotal,
                                               const float* expected, float* speed, int* state,
                                               ReportCallback callback, uint32_t startTick,
                                               const char* fileName, uint32_t receiveTimeoutMs)
    : m_pDone(done),
      m_pFileRecv(fileRecv),
      m_pFileTotal(fileTotal),
      m_pExpected(expected),
      m_pSpeed(speed),
      m_pState(state),
      m_pCallback(callback),
      m_nStartTick(startTick),
      m_nTimeoutMs(receiveTimeoutMs) {
  CopyBounded(m_szFileName, fileName ? fileName : "", sizeof m_szFileName - 1);
}

DownloadStatusCallback::Step DownloadStatusCallback::OnProgress(uint64_t progress,
                                                                uint64_t progressMax) {
  const float max = static_cast<float>(progressMax);
  const float now = static_cast<float>(progress);
  float ratio = 1.0f;
  if (progressMax != 0) ratio = *m_pExpected / max;
  float delta = now - *m_pFileRecv;
  if (delta < 0) delta = 0;
  *m_pDone += delta * ratio;
  *m_pFileRecv = now;
  *m_pFileTotal = max;
  UpdateSpeed(*m_pFileRecv, m_nStartTick, m_pSpeed);
  if (!m_pCallback) {
    *m_pState = 4;
    return Step::kHostStopped;
  }
  if (SendProgress(m_pCallback, m_szFileName, max, now, *m_pDone, *m_pSpeed) != 0) {
    *m_pState = 4;
    return Step::kHostStopped;
  }
  return *m_pState == 4 ? Step::kAborted : Step::kGoOn;
}

// ---- the file download ------------------------------------------------------------------

FileDownloader::FileDownloader() = default;
FileDownloader::~FileDownloader() = default;

int FileDownloader::Message(int detail, const char* text) {
  if (!m_pCallback) return 0;
  return m_pCallback(301, reinterpret_cast<char*>(static_cast<intptr_t>(detail)),
                     const_cast<char*>(text));
}

bool FileDownloader::DownloadFile(const char* fileName) {
  if (!fileName) fileName = "";
  const std::string url = m_strBaseUrl + fileName;
  m_strCurFile = fileName;
  m_fFileRecv = 0;
  DownloadStatusCallback status(&m_fDone, &m_fFileRecv, &m_fFileTotal, &m_fExpected, &m_fSpeed,
                                &m_nState, m_pCallback, plat::TickCount(), ShortName(m_strCurFile),
                                m_nRecvTimeoutMs);
  std::setlocale(LC_CTYPE, "chs");
  const std::string escaped = EscapeUrl(url.c_str());
  const int result = FetchUrl(escaped.c_str(), "Update.tmp", &status);
  std::setlocale(LC_CTYPE, "cht");
  if (result == 0) return true;
  if (m_nState != 4) {
    std::string msg;
    if (m_nMode != 0) {
      msg = Format("Error on update file : %s, Code : %d.", m_strCurFile.c_str(), result);
    } else {
      msg = Format("Error on update file : %s, Code : %X.", m_strCurFile.c_str(),
                   static_cast<unsigned>(result));
    }
    Message(301, msg.c_str());
    if (m_pCallback) m_pCallback(302, nullptr, nullptr);
    m_nState = 4;
  }
  return false;
}

int FileDownloader::FetchUrl(const char* url, const char* localName, DownloadStatusCallback* cb) {
  if (m_nMode != 0) return SocketDownload(url, localName);
  const uint32_t r = SystemUrlDownload(url, localName, cb);
  std::string msg;
  switch (r) {
    case kFetchOk:
      return 0;
    case kInetInvalidUrl:
    case kInetCannotConnect:
    case kInetResourceNotFound:
      msg = Format("Can't connect to Server : %s.\n", url);
      Message(101, msg.c_str());
      break;
    case kInetObjectNotFound:
      msg = Format("Can't find file : %s.\n", url);
      Message(102, msg.c_str());
      break;
    case kInetDownloadFailure:
      msg = Format("Download fail on : %s.\n", url);
      Message(103, msg.c_str());
      break;
    default:
      msg = Format("Download fail,error code : %X\n", r);
      Message(105, msg.c_str());
      break;
  }
  return static_cast<int>(r);
}

int FileDownloader::SocketDownload(const char* url, const char* localName) {
  m_nState = 0;
  std::string msg;
  std::string host, path;
  int port = 80;
  if (!ParseHttpUrl(url, &host, &port, &path)) {
    msg = Format("Unsupported URL : %s.", url);
    Message(301, msg.c_str());
    return kSocketNoHeader;
  }

  // A connection left open by an earlier transfer would make CreateSocket refuse.
  m_Http.Close();
  m_Http.SetHeaderTimeout(m_nRecvTimeoutMs);
  int requestLength = 0;
  if (m_Http.BuildRequest(host.c_str(), path.c_str(), &requestLength, nullptr, nullptr, 0, 0) &&
      m_Http.CreateSocket() && m_Http.Connect(host.c_str(), port)) {
    m_Http.SendRequest(nullptr, requestLength);
  }
  if (m_Http.IsConnected()) m_Http.SetTimeout(m_nRecvTimeoutMs, 0);

  char lengthText[30] = "";
  const int lengthLen = m_Http.GetHeaderField("Content-Length", lengthText, sizeof lengthText);
  char encoding[64] = "";
  const bool chunked = m_Http.GetHeaderField("Transfer-Encoding", encoding, sizeof encoding) >= 0 &&
                       IsChunked(encoding);
  const int status = m_Http.GetStatusCode();
  if (status == 404) {
    msg = Format("Can't find file : %s on Server.\n", path.c_str());
    Message(102, msg.c_str());
    m_Http.Close();
    return 404;
  }
  if (status != 200) {
    msg = Format("Download fail,error code : %d\n", status);
    Message(105, msg.c_str());
    m_Http.Close();
    return status;
  }

  // How the body ends: at Content-Length bytes, at the end of the chunked framing, or when
  // the server closes the connection (neither given).
  int64_t total = 0;
  const bool hasLength = !chunked && lengthLen >= 0;
  if (hasLength &&
      (lengthLen >= static_cast<int>(sizeof lengthText) || !ParseLength(lengthText, &total))) {
    msg = Format("Bad Content-Length : %s.", lengthText);
    Message(301, msg.c_str());
    m_Http.Close();
    m_nState = 4;
    return kSocketBadBody;
  }

  m_fFileTotal = static_cast<float>(total);
  m_fFileRecv = 0;
  m_fRatio = (total != 0 && m_fExpected > 1.0f) ? m_fExpected / static_cast<float>(total) : 1.0f;
  const uint32_t start = plat::TickCount();

  const std::string filePath = JoinGamePath(m_strGamePath, localName);
  FILE* file = plat::OpenFile(filePath.c_str(), "wb");
  if (!file) {
    msg = Format("Socket Mode Open Temp File for : %s Fail!!!!!!\n", m_strCurFile.c_str());
    WriteLogText(msg.c_str());
    Message(203, msg.c_str());
    m_Http.Close();
    return kSocketNoHeader;
  }

  const char* shortName = ShortName(m_strCurFile);
  int result = 0;
  bool writeFailed = false;
  int64_t received = 0;  // body bytes written; the end test counts in an integer
  ChunkDecoder decoder;
  bool bodyDone = false;
  std::unique_ptr<char[]> storage(new char[kChunk]);  // too large for a caller's stack
  char* const buffer = storage.get();
  auto write = [&](const char* p, int n) {
    if (n > 0 && std::fwrite(p, 1, static_cast<size_t>(n), file) != static_cast<size_t>(n)) {
      writeFailed = true;
      return false;
    }
    received += n;
    return true;
  };

  while (m_nState == 0 && !bodyDone && !(hasLength && received >= total)) {
    int want = kChunk;
    if (hasLength && total - received < want) want = static_cast<int>(total - received);
    const int n = m_Http.Receive(buffer, want);
    if (n == 0 && !hasLength && !chunked) break;  // the close is the end of this body
    if (n == 0) {
      Message(301, "Socket is closed.");
      result = kSocketClosed;
      break;
    }
    if (n < 0) {
      Message(301, "Recv Data Timeout.");
      result = kSocketRecvFailed;
      break;
    }
    const int64_t before = received;
    if (chunked) {
      ChunkDecoder::Result r = decoder.Feed(buffer, n, write);
      if (r == ChunkDecoder::Result::kBad && !writeFailed) {
        Message(301, "Bad chunked data.");
        result = kSocketBadBody;
        break;
      }
      bodyDone = r == ChunkDecoder::Result::kDone;
    } else {
      write(buffer, n);
    }
    if (writeFailed) break;
    const float got = static_cast<float>(received - before);
    m_fFileRecv += got;
    m_fDone += got * m_fRatio;
    UpdateSpeed(m_fFileRecv, start, &m_fSpeed);
    if (m_pCallback &&
        SendProgress(m_pCallback, shortName, m_fFileTotal, m_fFileRecv, m_fDone, m_fSpeed) != 0) {
      m_nState = 4;
    }
  }

  if (std::fclose(file) != 0) writeFailed = true;
  m_Http.Close();
  if (writeFailed && result == 0 && m_nState == 0) {
    msg = Format("Write file error for : %s.", m_strCurFile.c_str());
    Message(301, msg.c_str());
    result = kSocketNoHeader;
  }
  if (result < 0 || m_nState == 4) {
    m_nState = 4;
    plat::DeleteFile(filePath.c_str());
  }
  return result;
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
