// The updater's own minimal HTTP/1.1 client: one TCP connection at a time, one GET
// request built from fixed header lines, the response header read byte by byte up to
// the blank line, and the body handed out in chunks.  Every call blocks on the calling
// thread; every failure is reported to the host as code 301, detail 301 (through
// g_pCallback, dropped while no callback is registered) and nothing here retries.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace pw {

// How long one receive may wait before the transfer counts as stalled, in milliseconds.
// The response header as a whole must also arrive within this time.
inline constexpr uint32_t kReceiveTimeoutMs = 30000;

class HttpSocketClient {
 public:
  // Size of the request and response header buffers; a request, with its terminating
  // NUL, and a response header must each fit in it.
  static constexpr int kBufferSize = 1024;

  // Starts the socket library (WinSock 2.0).  A failed start-up is reported ("Can't Load
  // Socket Lib.", "Can't find Socket 2.0.") and the object is constructed all the same;
  // it then fails later, at CreateSocket.
  HttpSocketClient();
  // Closes the connection, then releases the socket library.
  virtual ~HttpSocketClient();
  HttpSocketClient(const HttpSocketClient&) = delete;
  HttpSocketClient& operator=(const HttpSocketClient&) = delete;

  // Creates the TCP socket of the next connection.  Returns 0 without doing anything
  // while connected; reports "Run socket() Error!" and returns 0 when no socket can be
  // made; 1 otherwise.
  int CreateSocket();

  // Resolves the host and connects the socket made by CreateSocket to it on the given
  // port (80 for the update server unless its URL names another).  A null host returns
  // 0.  An open connection is closed first.  Reports "Run gethostbyname(%s) Error!" or
  // "Run connect(%s) Error!" (dotted address) and returns 0 on failure; 1 when connected.
  // The receive and send time-outs of the socket are set before connecting.
  int Connect(const char* host, int port);

  // Writes the GET request for `path` on `host` into the request buffer and returns the
  // buffer; its length (without the NUL) goes to *length when that is not null.  Cookie
  // and referer may be null; a Range line is added when rangeStart > 0.  A request that
  // would not fit the buffer is refused: "HTTP request too long (%d bytes)." is reported,
  // the buffer stays empty, *length is 0, and the result is null.
  char* BuildRequest(const char* host, const char* path, int* length, const char* cookie,
                     const char* referer, int rangeStart, int rangeEnd);

  // Sends `data` (null: the request buffer; length 0: its string length) in one send call
  // and reads the response header.  Returns 0 when not connected, when there is nothing
  // to send, or after reporting "Run send() Error!"; 1 when the request went out (the
  // header may still be missing: GetStatusCode then answers -1).
  int SendRequest(const char* data, int length);

  // The response header buffer (NUL-terminated) and its length through *length; reads
  // the header first if it has not been read for the current request.  The read stops
  // at the blank line, when the peer closes, on an error, when kReceiveTimeoutMs (or the
  // shortened header time-out) has passed since it began, or at kBufferSize bytes
  // (reported as "HTTP response header longer than 1024 bytes."); a header that did not
  // end with its blank line within those bounds counts as not received.
  const char* ReadResponseHeader(int* length);

  // Sets the send (forSend != 0) or receive time-out of the socket in milliseconds.
  // Reports "Run setsockopt() Error!" and returns 0 on failure.
  int SetTimeout(uint32_t milliseconds, int forSend);

  // Finds the header line whose field name is `name` (ASCII case ignored, at the start of
  // a line after the status line) and copies its value, with the white space around it
  // removed, NUL-terminated into `value`, cut to valueSize - 1 bytes.  Returns the full
  // length of the value (a result >= valueSize means it was cut), or -1 when no complete
  // header was received or the field is absent (the output is then left untouched).
  int GetHeaderField(const char* name, char* value, int valueSize) const;

  // The status code of the response (the three digits after "HTTP/x.y "), or -1 when no
  // complete header was received or the status line is malformed.
  int GetStatusCode() const;

  // One receive of at most `length` bytes of the body.  Returns the byte count (> 0), or
  // 0 when the peer closed / -1 on an error or an expired receive time-out, in which two
  // cases the connection is closed first.  Returns 0 when not connected or given no room.
  int Receive(char* buffer, int length);

  // Closes the socket.  Reports "Run closesocket() Error!" and returns 0 (leaving the
  // state as it was) when that fails; otherwise clears the connection state, returns 1.
  int Close();

  // Bounds the response header read (default kReceiveTimeoutMs).  Used by the download
  // code to keep the header and body bounds equal, and by tests to shorten them.
  void SetHeaderTimeout(uint32_t milliseconds) { header_timeout_ms_ = milliseconds; }

  bool IsConnected() const { return connected_ != 0; }
  int Port() const { return port_; }
  const char* ServerAddress() const { return server_addr_; }
  const char* Request() const { return request_; }

 private:
  void ReadHeader();

  char request_[kBufferSize];
  char header_[kBufferSize + 1];  // room for the NUL after a full buffer
  int port_ = 80;
  char server_addr_[256];
  int connected_ = 0;
  plat::SocketHandle socket_ = plat::kNoSocket;
  int header_received_ = 0;
  int header_complete_ = 0;  // the header ended with its blank line
  int header_length_ = -1;
  uint32_t header_timeout_ms_ = kReceiveTimeoutMs;
  bool started_ = false;  // the socket library was started and must be released
};

}  // namespace pw
