// A real HTTP server for tests: nginx serving one directory on a free loopback port,
// started in the foreground of a child process with a generated configuration (its pid
// file, logs and temporary directories all in a scratch directory), and stopped when the
// object goes.  POSIX only (the Windows programs under test run
// under Wine and reach the same loopback server).
#pragma once

#include <chrono>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "tests/support/process.h"

namespace pw::test {

class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  NginxServer() = default;
  ~NginxServer() { Stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Serves `root` (an existing directory) with state files in `stateDir` (created by the
  // caller, removed by the caller).  Tries a few free ports; false with the reason in
  // *error when nginx is missing or does not come up within a few seconds.
  // `rateLimit` (bytes per second, 0 for none) slows every response down, for tests that
  // need a transfer to last.
  bool Start(const std::string& root, const std::string& stateDir, std::string* error, uint32_t rateLimit = 0) {
    if (!plat::Exists(kBinary)) {
      *error = std::string(kBinary) + " is not installed";
      return false;
    }
    stateDir_ = stateDir;
    for (int attempt = 0; attempt < 5; ++attempt) {
      uint16_t port = FreePort();
      if (!port) continue;
      WriteConfig(root, port, rateLimit);
      if (!process_.Start({kBinary, "-p", stateDir_ + "/", "-e", stateDir_ + "/error.log", "-c",
                           stateDir_ + "/nginx.conf"},
                          stateDir_ + "/nginx.out")) {
        continue;
      }
      if (WaitUntilListening(port)) {
        port_ = port;
        return true;
      }
      process_.Stop();
    }
    *error = "nginx did not start: " + Slurp(stateDir_ + "/error.log") + Slurp(stateDir_ + "/nginx.out");
    return false;
  }

  void Stop() {
    process_.Stop();
    port_ = 0;
  }

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // What nginx logged about the requests so far (combined format, one line per request).
  std::string AccessLog() const { return Slurp(stateDir_ + "/access.log"); }

 private:
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static uint16_t FreePort() {
    int version = 0;
    plat::SocketStartup(&version);
    uint16_t port = 0;
    plat::SocketHandle s = plat::TcpListenLoopback(0, &port);
    if (s == plat::kNoSocket) return 0;
    plat::CloseSocket(s);
    return port;
  }

  static bool WaitUntilListening(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
      plat::SocketHandle s = plat::TcpSocket();
      bool ok = s != plat::kNoSocket && plat::Connect(s, htonl_loopback(), port);
      if (s != plat::kNoSocket) plat::CloseSocket(s);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // 127.0.0.1 in network byte order.
  static uint32_t htonl_loopback() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
  }

  void WriteConfig(const std::string& root, uint16_t port, uint32_t rateLimit) const {
    const std::string& d = stateDir_;
    std::ofstream conf(d + "/nginx.conf", std::ios::binary | std::ios::trunc);
    conf << "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid " << d << "/nginx.pid;\n"
            "error_log " << d << "/error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  access_log " << d << "/access.log;\n"
            "  client_body_temp_path " << d << "/client_body;\n"
            "  proxy_temp_path " << d << "/proxy;\n"
            "  fastcgi_temp_path " << d << "/fastcgi;\n"
            "  uwsgi_temp_path " << d << "/uwsgi;\n"
            "  scgi_temp_path " << d << "/scgi;\n"
            "  default_type application/octet-stream;\n"
            "  server {\n"
            "    listen 127.0.0.1:" << port << ";\n"
            "    root " << root << ";\n"
            "    limit_rate " << rateLimit << ";\n"
            "    location / { }\n"
            "  }\n"
            "}\n";
  }

  BackgroundProcess process_;
  std::string stateDir_;
  uint16_t port_ = 0;
};

}  // namespace pw::test
