#include "tests/support/shaping_proxy.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

namespace pw::test {

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

// Bytes taken from a socket at a time: small enough that the bandwidth shows in
// deliveries of about 2.6 ms at 50 Mbit/s, not in bursts.
constexpr int kPiece = 16 * 1024;
// The longest a direction waits for bytes before it looks at the other's state again.
constexpr uint32_t kPollMs = 5;

struct Piece {
  Clock::time_point due;
  std::string bytes;
};

}  // namespace

struct ShapingProxy::Connection {
  plat::SocketHandle client = plat::kNoSocket;
  plat::SocketHandle server = plat::kNoSocket;
  Clock::time_point opened;
  std::atomic<bool> ended{false};   // either direction has ended: the other ends too
  std::atomic<bool> reset{false};   // the end was a reset (passed on as one)
  std::atomic<bool> done{false};    // both directions have ended and the sockets are closed
  std::thread thread;
};

ShapingProxy::ShapingProxy(uint16_t upstreamPort, uint32_t roundTripMs, uint64_t bitsPerSecond)
    : upstream_(upstreamPort), oneWayUs_(roundTripMs * 500u), bitsPerSecond_(bitsPerSecond) {
  int version = 0;
  socketsStarted_ = plat::SocketStartup(&version);
  listener_ = plat::TcpListenLoopback(0, &port_);
  if (listener_ != plat::kNoSocket) acceptor_ = std::thread([this] { AcceptLoop(); });
}

ShapingProxy::~ShapingProxy() {
  Stop();
  if (socketsStarted_) plat::SocketCleanup();
}

std::string ShapingProxy::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void ShapingProxy::Stop() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  if (listener_ != plat::kNoSocket) {
    plat::CloseSocket(listener_);
    listener_ = plat::kNoSocket;
  }
}

void ShapingProxy::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      if (all || (*it)->done.load()) {
        ended.push_back(std::move(*it));
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended) c->thread.join();
}

void ShapingProxy::AcceptLoop() {
  while (!stop_) {
    Reap(false);
    const int ready = plat::WaitReadable(listener_, 20);
    if (ready < 0) break;
    if (ready == 0) continue;
    plat::SocketHandle client = plat::Accept(listener_);
    if (client == plat::kNoSocket) continue;
    ++connections_;
    auto c = std::make_unique<Connection>();
    c->client = client;
    c->opened = Clock::now();
    Connection* raw = c.get();
    std::lock_guard<std::mutex> lock(mu_);
    live_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void ShapingProxy::Serve(Connection* c) {
  std::vector<plat::SocketAddress> addresses;
  if (plat::ResolveHost("127.0.0.1", upstream_, &addresses) && !addresses.empty()) {
    c->server = plat::TcpSocketFor(addresses[0]);
    if (c->server != plat::kNoSocket && !plat::Connect(c->server, addresses[0])) {
      plat::CloseSocket(c->server);
      c->server = plat::kNoSocket;
    }
  }
  if (c->server == plat::kNoSocket) {
    plat::ResetSocket(c->client);
    c->done = true;
    return;
  }
  // A send never blocks for long: a stopping proxy must not wait on a peer that reads
  // nothing.
  plat::SetSocketTimeout(c->client, 1000, true);
  plat::SetSocketTimeout(c->server, 1000, true);
  // The link's delays are the proxy's own; the system's wait for an acknowledgement
  // before a small segment (up to the peer's delayed ACK, 40 ms) would add to them.
  plat::SetNoDelay(c->client);
  plat::SetNoDelay(c->server);

  // One direction: bytes from `from` reach `to` half a round trip after they have gone
  // through a line of the given bandwidth; the first ones of the client not before the
  // handshake's round trip has passed.
  auto pump = [this, c](plat::SocketHandle from, plat::SocketHandle to, Clock::time_point lineFree) {
    std::deque<Piece> queue;
    std::vector<char> buf(kPiece);
    bool fromEnded = false;
    while (!stop_) {
      const Clock::time_point now = Clock::now();
      while (!queue.empty() && queue.front().due <= now) {
        const std::string& b = queue.front().bytes;
        size_t sent = 0;
        while (sent < b.size()) {
          const int n = plat::Send(to, b.data() + sent, static_cast<int>(b.size() - sent));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        if (sent < b.size()) {
          c->ended = true;
          return;
        }
        queue.pop_front();
      }
      if (fromEnded && queue.empty()) {
        c->ended = true;
        return;
      }
      // The other direction's end ends this one once nothing it received is owed.
      if (c->ended.load() && queue.empty()) return;
      uint32_t waitMs = kPollMs;
      if (!queue.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - now).count();
        waitMs = static_cast<uint32_t>(std::clamp<int64_t>(left, 0, kPollMs));
      }
      if (fromEnded) {
        plat::SleepMs(waitMs ? waitMs : 1);
        continue;
      }
      if (plat::WaitReadable(from, waitMs) <= 0) continue;
      const int n = plat::Recv(from, buf.data(), kPiece);
      if (n <= 0) {
        fromEnded = true;
        if (n < 0) c->reset = true;
        continue;
      }
      const Clock::time_point at = Clock::now();
      const Clock::time_point start = std::max(at, lineFree);
      Micros onLine(0);
      if (bitsPerSecond_) onLine = Micros(static_cast<int64_t>(n) * 8 * 1000000 / static_cast<int64_t>(bitsPerSecond_));
      lineFree = start + onLine;
      queue.push_back(Piece{lineFree + Micros(oneWayUs_), std::string(buf.data(), static_cast<size_t>(n))});
    }
  };
  const Clock::time_point handshake = c->opened + Micros(2 * oneWayUs_);
  std::thread up([&] { pump(c->client, c->server, handshake); });
  pump(c->server, c->client, c->opened);
  up.join();
  if (c->reset.load()) {
    plat::ResetSocket(c->client);
    plat::ResetSocket(c->server);
  } else {
    plat::CloseSocket(c->client);
    plat::CloseSocket(c->server);
  }
  c->done = true;
}

}  // namespace pw::test
