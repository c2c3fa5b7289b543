// The updater's own minimal HTTP/1.1 client: one TCP connection at a time, one GET
// request built from fixed header lines, the response header read in blocks up to its
// blank line (at most kMaxResponseHeaderBytes), and the body handed out in pieces.
// Every call blocks on the calling thread and nothing here retries.  A failure comes
// back as a Status whose message is the text the host is shown ("Run connect(10.0.0.1)
// Error!"); reporting it is the caller's business.
//
// Bytes that arrive together with the header belong to the body: the client keeps them
// and Receive hands them out before it reads the socket again.  A caller that stops at
// the end of a body whose length it knew has therefore consumed exactly that response,
// and whatever follows on the connection is still there for the next one.
//
// A connection may serve several requests in turn (HTTP/1.1 persistent connections):
// the reader of a body tells EndResponse whether the body ended where its framing said,
// the connection then stays open when the response allows it, and Exchange sends the
// next request to the same server over it.  The connection lives until Close, a Connect,
// a response that does not allow reuse, or the destructor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/http_response.h"
#include "platform/platform.h"
#include "support/status.h"

namespace pw {

// How long one receive may wait before the transfer counts as stalled, in milliseconds.
// The response header as a whole must also arrive within this time.
inline constexpr uint32_t kReceiveTimeoutMs = 30000;

// What a GET request asks for.
struct HttpRequest {
  const char* host = "";       // the server: a name or an address (IPv6 without brackets)
  int port = 80;               // named in the Host field unless it is 80
  const char* path = "/";      // the request target, escaped
  const char* cookie = nullptr;
  const char* referer = nullptr;
  int64_t rangeStart = 0;      // > 0: only the bytes from here on
  int64_t rangeEnd = 0;        // > rangeStart: up to and including this byte
  const char* ifRange = nullptr;  // with a range: the validator the bytes held must match
};

class HttpSocketClient {
 public:
  // A request, with its terminating NUL, must fit in this many bytes.
  static constexpr int kMaxRequestBytes = 1024;

  // Starts the socket library (WinSock 2.0).  The object is constructed whether or not
  // that works; StartupStatus tells, and Connect fails without it.
  HttpSocketClient();
  // Closes the connection, then releases the socket library.
  virtual ~HttpSocketClient();
  HttpSocketClient(const HttpSocketClient&) = delete;
  HttpSocketClient& operator=(const HttpSocketClient&) = delete;

  // Whether the socket library started: ok, or "Can't Load Socket Lib." / "Can't find
  // Socket 2.0." (kNetwork).
  const Status& StartupStatus() const { return startup_; }

  // Resolves the host (getaddrinfo: IPv4 and IPv6) and connects to the first of its
  // addresses that answers on `port`, trying each in the system's order with a socket
  // of its family.  An open connection is closed first.  Fails, kNetwork, with "Run
  // gethostbyname(%s) Error!" when the host has no address, "Run socket() Error!" when
  // no socket can be made, or "Run connect(%s) Error!" naming the addresses tried
  // ("10.0.0.1", "::1, 127.0.0.1"); a null host fails with an empty reason.  The receive
  // and send time-outs of each socket are set before connecting.
  Status Connect(const char* host, int port);
  // Connects to the first of `addresses` (each with its own port) that answers, in the
  // order given, as Connect does after resolving; an open connection is closed first.
  // Fails as Connect does ("Run socket() Error!", "Run connect(%s) Error!").
  Status ConnectAny(const std::vector<plat::SocketAddress>& addresses);

  // Writes the GET request into the request buffer (see Request and RequestLength).
  // The lines, each ended by CR LF: "GET <path> HTTP/1.1", "Host:<host>" (":<port>"
  // added unless the port is 80, an IPv6 address in brackets), "Referer:<referer>" when
  // given, "Accept:*/*", the fixed User-Agent, "Connection:Keep-Alive", "Set
  // Cookie:0<cookie>" when given, "Range: bytes=<start>-[<end>]" when rangeStart > 0 (the
  // end only when above the start), then "If-Range: <validator>" when given, and an
  // empty line.  A request that would not fit kMaxRequestBytes is refused with "HTTP
  // request too long (%d bytes)." (kInvalidArgument) and the buffer stays empty.
  Status BuildRequest(const HttpRequest& request);

  // Sends `data` (null: the request buffer; length 0: its string length) and reads the
  // response header.  Fails (with an empty reason) when not connected or when there is
  // nothing to send, with "Run send() Error!" (kNetwork) when the send fails, and with
  // "HTTP response header longer than 65536 bytes." (kProtocol) when no blank line came
  // within kMaxResponseHeaderBytes.  Any other header that did not arrive whole (closed,
  // stalled, not HTTP) is not a failure of the send: GetStatusCode then answers -1.
  Status SendRequest(const char* data, int length);

