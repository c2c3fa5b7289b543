// The HTTP response rules of the socket client, as pure functions over bytes: where a
// response header ends, its status and fields, the values the downloader reads from it
// (Content-Length, Transfer-Encoding, Content-Range, Retry-After and the HTTP dates it
// may carry), and the chunked framing of a body.  Nothing here touches a socket or a
// file, so every rule can be tested, and fuzzed, on bytes alone:
//
//   HeaderEnd end = FindHeaderEnd(data, size);
//   ResponseHead head;
//   if (end.state == HeaderEnd::kComplete && head.Parse({data, end.length})) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pw {

// The largest response header accepted, status line and the blank line included.
inline constexpr size_t kMaxResponseHeaderBytes = 64 * 1024;

// How far the bytes received so far hold a response header.
struct HeaderEnd {
  enum State {
    kIncomplete,  // no blank line yet, still within the bound: read more
    kComplete,    // the header is the first `length` bytes (blank line included)
    kNotHttp,     // the bytes do not begin with "HTTP/": no header will come
    kTooLong,     // kMaxResponseHeaderBytes bytes without the blank line
  };
  State state = kIncomplete;
  size_t length = 0;
};

// Looks for the end of a response header at the start of `data`: the first empty line
// (CR LF CR LF, or LF LF as some servers end their lines with LF alone) within
// kMaxResponseHeaderBytes.  Bytes after it are the body's.
HeaderEnd FindHeaderEnd(const char* data, size_t size);

// A parsed response header: the status line and the field lines.
class ResponseHead {
 public:
  // Parses a complete header as FindHeaderEnd delimits it.  False when it does not
  // start with "HTTP/" (the object is then empty).  The status is taken from a status
  // line "HTTP/<version> <3 digits>" followed by a space or the line end, when the
  // digits are 100 to 599; any other status line leaves status() at -1 ("000" is no
  // status, least of all success).  Field lines are "name: value" with a non-empty name
  // without blanks; other lines are left out, and a line starting with a blank
  // continues the value of the field before it.
  bool Parse(std::string_view header);

  // The status code, or -1 before a successful Parse.
  int status() const { return status_; }
  // Whether the server lets the connection serve another request after this response:
  // HTTP/1.1 and later unless a Connection field names "close", HTTP/1.0 only when one
  // names "keep-alive" (tokens and ASCII case as the fields give them).  False before a
  // successful Parse.  Whether the body's end can be found without a close is the
  // reader's question, not this one.
  bool KeepsAlive() const { return keep_alive_; }
  // The value of the first field of that name (ASCII case ignored), white space around
  // it removed; null when absent.
  const std::string* Find(std::string_view name) const;
  // How many fields of that name there are.
  int Count(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  int status_ = -1;
  bool keep_alive_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A Content-Length value: decimal digits only, at most 18 of them.
bool ParseContentLength(std::string_view text, int64_t* out);

// True when the Transfer-Encoding value names chunked as its last coding.
bool IsChunkedCoding(std::string_view te);

// A Content-Range value of a 206 answer ("bytes 100-199/1000", the complete length may be
// "*"), or of a 416 answer ("bytes */1000": first and last are then -1).
struct ContentRange {
  int64_t first = -1;
  int64_t last = -1;
  int64_t complete = -1;  // -1: unknown ("*")
};
bool ParseContentRange(std::string_view text, ContentRange* out);

// Seconds since 1970 (UTC) of an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", and the
// two obsolete forms "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
bool ParseHttpDate(std::string_view text, int64_t* seconds);

// The delay a Retry-After value asks for, in milliseconds: a number of seconds, or an
// HTTP date taken relative to `nowSeconds` (the server's Date when it sent one, else the
// local clock); a date in the past asks for no delay.  False when the value is neither.
bool ParseRetryAfter(std::string_view text, int64_t nowSeconds, int64_t* delayMs);

// Decodes a chunked body as it arrives, in pieces of any size.  Data bytes go to the
// sink; sizes, extensions, the CR LF after each chunk and the trailer are consumed.
class ChunkDecoder {
 public:
  enum class Result { kMore, kDone, kBad };

  // Consumes bytes of `p` until the body ends or all `n` are used; calls sink(data, len)
  // for every run of body bytes, and stops with kBad when the sink returns false.
  // *consumed (when given) receives the bytes taken: after kDone the rest belongs to
  // whatever follows the body on the connection.
  template <typename Sink>
  Result Feed(const char* p, int n, Sink&& sink, int* consumed = nullptr) {
    int i = 0;
    Result r = Result::kMore;
    while (i < n && state_ != State::kDone) {
      if (state_ == State::kData) {
        int take = static_cast<int>(remaining_ < static_cast<uint64_t>(n - i) ? remaining_ : n - i);
        if (!sink(p + i, take)) {
          r = Result::kBad;
          break;
        }
        i += take;
        remaining_ -= static_cast<uint64_t>(take);
        if (remaining_ == 0) state_ = State::kDataEnd;
        continue;
      }
      if (!Step(p[i++])) {
        r = Result::kBad;
        break;
      }
    }
    if (consumed) *consumed = i;
    if (r == Result::kBad) return r;
    return state_ == State::kDone ? Result::kDone : Result::kMore;
  }

  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxTrailer = 64 * 1024;

  // One byte of a size line, the line end after data, or the trailer; false when the
  // framing is broken.
  bool Step(char c);
  bool ParseSize(const std::string& line);

  State state_ = State::kSize;
  uint64_t remaining_ = 0;
  size_t trailerBytes_ = 0;
  std::string line_;
};

}  // namespace pw
