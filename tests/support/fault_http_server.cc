/*
 * Runs the scripted test server: the constructor opens a loopback listener on a free port and
 * starts AcceptLoop, which gives each accepted socket its own Serve thread. Serve cuts the
 * received bytes into request headers and records each one under mu_ with its chosen response. It
 * passes that response through ApplyRange and writes it with SendResponse, which plays the
 * scripted delays, splits, stalls and early closes. The threads poll stop_ and the lifetime every
 * kPollMs, and Serve also polls endGeneration_, so Stop, expiry and EndIdleConnections take effect
 * quickly.
 */
#include "tests/support/fault_http_server.h"

#include <cctype>
#include <cstdio>

namespace pw::test {

namespace {

// Polling interval in ms for readiness waits and pause slices; it bounds how long a thread takes
// to notice a stop, an expiry or an EndIdleConnections call.
constexpr uint32_t kPollMs = 20;
constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr uint32_t kSendTimeoutMs = 10000;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Encode(const FaultResponse& r) {
  if (r.framing != FaultResponse::Framing::kChunked) return r.body;
  std::string out;
  // A chunkSize of 0 falls back to 1000. Example: a 2500-byte body gives chunks sized "3e8", "3e8"
  // and "1f4" (500), then the terminator "0\r\n\r\n", which is all an empty body gets.
  const size_t step = r.chunkSize ? r.chunkSize : 1000;
  for (size_t i = 0; i < r.body.size(); i += step) {
    const size_t n = r.body.size() - i < step ? r.body.size() - i : step;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(r.body, i, n);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

// The value of a request's field (name in lowercase), "" when absent.
std::string RequestField(const std::string& request, const std::string& name) {
  // tolower keeps the length, so an offset found in the lowercase copy indexes the original, whose
  // value keeps its case; the leading "\r\n" stops the request line from matching.
  const std::string lower = Lower(request);
  const size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // Skips the "\r\n", the name and the colon.
  size_t v = at + 3 + name.size();
  while (v < request.size() && request[v] == ' ') ++v;
  const size_t end = request.find("\r\n", v);
  return request.substr(v, end - v);
}

std::string ResponseField(const FaultResponse& r, const std::string& name) {
  for (const auto& f : r.headers) {
    if (Lower(f.first) == name) return f.second;
  }
  return "";
}

// The answer of a server with byte ranges to a request for `r`'s body.
FaultResponse ApplyRange(FaultResponse r, const std::string& request) {
  const std::string range = RequestField(request, "range");
  if (!r.ranges || range.compare(0, 6, "bytes=") != 0) return r;
  const std::string first = range.substr(6);
  const size_t dash = first.find('-');
  // Only digits followed by one trailing dash pass, with at most 18 digits so std::stoull cannot
  // overflow; "0-99", "-5" or several ranges get the full body.
  if (dash == std::string::npos || dash == 0 || dash + 1 != first.size() || dash > 18 ||
      first.find_first_not_of("0123456789") != dash) {
    return r;  // "N-" only
  }
  const size_t from = static_cast<size_t>(std::stoull(first.substr(0, dash)));
  const std::string ifRange = RequestField(request, "if-range");
  // An If-Range equal to neither value, or one sent when both fields are absent, gets the full
  // body.
  if (!ifRange.empty() && ifRange != ResponseField(r, "etag") && ifRange != ResponseField(r, "last-modified")) {
    return r;  // the content changed: all of it
  }
  const size_t size = r.body.size();
  if (from >= size) {
    FaultResponse none = r;
    none.status = 416;
    none.reason = "Range Not Satisfiable";
    none.body.clear();
    none.announcedLength = -1;
    none.closeAfter = std::string::npos;
    none.stallAfter = std::string::npos;
    none.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return none;
  }
  // Example: a 10-byte body with "bytes=4-" gives 206, its last 6 bytes and "bytes 4-9/10";
  // closeAfter and stallAfter then count bytes of this shorter body.
  r.status = 206;
  r.reason = "Partial Content";
  r.body = r.body.substr(from);
  r.headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  return r;
}

}  // namespace

FaultResponse FaultResponse::Ok(std::string body) {
  FaultResponse r;
  r.body = std::move(body);
  return r;
}

FaultResponse FaultResponse::Status(int status, std::string reason, std::string body) {
  FaultResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

FaultResponse FaultResponse::Redirect(int status, const std::string& location) {
  FaultResponse r = Status(status, "Found", "moved");
  r.headers.emplace_back("Location", location);
  return r;
}

FaultHttpServer::FaultHttpServer(uint32_t lifetimeMs, bool ipv6) : lifetime_(lifetimeMs), ipv6_(ipv6) {
  int version = 0;
  socketsStarted_ = plat::SocketStartup(&version);
  // Port 0 lets the system pick a free port, which is written to port_; without a listener no
  // thread starts and ok() is false.
  listener_ = plat::TcpListenLoopback(0, &port_, ipv6);
  start_ = plat::TickCount();
  if (listener_ != plat::kNoSocket) acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultHttpServer::~FaultHttpServer() {
  Stop();
  if (socketsStarted_) plat::SocketCleanup();
}

std::string FaultHttpServer::BaseUrl() const {
  return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

void FaultHttpServer::Route(const std::string& target, FaultResponse response) {
  RouteSequence(target, {std::move(response)});
}

void FaultHttpServer::RouteSequence(const std::string& target, std::vector<FaultResponse> responses) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[target] = std::move(responses);
  served_[target] = 0;
}

std::vector<size_t> FaultHttpServer::BodyBytesSent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bodyBytes_;
}

std::vector<std::string> FaultHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> FaultHttpServer::Targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

void FaultHttpServer::Stop() {
  // Setting stop_ first makes every loop exit within a poll. The acceptor alone adds workers, so
  // once it is joined the swapped list is complete, and joining outside mu_ leaves Serve free to
  // lock it.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  if (listener_ != plat::kNoSocket) {
    plat::CloseSocket(listener_);
    listener_ = plat::kNoSocket;
  }
}

bool FaultHttpServer::Expired() const { return plat::TickCount() - start_ >= lifetime_; }

bool FaultHttpServer::Pause(uint32_t ms) {
  const uint32_t begin = plat::TickCount();
  // Sleeps in slices of at most kPollMs, so a stop or an expiry cuts the wait short.
  while (plat::TickCount() - begin < ms) {
    if (stop_ || Expired()) return false;
    plat::SleepMs(kPollMs < ms ? kPollMs : ms);
  }
  return !stop_;
}

void FaultHttpServer::AcceptLoop() {
  while (!stop_ && !Expired()) {
    const int ready = plat::WaitReadable(listener_, kPollMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    plat::SocketHandle s = plat::Accept(listener_);
    if (s == plat::kNoSocket) continue;
    // connections_ counts every connection accepted so far, so once kMaxConnections have been
    // accepted, each new one is closed unserved for the rest of the server's life.
    if (connections_.load() >= kMaxConnections) {
      plat::CloseSocket(s);
      continue;
    }
    ++connections_;
    // A worker never waits long on a client that reads nothing (a refused body, a
    // stop): under Wine a client's closed socket can stay alive unread, and a send
    // blocked on it would hold this worker, and with it the server's Stop, for ever.
    plat::SetSocketTimeout(s, kSendTimeoutMs, true);
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, s] { Serve(s); });
  }
}

bool FaultHttpServer::EndIdleConnections(bool reset) {
  // The mode is stored before the generation changes, so a worker that sees the new generation
  // reads the matching mode.
  endByReset_ = reset;
  ++endGeneration_;
  const uint32_t begin = plat::TickCount();
  while (open_.load() > 0) {
    if (plat::TickCount() - begin > 5000) return false;
    plat::SleepMs(kPollMs / 2);
  }
  return true;
}

void FaultHttpServer::RecordUnanswered(const std::string& request, const std::string& target) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(request);
  targets_.push_back(target);
  bodyBytes_.push_back(0);
}

void FaultHttpServer::Serve(plat::SocketHandle s) {
  std::string pending;
  bool open = true;
  bool reset = false;
  // Set by an answer whose connection ends at the next request: 1 close, 2 reset.
  int dropNext = 0;
  // Taken once: any later EndIdleConnections call differs from it and ends this connection at its
  // next loop pass.
  const uint32_t generation = endGeneration_.load();
  ++open_;
  while (open && !stop_ && !Expired()) {
    if (endGeneration_.load() != generation) {
      reset = endByReset_.load();
      break;
    }
    const int ready = plat::WaitReadable(s, kPollMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    char buf[4096];
    const int n = plat::Recv(s, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    // Each header block ending in a blank line is one request; bytes after it wait in pending, so
    // pipelined requests are answered in order.
    while (open && (end = pending.find("\r\n\r\n")) != std::string::npos) {
      const std::string request = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      // The target is the second word of the request line.
      std::string target;
      const size_t a = request.find(' ');
      if (a != std::string::npos) {
        const size_t b = request.find(' ', a + 1);
        target = request.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      }
      // The request after a kCloseOnNextRequest or kResetOnNextRequest answer is recorded with
      // zero body bytes and left unanswered.
      if (dropNext) {
        RecordUnanswered(request, target);
        reset = dropNext == 2;
        open = false;
        break;
      }
      FaultResponse response = FaultResponse::Status(404, "Not Found", "no such file");
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
        targets_.push_back(target);
        // The slot is taken under the lock that records the request, so BodyBytesSent lines up
        // with Requests even when connections interleave; the lock is not held during the send.
        index = bodyBytes_.size();
        bodyBytes_.push_back(0);
        auto it = routes_.find(target);
        if (it != routes_.end() && !it->second.empty()) {
          size_t& served = served_[target];
          // A sequence clamps at its last entry: with three responses, requests 1 to 3 get entries
          // 0 to 2, and every later request gets entry 2.
          response = it->second[served < it->second.size() ? served : it->second.size() - 1];
          ++served;
        }
      }
      size_t sent = 0;
      open = SendResponse(s, ApplyRange(response, request), &sent, &reset);
      {
        std::lock_guard<std::mutex> lock(mu_);
        bodyBytes_[index] = sent;
      }
      if (!open) break;
      // kClose and kCloseAnnounced differ only in the header; both end the connection here.
      switch (response.after) {
        case FaultResponse::After::kKeepOpen:
          break;
        case FaultResponse::After::kCloseAnnounced:
        case FaultResponse::After::kClose:
          open = false;
          break;
        case FaultResponse::After::kCloseOnNextRequest:
          dropNext = 1;
          break;
        case FaultResponse::After::kResetOnNextRequest:
          dropNext = 2;
          break;
      }
    }
    // Checked after parsing, so only leftover bytes without a complete header count toward the
    // limit.
    if (pending.size() > kMaxRequestBytes) break;
  }
  if (reset) {
    plat::ResetSocket(s);
  } else {
    plat::CloseSocket(s);
  }
  // open_ drops only after the socket is closed or reset, so EndIdleConnections returns once every
  // such end has happened.
  --open_;
}

bool FaultHttpServer::SendAll(plat::SocketHandle s, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const size_t left = data.size() - sent;
    const int n =
        plat::Send(s, data.data() + sent, left > (1u << 20) ? (1 << 20) : static_cast<int>(left));
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool FaultHttpServer::SendResponse(plat::SocketHandle s, const FaultResponse& r, size_t* bodySent,
                                   bool* reset) {
  *bodySent = 0;
  // Nothing is sent, and the wait is cut short by a stop or an expiry.
  if (r.stallBeforeHeader) {
    Pause(r.stallMs);
    return false;
  }
  std::string header = r.rawHeader;
  if (header.empty()) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (r.framing == FaultResponse::Framing::kContentLength) {
      const int64_t length =
          r.announcedLength >= 0 ? r.announcedLength : static_cast<int64_t>(r.body.size());
      fields.emplace_back("Content-Length", std::to_string(length));
    } else if (r.framing == FaultResponse::Framing::kChunked) {
      fields.emplace_back("Transfer-Encoding", "chunked");
    } else {
      fields.emplace_back("Connection", "close");
    }
    if (r.after == FaultResponse::After::kCloseAnnounced && r.framing != FaultResponse::Framing::kNone) {
      fields.emplace_back("Connection", "close");
    }
    fields.emplace_back("Content-Type", "application/octet-stream");
    for (const auto& f : r.headers) fields.push_back(f);
    if (r.headerPadding) fields.emplace_back("X-Padding", std::string(r.headerPadding, 'p'));
    header = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& f : fields) {
      header += (r.lowercaseNames ? Lower(f.first) : f.first) + ": " + f.second + "\r\n";
    }
    header += "\r\n";
  }
  // A per-byte delay wins over a split point; a split at or past the header's end sends the header
  // whole.
  if (r.headerByteDelayMs) {
    for (char c : header) {
      if (!SendAll(s, std::string(1, c)) || !Pause(r.headerByteDelayMs)) return false;
    }
  } else if (r.headerSplitAt < header.size()) {
    if (!SendAll(s, header.substr(0, r.headerSplitAt)) || !Pause(r.headerSplitPauseMs) ||
        !SendAll(s, header.substr(r.headerSplitAt))) {
      return false;
    }
  } else if (!SendAll(s, header)) {
    return false;
  }

  const std::string body = Encode(r);
  size_t limit = body.size();
  // closeAfter and stallAfter count encoded bytes, chunk lines included; the smallest of the three
  // values limits what is sent.
  if (r.closeAfter < limit) limit = r.closeAfter;
  if (r.stallAfter < limit) limit = r.stallAfter;
  if (r.bodyByteDelayMs) {
    for (size_t i = 0; i < limit; ++i) {
      if (!SendAll(s, body.substr(i, 1))) return false;
      ++*bodySent;
      if (!Pause(r.bodyByteDelayMs)) return false;
    }
  } else if (!SendAll(s, body.substr(0, limit))) {
    return false;
  } else {
    *bodySent = limit;
  }
  // Example: a 100-byte body with stallAfter 40 sends 40 bytes, stays silent for stallMs and ends
  // with an orderly close; with closeAfter 30 the limit is 30 and the early close below applies
  // instead.
  if (r.stallAfter != std::string::npos && r.stallAfter <= limit && r.stallAfter < body.size()) {
    Pause(r.stallMs);
    return false;
  }
  if (limit < body.size()) {  // early close
    *reset = r.resetOnClose;
    return false;
  }
  // Without framing the answer ends only at the close, so false makes Serve close the connection.
  return r.framing != FaultResponse::Framing::kNone;  // a body without length ends at close
}

}  // namespace pw::test
