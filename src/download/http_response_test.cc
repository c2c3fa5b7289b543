/*
 * Tests the pure response rules of http_response.h on literal byte strings, with no socket
 * involved: FindHeaderEnd's states and its 64 KiB bound, ResponseHead's status, field and
 * keep-alive rules, the field-value parsers, and ChunkDecoder fed in pieces of several sizes. Most
 * tests loop over a table of cases and tag each failure with the case's text or name, so a failing
 * row identifies itself.
 */
#include "download/http_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw {
namespace {

HeaderEnd Find(const std::string& bytes) { return FindHeaderEnd(bytes.data(), bytes.size()); }

TEST(FindHeaderEnd, Table) {
  // Lengths count the blank line but not the body: "crlf" is 17 bytes of status line, 6 of "A:
  // b\r\n" and 2 of "\r\n", so 25; "mixed" ends with LF then CR LF, 17 + 5 + 2 = 24. "HTT" could
  // still become "HTTP/" and so waits, while "<ht" differs at its first byte and is refused at
  // once; the prefix match is case-sensitive.
  const struct {
    const char* name;
    std::string bytes;
    HeaderEnd::State state;
    size_t length;
  } cases[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", HeaderEnd::kComplete, 25},
      {"lf_only", "HTTP/1.1 200 OK\nA: b\n\nbody", HeaderEnd::kComplete, 22},
      {"mixed", "HTTP/1.1 200 OK\r\nA: b\n\r\nbody", HeaderEnd::kComplete, 24},
      {"no_fields", "HTTP/1.0 204 No Content\r\n\r\n", HeaderEnd::kComplete, 27},
      {"incomplete", "HTTP/1.1 200 OK\r\nA: b\r\n", HeaderEnd::kIncomplete, 0},
      {"cr_without_lf", "HTTP/1.1 200 OK\r\n\rx", HeaderEnd::kIncomplete, 0},
      {"empty", "", HeaderEnd::kIncomplete, 0},
      {"prefix_so_far", "HTT", HeaderEnd::kIncomplete, 0},
      {"not_http", "SSH-2.0-OpenSSH\r\n\r\n", HeaderEnd::kNotHttp, 0},
      {"not_http_early", "<ht", HeaderEnd::kNotHttp, 0},
      {"lowercase_is_not_http", "http/1.1 200 OK\r\n\r\n", HeaderEnd::kNotHttp, 0},
  };
  for (const auto& c : cases) {
    const HeaderEnd e = Find(c.bytes);
    EXPECT_EQ(e.state, c.state) << c.name;
    EXPECT_EQ(e.length, c.length) << c.name;
  }
}

TEST(FindHeaderEnd, BoundIs64KiB) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // Builds a header of exactly `total` bytes: the 17-byte status line, "X: " (3), padding, and
  // "\r\n\r\n" (4); for 65536 the padding is 65512 bytes.
  auto header = [&](size_t total) {
    return status + "X: " + std::string(total - status.size() - 3 - 4, 'x') + "\r\n\r\n";
  };
  // Exactly the bound, with body bytes after it: complete.
  std::string exact = header(kMaxResponseHeaderBytes) + "body";
  HeaderEnd e = Find(exact);
  EXPECT_EQ(e.state, HeaderEnd::kComplete);
  EXPECT_EQ(e.length, kMaxResponseHeaderBytes);
  // One byte more: too long, however much follows.
  const std::string over = header(kMaxResponseHeaderBytes + 1);
  EXPECT_EQ(Find(over).state, HeaderEnd::kTooLong);
  // The first 65536 bytes of the oversized header hold no blank line yet, and that alone is enough
  // for kTooLong: the bound is reached without seeing what follows.
  EXPECT_EQ(Find(over.substr(0, kMaxResponseHeaderBytes)).state, HeaderEnd::kTooLong);
  // Below the bound without an end: more is needed.
  EXPECT_EQ(Find(over.substr(0, kMaxResponseHeaderBytes - 1)).state, HeaderEnd::kIncomplete);
}

