#include "download/http_socket_client.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "support/strings.h"

namespace pw {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

HttpSocketClient::HttpSocketClient() {
  std::memset(request_, 0, sizeof request_);
  std::memset(header_, 0, sizeof header_);
  std::memset(server_addr_, 0, sizeof server_addr_);
  int version = 0;
  started_ = plat::SocketStartup(&version);
  if (!started_) startup_ = Status::Network("Can't Load Socket Lib.");
  if (version != 2) {
    if (started_) plat::SocketCleanup();
    started_ = false;
    startup_ = Status::Network("Can't find Socket 2.0.");
  }
}

HttpSocketClient::~HttpSocketClient() {
  (void)Close();
  if (started_) plat::SocketCleanup();
}

Status HttpSocketClient::CreateSocket() {
  if (connected_) return Status::InvalidArgument("");
  if (socket_ != plat::kNoSocket) {
    // A socket made earlier but never connected: it is replaced, not leaked.
    plat::CloseSocket(socket_);
    socket_ = plat::kNoSocket;
  }
  socket_ = plat::TcpSocket();
  if (socket_ == plat::kNoSocket) return Status::Network("Run socket() Error!");
  return Status::Ok();
}

Status HttpSocketClient::Connect(const char* host, int port) {
  if (!host) return Status::InvalidArgument("");
  if (connected_) (void)Close();
  port_ = port;
  uint32_t addr = 0;
  if (!plat::ResolveHost(host, &addr)) {
    return Status::Network(std::string("Run gethostbyname(") + host + ") Error!");
  }
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);  // network order
  FormatBounded(server_addr_, sizeof server_addr_, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  bool ok = socket_ != plat::kNoSocket && port > 0 && port <= 65535;
  if (ok) {
    // Bounds the connection attempt where the system honours it, and every later send
    // and receive until the caller sets its own time-outs.
    plat::SetSocketTimeout(socket_, header_timeout_ms_, true);
    plat::SetSocketTimeout(socket_, header_timeout_ms_, false);
    ok = plat::Connect(socket_, addr, static_cast<uint16_t>(port));
  }
  if (!ok) return Status::Network(std::string("Run connect(") + server_addr_ + ") Error!");
  connected_ = true;
  return Status::Ok();
}

Status HttpSocketClient::BuildRequest(const char* host, const char* path, const char* cookie,
                                      const char* referer, int rangeStart, int rangeEnd) {
  std::memset(request_, 0, sizeof request_);
  request_length_ = 0;
  if (!host) host = "";
  if (!path) path = "";
  std::string r;
  r.reserve(256);
  r.append("GET ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host:").append(host).append("\r\n");
  if (referer) r.append("Referer:").append(referer).append("\r\n");
  r.append("Accept:*/*\r\n");
  r.append("User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n");
  r.append("Connection:Keep-Alive\r\n");
  if (cookie) r.append("Set Cookie:0").append(cookie).append("\r\n");
  if (rangeStart > 0) {
    r.append("Range: bytes=").append(std::to_string(rangeStart)).append("-");
    if (rangeEnd > rangeStart) r.append(std::to_string(rangeEnd));
    r.append("\r\n");
  }
  r.append("\r\n");
  if (r.size() + 1 > sizeof request_) {
    return Status::InvalidArgument("HTTP request too long (" + std::to_string(r.size()) + " bytes).");
  }
  std::memcpy(request_, r.data(), r.size());
  request_length_ = static_cast<int>(r.size());
  return Status::Ok();
}

Status HttpSocketClient::SendRequest(const char* data, int length) {
  if (!connected_) return Status::InvalidArgument("");
  if (!data) data = request_;
  if (length <= 0) length = static_cast<int>(std::strlen(data));
  // A refused (or never built) request: nothing goes out.
  if (length <= 0) return Status::InvalidArgument("");
  int sent = 0;
  while (sent < length) {
    int n = plat::Send(socket_, data + sent, length - sent);
    if (n <= 0) return Status::Network("Run send() Error!");
    sent += n;
  }
  header_received_ = false;
  if (!ReadHeader()) return Status::Protocol("HTTP response header longer than 1024 bytes.");
  return Status::Ok();
}

bool HttpSocketClient::ReadHeader() {
  int count = 0;
  bool complete = false;
  if (connected_) {
    uint32_t waitMs = header_timeout_ms_;
    plat::SetSocketTimeout(socket_, waitMs, false);
    const uint32_t start = plat::TickCount();
    // One byte per receive: the first body byte stays the next byte of the stream.
    while (count < kBufferSize) {
      const uint32_t elapsed = plat::TickCount() - start;
      if (elapsed >= header_timeout_ms_) break;
      // The whole header shares one time-out: a server that trickles bytes is cut off
      // too, give or take half a second.
      const uint32_t left = header_timeout_ms_ - elapsed;
      if (left + 500 < waitMs) {
        waitMs = left;
        plat::SetSocketTimeout(socket_, waitMs, false);
      }
      char c = 0;
      if (plat::Recv(socket_, &c, 1) != 1) break;  // closed, failed or timed out
      header_[count++] = c;
      if (c == '\n' && count >= 2 &&
          (header_[count - 2] == '\n' ||
           (count >= 4 && std::memcmp(header_ + count - 4, "\r\n\r\n", 4) == 0))) {
        complete = true;
        break;
      }
    }
  }
  header_[count] = '\0';
  header_length_ = count;
  header_received_ = true;
  header_complete_ = complete;
  return complete || count < kBufferSize;
}

const char* HttpSocketClient::ReadResponseHeader(int* length) {
  if (!header_received_) (void)ReadHeader();
  if (length) *length = header_length_;
  return header_;
}

Status HttpSocketClient::SetTimeout(uint32_t milliseconds, bool forSend) {
  if (!plat::SetSocketTimeout(socket_, milliseconds, forSend)) {
    return Status::Network("Run setsockopt() Error!");
  }
  return Status::Ok();
}

int HttpSocketClient::GetHeaderField(const char* name, char* value, int valueSize) const {
  if (!header_received_ || !header_complete_ || !name || !*name) return -1;
  const size_t nameLen = std::strlen(name);
  // Skip the status line; each further line is "Name: value".
  const char* line = std::strchr(header_, '\n');
  while (line && *++line) {
    const char* end = std::strchr(line, '\n');
    const char* lineEnd = end ? end : line + std::strlen(line);
    if (static_cast<size_t>(lineEnd - line) > nameLen && StrNICmp(line, name, nameLen) == 0 &&
        line[nameLen] == ':') {
      const char* v = line + nameLen + 1;
      const char* ve = lineEnd;
      while (v < ve && IsBlank(*v)) ++v;
      while (ve > v && (IsBlank(ve[-1]) || ve[-1] == '\r')) --ve;
      const int len = static_cast<int>(ve - v);
      if (value && valueSize > 0) {
        const int n = len < valueSize - 1 ? len : valueSize - 1;
        std::memcpy(value, v, static_cast<size_t>(n));
        value[n] = '\0';
      }
      return len;
    }
    line = end;
  }
  return -1;
}

int HttpSocketClient::GetStatusCode() const {
  if (!header_received_ || !header_complete_) return -1;
  if (std::strncmp(header_, "HTTP/", 5) != 0) return -1;
  const char* p = header_ + 5;
  while (*p && *p != ' ' && *p != '\r' && *p != '\n') ++p;
  if (*p != ' ') return -1;
  ++p;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    code = code * 10 + (p[i] - '0');
  }
  if (p[3] != ' ' && p[3] != '\r' && p[3] != '\n') return -1;
  // Three digits are not yet a status: HTTP's run from 100 to 599, and one outside them
  // ("000") must not pass for anything, least of all for success.
  if (code < 100 || code > 599) return -1;
  return code;
}

int HttpSocketClient::Receive(char* buffer, int length) {
  if (!connected_ || !buffer || length <= 0) return 0;
  int n = plat::Recv(socket_, buffer, length);
  if (n <= 0) {
    (void)Close();
    return n < 0 ? -1 : 0;
  }
  return n;
}

Status HttpSocketClient::Close() {
  if (socket_ != plat::kNoSocket && !plat::CloseSocket(socket_)) {
    return Status::Network("Run closesocket() Error!");
  }
  socket_ = plat::kNoSocket;
  connected_ = false;
  header_received_ = false;
  header_complete_ = false;
  return Status::Ok();
}

}  // namespace pw