  // The response header (NUL-terminated) and its length through *length; reads the
  // header first if it has not been read for the current request.  The read stops at the
  // blank line, when the peer closes, on an error, when kReceiveTimeoutMs (or the
  // shortened header time-out) has passed since it began, when the bytes are not an HTTP
  // response, or at kMaxResponseHeaderBytes; a header that did not end with its blank
  // line within those bounds counts as not received, and the text is then every byte
  // that came.
  const char* ReadResponseHeader(int* length);

  // Sends the built request to host:port and reads the response header, like Connect
  // and SendRequest, but over the connection an earlier response to that same host and
  // port left open (see EndResponse) when there is one.  A kept connection the server
  // has closed meanwhile -- found closed (or holding bytes nobody asked for) before the
  // send, or closed or reset before the first byte of the answer -- is replaced by a new
  // connection once and the request sent again; that is no failure.  A kept connection
  // that simply stays silent is not tried again: the header read times out as on a new
  // one.  Failures as Connect and SendRequest.
  Status Exchange(const char* host, int port);
  // Whether the last Exchange went over a connection kept from an earlier response
  // (false after it had to open a new one).
  bool Reused() const { return reused_; }

  // Ends the current response.  The connection stays open for the next Exchange when
  // `bodyComplete` (the body was read up to the end its Content-Length or its chunked
  // framing gave, never to a close), no byte past that end has arrived, and the response
  // lets the connection serve another request (ResponseHead::KeepsAlive); otherwise it
  // is closed.  Returns whether it stays open.
  bool EndResponse(bool bodyComplete);
  // Hands back the bytes a body reader took past the end of its body (at most those the
  // last Receive gave); they are the next response's, or, when nothing was asked for,
  // a reason not to keep the connection.
  void Unreceive(const char* data, int length);
  // Whether a connection is open and waiting for the next request (EndResponse kept it).
  bool HasIdleConnection() const { return connected_ && idle_; }

  // Sets the send (forSend) or receive time-out of the socket in milliseconds; "Run
  // setsockopt() Error!" (kNetwork) on failure.
  Status SetTimeout(uint32_t milliseconds, bool forSend);

  // Finds the field line whose name is `name` (ASCII case ignored) and copies its value,
  // with the white space around it removed, NUL-terminated into `value`, cut to
  // valueSize - 1 bytes.  Returns the full length of the value (a result >= valueSize
  // means it was cut), or -1 when no complete header was received or the field is absent
  // (the output is then left untouched).
  int GetHeaderField(const char* name, char* value, int valueSize) const;
  // The same value whole; null when there is none.
  const std::string* HeaderField(const char* name) const;
  // How many field lines of that name the header has (0 without a complete header).
  int HeaderFieldCount(const char* name) const;

  // The status code of the response (the three digits after "HTTP/x.y ", 100 to 599), or
  // -1 when no complete header was received or the status line is malformed.
  int GetStatusCode() const;

  // One receive of at most `length` bytes of the body: bytes that arrived with the header
  // first, then one read of the socket.  Returns the byte count (> 0), or 0 when the peer
  // closed / -1 on an error or an expired receive time-out, in which two cases the
  // connection is closed first.  Returns 0 when not connected or given no room.
  int Receive(char* buffer, int length);

  // Closes the socket and clears the connection state.  "Run closesocket() Error!"
  // (kNetwork) when the system refuses, leaving the state as it was.
  Status Close();

  // Bounds the response header read and each connection attempt (default
  // kReceiveTimeoutMs).  Used by the download code to keep the header and body bounds
  // equal, and by tests to shorten them.
  void SetHeaderTimeout(uint32_t milliseconds) { header_timeout_ms_ = milliseconds; }

  bool IsConnected() const { return connected_; }
  // The port of the last Connect.
  int Port() const { return port_; }
  // The numeric address the last Connect reached or tried last ("" before any).
  const char* ServerAddress() const { return server_addr_.c_str(); }
  // The request built by the last BuildRequest ("" after a refused one) and its length.
  const char* Request() const { return request_.c_str(); }
  int RequestLength() const { return static_cast<int>(request_.size()); }

 private:
  // Reads the response header; true unless it grew past kMaxResponseHeaderBytes.
  // Sets answer_never_began_ when no byte came because the peer closed or reset the
  // connection (not because the time-out ran out).
  bool ReadHeader();

  std::string request_;
  std::string header_;      // the response header, or all bytes of one that never ended
  std::string pending_;     // body bytes that arrived with the header
  size_t pending_pos_ = 0;  // how many of them Receive has handed out
  ResponseHead head_;
  int port_ = 80;
  std::string host_;        // the host of the last Connect, as given
  std::string server_addr_;
  bool connected_ = false;
  bool idle_ = false;       // the open connection waits for its next request
  bool reused_ = false;     // the last Exchange used a kept connection
  bool answer_never_began_ = false;
  plat::SocketHandle socket_ = plat::kNoSocket;
  bool header_received_ = false;
  bool header_complete_ = false;  // the header ended with its blank line
  uint32_t header_timeout_ms_ = kReceiveTimeoutMs;
  bool started_ = false;  // the socket library was started and must be released
  Status startup_;
};

}  // namespace pw