TEST(ResponseHead, StatusLine) {
  const struct {
    const char* header;
    bool http;
    // Parse returns true for every header starting with "HTTP/", even when the status is refused
    // and stays -1; only a non-HTTP start such as "ICY" makes it false.
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true, 200},
      {"HTTP/1.0 404 Not Found\r\n\r\n", true, 404},
      {"HTTP/1.1 302\r\n\r\n", true, 302},
      {"HTTP/2 503 \r\n\r\n", true, 503},
      {"HTTP/1.1 000 OK\r\n\r\n", true, -1},
      {"HTTP/1.1 600 X\r\n\r\n", true, -1},
      {"HTTP/1.1 099 X\r\n\r\n", true, -1},
      {"HTTP/1.1 20 OK\r\n\r\n", true, -1},
      {"HTTP/1.1 2000 OK\r\n\r\n", true, -1},
      {"HTTP/1.1 2x0 OK\r\n\r\n", true, -1},
      {"HTTP/1.1\r\n\r\n", true, -1},
      {"ICY 200 OK\r\n\r\n", false, -1},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    EXPECT_EQ(head.Parse(c.header), c.http) << c.header;
    EXPECT_EQ(head.status(), c.status) << c.header;
  }
}

TEST(ResponseHead, Fields) {
  ResponseHead head;
  // Covers trimming ("  1234 " gives "1234"), the first of two same-named fields winning, a value
  // that itself holds a colon, an empty value, folding with a space and with a tab, three rejected
  // lines, and a field after the blank line that must not be parsed.
  ASSERT_TRUE(head.Parse("HTTP/1.1 200 OK\r\n"
                         "Content-Length:  1234 \r\n"
                         "content-length: 99\r\n"
                         "X-Note: Content-Length: 5\r\n"
                         "X-Empty:\r\n"
                         "X-Folded: first\r\n"
                         "  second\r\n"
                         "\tthird\r\n"
                         "Bad Name: ignored\r\n"
                         "no colon at all\r\n"
                         ": no name\r\n"
                         "ETag: \"abc\"\r\n"
                         "\r\n"
                         "Body-Like: not a field\r\n"));
  EXPECT_EQ(head.status(), 200);
  ASSERT_NE(head.Find("CONTENT-LENGTH"), nullptr);
  EXPECT_EQ(*head.Find("CONTENT-LENGTH"), "1234");
  EXPECT_EQ(head.Count("Content-Length"), 2);
  EXPECT_EQ(*head.Find("x-note"), "Content-Length: 5");
  EXPECT_EQ(*head.Find("X-Empty"), "");
  EXPECT_EQ(*head.Find("X-Folded"), "first second third");
  EXPECT_EQ(*head.Find("ETag"), "\"abc\"");
  EXPECT_EQ(head.Find("Bad Name"), nullptr);
  EXPECT_EQ(head.Find("Bad"), nullptr);
  EXPECT_EQ(head.Find("Body-Like"), nullptr);
  EXPECT_EQ(head.Find("Content-Len"), nullptr);
  // The six kept fields are the two Content-Length lines, X-Note, X-Empty, X-Folded and ETag; the
  // folded continuation lines add no entries.
  EXPECT_EQ(head.fields().size(), 6u);
}

TEST(ResponseHead, OneFieldLineOfAnyLength) {
  // A single value of 60000 bytes, close to the whole header bound, must come back whole.
  const std::string value(60000, 'v');
  ResponseHead head;
  ASSERT_TRUE(head.Parse("HTTP/1.1 200 OK\r\nSet-Cookie: " + value + "\r\n\r\n"));
  ASSERT_NE(head.Find("Set-Cookie"), nullptr);
  EXPECT_EQ(*head.Find("Set-Cookie"), value);
}

