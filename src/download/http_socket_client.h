// The updater's own minimal HTTP/1.1 client: one TCP connection at a time, one GET
// request built from fixed header lines, the response header read byte by byte up to
// the blank line, and the body handed out in chunks.  Every call blocks on the calling
// thread and nothing here retries.  A failure comes back as a Status whose message is
// the text the host is shown ("Run connect(10.0.0.1) Error!"); reporting it is the
// caller's business.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "support/status.h"

namespace pw {

// How long one receive may wait before the transfer counts as stalled, in milliseconds.
// The response header as a whole must also arrive within this time.
inline constexpr uint32_t kReceiveTimeoutMs = 30000;

class HttpSocketClient {
 public:
  // Size of the request and response header buffers; a request, with its terminating
  // NUL, and a response header must each fit in it.
  static constexpr int kBufferSize = 1024;

  // Starts the socket library (WinSock 2.0).  The object is constructed whether or not
  // that works; StartupStatus tells, and CreateSocket fails without it.
  HttpSocketClient();
  // Closes the connection, then releases the socket library.
  virtual ~HttpSocketClient();
  HttpSocketClient(const HttpSocketClient&) = delete;
  HttpSocketClient& operator=(const HttpSocketClient&) = delete;

  // Whether the socket library started: ok, or "Can't Load Socket Lib." / "Can't find
  // Socket 2.0." (kNetwork).
  const Status& StartupStatus() const { return startup_; }

  // Creates the TCP socket of the next connection.  Does nothing while connected
  // (kInvalidArgument, empty reason: nothing to report); "Run socket() Error!" (kNetwork)
  // when no socket can be made.
  Status CreateSocket();

  // Resolves the host and connects the socket made by CreateSocket to it on the given
  // port (80 for the update server unless its URL names another).  An open connection
  // is closed first.  Fails with "Run gethostbyname(%s) Error!" or "Run connect(%s)
  // Error!" (dotted address), kNetwork; a null host fails with an empty reason.  The
  // receive and send time-outs of the socket are set before connecting.
  Status Connect(const char* host, int port);

  // Writes the GET request for `path` on `host` into the request buffer (see Request and
  // RequestLength).  Cookie and referer may be null; a Range line is added when
  // rangeStart > 0.  A request that would not fit the buffer is refused with "HTTP
  // request too long (%d bytes)." (kInvalidArgument) and the buffer stays empty.
  Status BuildRequest(const char* host, const char* path, const char* cookie,
                      const char* referer, int rangeStart, int rangeEnd);

  // Sends `data` (null: the request buffer; length 0: its string length) and reads the
  // response header.  Fails (with an empty reason) when not connected or when there is
  // nothing to send, with "Run send() Error!" (kNetwork) when the send fails, and with
  // "HTTP response header longer than 1024 bytes." (kProtocol) when the header does not
  // fit.  Any other header that did not arrive whole (closed, stalled) is not a failure
  // of the send: GetStatusCode then answers -1.
  Status SendRequest(const char* data, int length);

  // The response header buffer (NUL-terminated) and its length through *length; reads
  // the header first if it has not been read for the current request.  The read stops
  // at the blank line, when the peer closes, on an error, when kReceiveTimeoutMs (or the
  // shortened header time-out) has passed since it began, or at kBufferSize bytes; a
  // header that did not end with its blank line within those bounds counts as not
  // received.
  const char* ReadResponseHeader(int* length);

  // Sets the send (forSend) or receive time-out of the socket in milliseconds; "Run
  // setsockopt() Error!" (kNetwork) on failure.
  Status SetTimeout(uint32_t milliseconds, bool forSend);

  // Finds the header line whose field name is `name` (ASCII case ignored, at the start of
  // a line after the status line) and copies its value, with the white space around it
  // removed, NUL-terminated into `value`, cut to valueSize - 1 bytes.  Returns the full
  // length of the value (a result >= valueSize means it was cut), or -1 when no complete
  // header was received or the field is absent (the output is then left untouched).
  int GetHeaderField(const char* name, char* value, int valueSize) const;

  // The status code of the response (the three digits after "HTTP/x.y ", 100 to 599), or
  // -1 when no complete header was received or the status line is malformed.
  int GetStatusCode() const;

  // One receive of at most `length` bytes of the body.  Returns the byte count (> 0), or
  // 0 when the peer closed / -1 on an error or an expired receive time-out, in which two
  // cases the connection is closed first.  Returns 0 when not connected or given no room.
  int Receive(char* buffer, int length);

  // Closes the socket and clears the connection state.  "Run closesocket() Error!"
  // (kNetwork) when the system refuses, leaving the state as it was.
  Status Close();

  // Bounds the response header read (default kReceiveTimeoutMs).  Used by the download
  // code to keep the header and body bounds equal, and by tests to shorten them.
  void SetHeaderTimeout(uint32_t milliseconds) { header_timeout_ms_ = milliseconds; }

  bool IsConnected() const { return connected_; }
  int Port() const { return port_; }
  const char* ServerAddress() const { return server_addr_; }
  // The request built by the last BuildRequest ("" after a refused one) and its length.
  const char* Request() const { return request_; }
  int RequestLength() const { return request_length_; }

 private:
  // Reads the response header; true unless it overflowed the buffer.
  bool ReadHeader();

  char request_[kBufferSize];
  int request_length_ = 0;
  char header_[kBufferSize + 1];  // room for the NUL after a full buffer
  int port_ = 80;
  char server_addr_[256];
  bool connected_ = false;
  plat::SocketHandle socket_ = plat::kNoSocket;
  bool header_received_ = false;
  bool header_complete_ = false;  // the header ended with its blank line
  int header_length_ = -1;
  uint32_t header_timeout_ms_ = kReceiveTimeoutMs;
  bool started_ = false;  // the socket library was started and must be released
  Status startup_;
};

}  // namespace pw
