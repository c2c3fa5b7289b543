// The response header rules and the chunked decoder on arbitrary bytes.  A header that
// FindHeaderEnd delimits lies within the input and the bound; one that parses has no
// status (-1) or one from 100 to 599, and field names without blanks, each found again
// by name.  The
// field value parsers keep their ranges.  A chunked body decodes to the same bytes and
// the same end whether it arrives whole or in pieces of the sizes the input chooses.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/http_response.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using pw::ChunkDecoder;

// Decodes `body` fed in pieces of `piece` bytes (all at once when 0): the decoded bytes,
// the last result and the bytes taken.
struct Decoded {
  std::string bytes;
  ChunkDecoder::Result result = ChunkDecoder::Result::kMore;
  size_t consumed = 0;
};
Decoded Decode(std::string_view body, size_t piece) {
  Decoded d;
  ChunkDecoder decoder;
  size_t at = 0;
  while (at < body.size()) {
    const size_t n = piece == 0 ? body.size() - at : std::min(piece, body.size() - at);
    int used = 0;
    d.result = decoder.Feed(body.data() + at, static_cast<int>(n),
                            [&](const char* p, int len) {
                              d.bytes.append(p, static_cast<size_t>(len));
                              return true;
                            },
                            &used);
    FUZZ_CHECK(used >= 0 && static_cast<size_t>(used) <= n, std::to_string(used));
    at += static_cast<size_t>(used);
    if (d.result != ChunkDecoder::Result::kMore) break;
  }
  d.consumed = at;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  if (size == 0) return 0;
  const size_t piece = data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const HeaderEnd end = FindHeaderEnd(input.data(), input.size());
  if (end.state == HeaderEnd::kComplete) {
    FUZZ_CHECK(end.length <= input.size() && end.length <= kMaxResponseHeaderBytes, std::to_string(end.length));
    ResponseHead head;
    if (head.Parse(input.substr(0, end.length))) {
      FUZZ_CHECK(head.status() == -1 || (head.status() >= 100 && head.status() <= 599),
                 std::to_string(head.status()));
      for (const auto& [name, value] : head.fields()) {
        FUZZ_CHECK(!name.empty() && name.find_first_of(" \t") == std::string::npos, name);
        FUZZ_CHECK(head.Find(name) != nullptr && head.Count(name) >= 1, name);
      }
      if (const std::string* length = head.Find("Content-Length")) {
        int64_t n = -1;
        if (ParseContentLength(*length, &n)) FUZZ_CHECK(n >= 0, *length);
      }
      if (const std::string* range = head.Find("Content-Range")) {
        ContentRange r;
        if (ParseContentRange(*range, &r) && r.first >= 0) {
          FUZZ_CHECK(r.first <= r.last, *range);
          FUZZ_CHECK(r.complete == -1 || r.last < r.complete, *range);
        }
      }
      if (const std::string* retry = head.Find("Retry-After")) {
        int64_t delay = -1;
        if (ParseRetryAfter(*retry, 784111777, &delay)) FUZZ_CHECK(delay >= 0, *retry);
      }
    } else {
      FUZZ_CHECK(head.status() == -1 && head.fields().empty(), "a failed parse left a header behind");
    }
  }

  // The rest of the input (all of it when no header ends) as a chunked body.
  const std::string_view body = end.state == HeaderEnd::kComplete ? input.substr(end.length) : input;
  const Decoded whole = Decode(body, 0);
  const Decoded pieces = Decode(body, piece);
  FUZZ_CHECK(whole.result == pieces.result, "the result depends on how the body arrived");
  if (whole.result != ChunkDecoder::Result::kBad) {
    FUZZ_CHECK(whole.bytes == pieces.bytes, "the bytes depend on how the body arrived");
    FUZZ_CHECK(whole.consumed == pieces.consumed, "the end depends on how the body arrived");
  }
  return 0;
}