TEST(ResponseHead, KeepsAlive) {
  const struct {
    const char* header;
    bool keeps;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nconnection: Upgrade, CLOSE\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX-Connection: close\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: closed\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.1 000 OK\r\n\r\n", false},
  };
  // Tokens match without regard to ASCII case inside comma lists, "close" wins over "keep-alive"
  // in one field or across two, "closed" and X-Connection do not count, and a status line without
  // a valid code gives false even on HTTP/1.1.
  for (const auto& c : cases) {
    ResponseHead head;
    EXPECT_TRUE(head.Parse(c.header)) << c.header;
    EXPECT_EQ(head.KeepsAlive(), c.keeps) << c.header;
  }
  ResponseHead head;
  ASSERT_TRUE(head.Parse("HTTP/1.1 200 OK\r\n\r\n"));
  // A failed Parse after a successful one must drop the earlier keep-alive answer.
  EXPECT_FALSE(head.Parse("garbage"));
  EXPECT_FALSE(head.KeepsAlive());
}

TEST(ResponseHead, ParseStartsAfresh) {
  // Parse clears status and fields before it starts, so a reused object carries nothing from the
  // previous response.
  ResponseHead head;
  ASSERT_TRUE(head.Parse("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"));
  EXPECT_FALSE(head.Parse("garbage"));
  EXPECT_EQ(head.status(), -1);
  EXPECT_EQ(head.Find("A"), nullptr);
}

TEST(FieldValues, ContentLengthAndCoding) {
  int64_t n = -1;
  EXPECT_TRUE(ParseContentLength("0", &n));
  EXPECT_EQ(n, 0);
  // Eighteen digits are accepted and nineteen refused; any 18-digit decimal fits in int64_t, which
  // cannot hold every 19-digit one.
  EXPECT_TRUE(ParseContentLength("123456789012345678", &n));
  EXPECT_EQ(n, 123456789012345678LL);
  for (const char* bad : {"", "1234567890123456789", "12abc", "-1", "+5", " 5", "5 ", "0x10"}) {
    // The value 7 shows that a refused text leaves *out untouched.
    n = 7;
    EXPECT_FALSE(ParseContentLength(bad, &n)) << bad;
    EXPECT_EQ(n, 7) << bad;
  }
  EXPECT_TRUE(IsChunkedCoding("chunked"));
  // Only the last coding counts, compared after trimming and without regard to case.
  EXPECT_TRUE(IsChunkedCoding("gzip, Chunked "));
  EXPECT_FALSE(IsChunkedCoding("chunked, gzip"));
  EXPECT_FALSE(IsChunkedCoding("identity"));
  EXPECT_FALSE(IsChunkedCoding(""));
}

TEST(FieldValues, ContentRange) {
  const struct {
    const char* text;
    bool ok;
    int64_t first, last, complete;
  } cases[] = {
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"Bytes  0-0/1", true, 0, 0, 1},
      {"bytes 5-9/*", true, 5, 9, -1},
      {"bytes */1000", true, -1, -1, 1000},
      {" bytes 1-2/3 ", true, 1, 2, 3},
      {"bytes 10-5/100", false, 0, 0, 0},
      {"bytes 0-99/99", false, 0, 0, 0},
      {"bytes 0-99/100x", false, 0, 0, 0},
      {"bytes=0-99/100", false, 0, 0, 0},
      {"items 0-1/2", false, 0, 0, 0},
      {"bytes -5/100", false, 0, 0, 0},
      {"bytes */*", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ContentRange r;
    ASSERT_EQ(ParseContentRange(c.text, &r), c.ok) << c.text;
    // The zeros in refused rows are placeholders; only accepted rows have their fields checked.
    // "bytes 0-99/99" is refused because byte 99 lies outside a 99-byte whole.
    if (!c.ok) continue;
    EXPECT_EQ(r.first, c.first) << c.text;
    EXPECT_EQ(r.last, c.last) << c.text;
    EXPECT_EQ(r.complete, c.complete) << c.text;
  }
}

