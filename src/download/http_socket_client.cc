#include "download/http_socket_client.h"

#include <cstring>
#include <string>
#include <vector>

#include "download/http_url.h"
#include "support/strings.h"

namespace pw {

namespace {

// The header is read in receives of up to this many bytes; what arrives past its end is
// kept for the body.
constexpr int kHeaderBlock = 16 * 1024;

}  // namespace

HttpSocketClient::HttpSocketClient() {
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

Status HttpSocketClient::Connect(const char* host, int port) {
  if (!host) return Status::InvalidArgument("");
  if (connected_) (void)Close();
  port_ = port;
  host_ = host;
  std::vector<plat::SocketAddress> addresses;
  if (port < 1 || port > 65535 || !plat::ResolveHost(host, static_cast<uint16_t>(port), &addresses)) {
    return Status::Network(std::string("Run gethostbyname(") + host + ") Error!");
  }
  return ConnectAny(addresses);
}

Status HttpSocketClient::ConnectAny(const std::vector<plat::SocketAddress>& addresses) {
  if (connected_) (void)Close();
  if (!started_) return Status::Network("Run socket() Error!");
  std::string tried;
  bool madeSocket = false;
  for (const plat::SocketAddress& address : addresses) {
    if (socket_ != plat::kNoSocket) {
      plat::CloseSocket(socket_);
      socket_ = plat::kNoSocket;
    }
    server_addr_ = plat::AddressText(address);
    socket_ = plat::TcpSocketFor(address);
    if (socket_ == plat::kNoSocket) continue;  // no socket of this family here
    madeSocket = true;
    if (!tried.empty()) tried += ", ";
    tried += server_addr_;
    // Bounds the connection attempt where the system honours it, and every later send
    // and receive until the caller sets its own time-outs.
    plat::SetSocketTimeout(socket_, header_timeout_ms_, true);
    plat::SetSocketTimeout(socket_, header_timeout_ms_, false);
    if (plat::Connect(socket_, address)) {
      connected_ = true;
      return Status::Ok();
    }
  }
  if (socket_ != plat::kNoSocket) {
    plat::CloseSocket(socket_);
    socket_ = plat::kNoSocket;
  }
  if (!madeSocket) return Status::Network("Run socket() Error!");
  return Status::Network("Run connect(" + tried + ") Error!");
}

Status HttpSocketClient::BuildRequest(const HttpRequest& q) {
  request_.clear();
  const char* host = q.host ? q.host : "";
  const char* path = q.path ? q.path : "";
  std::string r;
  r.reserve(256);
  r.append("GET ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host:").append(HostField(host, q.port)).append("\r\n");
  if (q.referer) r.append("Referer:").append(q.referer).append("\r\n");
  r.append("Accept:*/*\r\n");
  r.append("User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n");
  r.append("Connection:Keep-Alive\r\n");
  if (q.cookie) r.append("Set Cookie:0").append(q.cookie).append("\r\n");
  if (q.rangeStart > 0) {
    r.append("Range: bytes=").append(std::to_string(q.rangeStart)).append("-");
    if (q.rangeEnd > q.rangeStart) r.append(std::to_string(q.rangeEnd));
    r.append("\r\n");
    if (q.ifRange) r.append("If-Range: ").append(q.ifRange).append("\r\n");
  }
  r.append("\r\n");
  if (r.size() + 1 > static_cast<size_t>(kMaxRequestBytes)) {
    return Status::InvalidArgument("HTTP request too long (" + std::to_string(r.size()) + " bytes).");
  }
  request_ = std::move(r);
  return Status::Ok();
}

Status HttpSocketClient::SendRequest(const char* data, int length) {
  if (!connected_) return Status::InvalidArgument("");
  if (!data) data = request_.c_str();
  if (length <= 0) length = static_cast<int>(std::strlen(data));
  // A refused (or never built) request: nothing goes out.
  if (length <= 0) return Status::InvalidArgument("");
  idle_ = false;  // busy until EndResponse says otherwise
  int sent = 0;
  while (sent < length) {
    int n = plat::Send(socket_, data + sent, length - sent);
    if (n <= 0) return Status::Network("Run send() Error!");
    sent += n;
  }
  header_received_ = false;
  if (!ReadHeader()) {
    return Status::Protocol("HTTP response header longer than " + std::to_string(kMaxResponseHeaderBytes) +
                            " bytes.");
  }
  return Status::Ok();
}

bool HttpSocketClient::ReadHeader() {
  std::string in;
  HeaderEnd end;
  // Bytes of an earlier response that were never handed out are not this response's.
  pending_.clear();
  pending_pos_ = 0;
  answer_never_began_ = false;
  if (connected_) {
    uint32_t waitMs = header_timeout_ms_;
    plat::SetSocketTimeout(socket_, waitMs, false);
    const uint32_t start = plat::TickCount();
    int last = 1;
    for (;;) {
      const uint32_t elapsed = plat::TickCount() - start;
      if (elapsed >= header_timeout_ms_) break;
      // The whole header shares one time-out: a server that trickles bytes is cut off
      // too, give or take half a second.
      const uint32_t left = header_timeout_ms_ - elapsed;
      if (left + 500 < waitMs) {
        waitMs = left;
        plat::SetSocketTimeout(socket_, waitMs, false);
      }
      const size_t had = in.size();
      in.resize(had + kHeaderBlock);
      const int n = plat::Recv(socket_, &in[had], kHeaderBlock);
      in.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
      last = n;
      if (n <= 0) break;  // closed, failed or timed out
      end = FindHeaderEnd(in.data(), in.size());
      if (end.state != HeaderEnd::kIncomplete) break;
    }
    // A receive that runs out of time returns only after waiting (about the whole
    // header time-out); a close, or a reset, comes back well before that.
    answer_never_began_ =
        in.empty() && (last == 0 || plat::TickCount() - start < header_timeout_ms_ / 2);
  }
  header_received_ = true;
  header_complete_ = end.state == HeaderEnd::kComplete;
  head_ = ResponseHead();
  if (header_complete_) {
    header_.assign(in, 0, end.length);
    pending_.assign(in, end.length, std::string::npos);
    (void)head_.Parse(header_);
  } else {
    header_ = std::move(in);
  }
  return end.state != HeaderEnd::kTooLong;
}

Status HttpSocketClient::Exchange(const char* host, int port) {
  reused_ = false;
  if (!host) return Status::InvalidArgument("");
  // A refused (or never built) request: nothing goes out, no connection is made.
  if (request_.empty()) return Status::InvalidArgument("");
  if (HasIdleConnection() && port == port_ && host_ == host) {
    // Readable while idle: the server closed or reset it, or sent bytes nobody asked for.
    if (plat::WaitReadable(socket_, 0) == 0) {
      reused_ = true;
      Status sent = SendRequest(nullptr, RequestLength());
      const bool sendFailed = !sent.ok() && sent.code() == Status::Code::kNetwork;
      if (!sendFailed && !answer_never_began_) return sent;
      // The server let the connection go just as the request went out: a new one.
      reused_ = false;
    }
  }
  Status made = Connect(host, port);
  if (!made.ok()) return made;
  return SendRequest(nullptr, RequestLength());
}

bool HttpSocketClient::EndResponse(bool bodyComplete) {
  const bool keep = connected_ && bodyComplete && header_received_ && header_complete_ &&
                    head_.KeepsAlive() && pending_pos_ >= pending_.size();
  if (!keep) {
    (void)Close();
    return false;
  }
  pending_.clear();
  pending_pos_ = 0;
  idle_ = true;
  return true;
}

void HttpSocketClient::Unreceive(const char* data, int length) {
  if (!data || length <= 0) return;
  pending_ = std::string(data, static_cast<size_t>(length)) + pending_.substr(pending_pos_);
  pending_pos_ = 0;
}

const char* HttpSocketClient::ReadResponseHeader(int* length) {
  if (!header_received_) (void)ReadHeader();
  if (length) *length = static_cast<int>(header_.size());
  return header_.c_str();
}

Status HttpSocketClient::SetTimeout(uint32_t milliseconds, bool forSend) {
  if (!plat::SetSocketTimeout(socket_, milliseconds, forSend)) {
    return Status::Network("Run setsockopt() Error!");
  }
  return Status::Ok();
}

const std::string* HttpSocketClient::HeaderField(const char* name) const {
  if (!header_received_ || !header_complete_ || !name || !*name) return nullptr;
  return head_.Find(name);
}

int HttpSocketClient::HeaderFieldCount(const char* name) const {
  if (!header_received_ || !header_complete_ || !name) return 0;
  return head_.Count(name);
}

int HttpSocketClient::GetHeaderField(const char* name, char* value, int valueSize) const {
  const std::string* v = HeaderField(name);
  if (!v) return -1;
  const int len = static_cast<int>(v->size());
  if (value && valueSize > 0) {
    const int n = len < valueSize - 1 ? len : valueSize - 1;
    std::memcpy(value, v->data(), static_cast<size_t>(n));
    value[n] = '\0';
  }
  return len;
}

int HttpSocketClient::GetStatusCode() const {
  if (!header_received_ || !header_complete_) return -1;
  return head_.status();
}

int HttpSocketClient::Receive(char* buffer, int length) {
  if (!connected_ || !buffer || length <= 0) return 0;
  if (pending_pos_ < pending_.size()) {
    const size_t left = pending_.size() - pending_pos_;
    const size_t n = left < static_cast<size_t>(length) ? left : static_cast<size_t>(length);
    std::memcpy(buffer, pending_.data() + pending_pos_, n);
    pending_pos_ += n;
    return static_cast<int>(n);
  }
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
  idle_ = false;
  header_received_ = false;
  header_complete_ = false;
  pending_.clear();
  pending_pos_ = 0;
  return Status::Ok();
}

}  // namespace pw
