// A TCP proxy on loopback that makes a fast local server look like one across a real
// link: every byte is held back by half the round trip in each direction, each
// direction of each connection is limited to a bandwidth, and a new connection pays one
// round trip before its first byte goes out, as a TCP handshake would.  For benchmarks
// (bench/link_bench.cc) that compare clients over the same link; it counts the
// connections each client opens.
//
//   ShapingProxy proxy(nginx.port(), 40, 50'000'000);   // 40 ms, 50 Mbit/s
//   fetch from proxy.BaseUrl() ...; proxy.ConnectionCount()
//
// Every connection is served by two threads of its own (one per direction); an end of
// either side (close or reset) is passed on once the bytes before it are delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace pw::test {

class ShapingProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and forwards every connection to
  // 127.0.0.1:upstreamPort.  bitsPerSecond 0: no bandwidth limit.
  ShapingProxy(uint16_t upstreamPort, uint32_t roundTripMs, uint64_t bitsPerSecond);
  // Stops (see Stop).
  ~ShapingProxy();
  ShapingProxy(const ShapingProxy&) = delete;
  ShapingProxy& operator=(const ShapingProxy&) = delete;

  // False when the listening socket could not be made.
  bool ok() const { return listener_ != plat::kNoSocket; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string BaseUrl() const;
  // Connections accepted so far.
  int ConnectionCount() const { return connections_.load(); }

  // Stops accepting, ends every connection and joins the threads.
  void Stop();

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(Connection* c);
  // Joins the threads of connections that have ended.
  void Reap(bool all);

  plat::SocketHandle listener_ = plat::kNoSocket;
  uint16_t port_ = 0;
  uint16_t upstream_ = 0;
  uint32_t oneWayUs_ = 0;
  uint64_t bitsPerSecond_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> live_;
  std::thread acceptor_;
  bool socketsStarted_ = false;
};

}  // namespace pw::test
