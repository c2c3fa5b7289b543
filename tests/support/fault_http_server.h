// A small HTTP/1.1 server for tests, inside the test process: it listens on 127.0.0.1 (or
// ::1) on a free port, answers every request from a table of scripted responses (one per
// target, or a sequence the target's requests take in turn), and can misbehave on
// purpose (no Content-Length, chunked bodies, lowercase field names, early close, resets,
// stalls, oversized headers, redirects, failures before success).  It can serve byte
// ranges with If-Range as real servers do.  A connection serves request after request
// (HTTP/1.1 persistent connections) unless a response says what to do with it after the
// answer, or EndIdleConnections ends the open ones.  It records the raw bytes of every request
// and how many body bytes each answer sent.  It is bounded: at most kMaxConnections connections and a lifetime, after
// which it stops by itself; the destructor stops it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace pw::test {

// One scripted response.
struct FaultResponse {
  enum class Framing { kContentLength, kNone, kChunked };

  int status = 200;
  std::string reason = "OK";
  std::string body;
  Framing framing = Framing::kContentLength;
  // Content-Length sent instead of the body's real size (-1: the real size).
  int64_t announcedLength = -1;
  // Field names in lowercase ("content-length: 5").
  bool lowercaseNames = false;
  // Extra header lines, in order ("Location", "http://...").
  std::vector<std::pair<std::string, std::string>> headers;
  // Bytes of padding in one extra header line (to make the header long).
  size_t headerPadding = 0;
  // The header is sent as exactly this text when not empty (nothing is added).
  std::string rawHeader;
  // Body bytes per chunk in the chunked framing.
  size_t chunkSize = 1000;
  // The header is sent in two pieces, split at this byte, with a pause between them.
  size_t headerSplitAt = std::string::npos;
  uint32_t headerSplitPauseMs = 50;
  // The header is sent one byte at a time with this pause after each byte (0: at once).
  uint32_t headerByteDelayMs = 0;
  // The encoded body is sent one byte at a time with this pause after each byte.
  uint32_t bodyByteDelayMs = 0;
  // After this many bytes of the encoded body the connection is closed (npos: never);
  // with resetOnClose the close is a reset (RST), as a crashed peer or a middlebox gives.
  size_t closeAfter = std::string::npos;
  bool resetOnClose = false;
  // Honour "Range: bytes=N-" as a server with byte ranges does: 206 with the bytes from N
  // and a Content-Range field, 416 ("bytes */<size>", no body) when N is past the end,
  // and the whole body (200) when an If-Range names neither the response's ETag nor its
  // Last-Modified (fields given in `headers`).  closeAfter and stalls count the bytes
  // actually sent.
  bool ranges = false;
  // After this many bytes of the encoded body (npos: never; 0 with stallBeforeHeader:
  // before the header) the server sends nothing for stallMs, then closes.
  size_t stallAfter = std::string::npos;
  bool stallBeforeHeader = false;
  uint32_t stallMs = 0;
  // What happens to the connection once the whole answer has gone out.
  enum class After {
    kKeepOpen,            // it waits for the next request
    kCloseAnnounced,      // "Connection: close" in the header, then an orderly close
    kClose,               // an orderly close nothing announced
    kCloseOnNextRequest,  // the next request on it is read, then the connection is
    kResetOnNextRequest,  //   closed (or reset) without an answer: an idle time-out
                          //   that ran out just as the request came
  };
  After after = After::kKeepOpen;

  // Helpers for the common cases.
  static FaultResponse Ok(std::string body);
  static FaultResponse Status(int status, std::string reason, std::string body = "");
  static FaultResponse Redirect(int status, const std::string& location);
};

class FaultHttpServer {
 public:
  static constexpr int kMaxConnections = 256;

  // Starts listening at once, on ::1 when `ipv6`; the server stops by itself after
  // lifetimeMs.
  explicit FaultHttpServer(uint32_t lifetimeMs = 120000, bool ipv6 = false);
  ~FaultHttpServer();
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;

  // False when the listening socket could not be made.
  bool ok() const { return listener_ != plat::kNoSocket; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/" or "http://[::1]:<port>/"
  std::string BaseUrl() const;

  // The response for a request target (the path exactly as sent, e.g. "/a%20b.dat").
  // Unknown targets get a 404.
  void Route(const std::string& target, FaultResponse response);
  // Responses the target's requests get in turn; the last one answers every later
  // request (503, 503, 200: two failures, then success).
  void RouteSequence(const std::string& target, std::vector<FaultResponse> responses);

  // Raw request headers received so far, in order, and their targets.
  std::vector<std::string> Requests() const;
  std::vector<std::string> Targets() const;
  // Body bytes sent in answer to each request, in order (what a resumed transfer costs).
  std::vector<size_t> BodyBytesSent() const;
  int ConnectionCount() const { return connections_.load(); }

  // Ends every connection open now, idle or not, with a reset (RST) or an orderly close,
  // and returns once they are ended (false when that took more than five seconds).
  // Later connections are served as usual.
  bool EndIdleConnections(bool reset);

  // Stops accepting, ends every connection and joins the threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(plat::SocketHandle s);
  // Sends one response; false when the connection must end (closed, reset, stalled).
  // *bodySent receives the body bytes sent.
  bool SendResponse(plat::SocketHandle s, const FaultResponse& r, size_t* bodySent, bool* reset);
  // Records a request that gets no answer.
  void RecordUnanswered(const std::string& request, const std::string& target);
  bool SendAll(plat::SocketHandle s, const std::string& data);
  bool Pause(uint32_t ms);  // false when stopping
  bool Expired() const;

  plat::SocketHandle listener_ = plat::kNoSocket;
  uint16_t port_ = 0;
  uint32_t start_ = 0;
  uint32_t lifetime_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};          // connections being served
  std::atomic<uint32_t> endGeneration_{0};  // EndIdleConnections calls so far
  std::atomic<bool> endByReset_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::vector<FaultResponse>> routes_;
  std::map<std::string, size_t> served_;  // requests answered per target
  std::vector<size_t> bodyBytes_;
  std::vector<std::string> requests_;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  bool socketsStarted_ = false;
  bool ipv6_ = false;
};

}  // namespace pw::test