TEST(FieldValues, HttpDates) {
  // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT, in all three forms.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", " Sun, 06 nov 1994 08:49:37 GMT "}) {
    int64_t t = 0;
    EXPECT_TRUE(ParseHttpDate(text, &t)) << text;
    EXPECT_EQ(t, 784111777) << text;
  }
  int64_t t = 0;
  EXPECT_TRUE(ParseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT", &t));
  EXPECT_EQ(t, 0);
  // A leap day checks February 29 in the day count and its last second.
  EXPECT_TRUE(ParseHttpDate("Tue, 29 Feb 2028 23:59:59 GMT", &t));
  EXPECT_EQ(t, 1835481599);
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:00:00 GMT", "Sun, 32 Nov 1994 08:49:37 GMT", "yesterday",
                          "Sun, 06 Nov 1994 08:49 GMT"}) {
    // Refused: no "GMT", unknown month, hour 25, day 32, and a time without seconds.
    EXPECT_FALSE(ParseHttpDate(bad, &t)) << bad;
  }
}

TEST(FieldValues, RetryAfter) {
  const int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const struct {
    const char* text;
    bool ok;
    int64_t ms;
  } cases[] = {
      {"0", true, 0},
      {"12", true, 12000},
      {" 7 ", true, 7000},
      {"120", true, 120000},
      {"99999999999999", true, 86400000},  // as good as forever
      {"Sun, 06 Nov 1994 08:49:42 GMT", true, 5000},
      {"Sun, 06 Nov 1994 08:00:00 GMT", true, 0},  // in the past
      {"-5", false, 0},
      {"5s", false, 0},
      {"soon", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    int64_t ms = -1;
    ASSERT_EQ(ParseRetryAfter(c.text, now, &ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

// Feeds a chunked body in pieces of `piece` bytes; the data bytes and the final result.
ChunkDecoder::Result Decode(const std::string& wire, size_t piece, std::string* data, int* after) {
  ChunkDecoder d;
  ChunkDecoder::Result r = ChunkDecoder::Result::kMore;
  *after = 0;
  // The loop stops as soon as a Feed returns other than kMore, so pieces after the body's end are
  // never fed.
  for (size_t i = 0; i < wire.size() && r == ChunkDecoder::Result::kMore; i += piece) {
    const std::string part = wire.substr(i, piece);
    int consumed = 0;
    r = d.Feed(part.data(), static_cast<int>(part.size()), [&](const char* p, int n) {
      data->append(p, static_cast<size_t>(n));
      return true;
    }, &consumed);
    // `after` counts only the unconsumed bytes of the piece where the body ended.
    if (r == ChunkDecoder::Result::kDone) *after = static_cast<int>(part.size()) - consumed;
  }
  return r;
}

TEST(ChunkDecoder, PiecesOfAnySizeGiveTheSameBody) {
  // The wire carries a chunk extension, a trailer field, and four bytes "NEXT" after the body.
  const std::string wire = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (size_t piece : {1, 2, 3, 7, 100}) {
    std::string data;
    int after = 0;
    EXPECT_EQ(Decode(wire, piece, &data, &after), ChunkDecoder::Result::kDone) << piece;
    EXPECT_EQ(data, "hello world") << piece;
    // What follows the body on the connection is left unconsumed.
    if (piece == 100) {
      EXPECT_EQ(after, 4);
    }
  }
}

TEST(ChunkDecoder, BrokenFramingIsRefused) {
  // Refused: a non-hex size, data not followed by CR LF, junk after the size, and 17 hex digits,
  // more than 64 bits can hold.
  for (const char* wire : {"zz\r\nx\r\n", "5\r\nhelloXX\r\n", "5 x\r\nhello\r\n", "1234567890abcdef0\r\n"}) {
    std::string data;
    int after = 0;
    EXPECT_EQ(Decode(wire, 3, &data, &after), ChunkDecoder::Result::kBad) << wire;
  }
  // A size line without end is bounded.
  std::string data;
  int after = 0;
  // 5000 digits with no line end exceed the 4096-byte size-line bound.
  EXPECT_EQ(Decode(std::string(5000, '1'), 100, &data, &after), ChunkDecoder::Result::kBad);
  // A sink that says no stops the body.
  ChunkDecoder d;
  const std::string wire = "3\r\nabc\r\n0\r\n\r\n";
  // A sink returning false on the first data run ends the body with kBad.
  EXPECT_EQ(d.Feed(wire.data(), static_cast<int>(wire.size()), [](const char*, int) { return false; }),
            ChunkDecoder::Result::kBad);
}

}  // namespace
}  // namespace pw
