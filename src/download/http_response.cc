/*
 * Parses HTTP response heads and selected field values, and decodes the line-framed parts of a
 * chunked body. FindHeaderEnd finds the blank line that ends the head in a buffer, searching no
 * further than kMaxResponseHeaderBytes. ResponseHead::Parse then splits that head into a status
 * code, ordered name/value fields and a keep-alive decision, and Find and Count look fields up by
 * name without regard to case. Free functions turn Content-Length, Transfer-Encoding,
 * Content-Range, HTTP dates and Retry-After into integers. ChunkDecoder::Step takes one byte at a
 * time, uses ParseSize on each size line, and sets kData when a chunk has bytes but reads no data
 * bytes itself.
 */
#include "download/http_response.h"

#include <cstring>

#include "support/strings.h"

namespace pw {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips only spaces, tabs and carriage returns from both ends; a line feed or other white space
// is kept.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Lengths are compared first, then each byte is compared after ASCII lowering.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(static_cast<unsigned char>(a[i])) != AsciiLower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number of at most 18 digits at the front of `s`; false without one.
bool TakeNumber(std::string_view* s, int64_t* out) {
  int64_t v = 0;
  size_t i = 0;
  while (i < s->size() && IsDigit((*s)[i])) {
    // A 19th digit fails the call, so the value stays below 10^18 and cannot overflow int64_t. On
    // any failure `s` is left untouched.
    if (i == 18) return false;
    v = v * 10 + ((*s)[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  s->remove_prefix(i);
  *out = v;
  return true;
}

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns a 0-based index, or -1 for an unknown name; ValidDate rejects -1.
int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (EqualsNoCase(m, kMonths[i])) return i;
  }
  return -1;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so the leap day falls at the end of a year and January and February
  // belong to the year before. Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080,
  // and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "hh:mm:ss" at the front of `s`.
bool TakeTime(std::string_view* s, int64_t* secondsOfDay) {
  int64_t h, m, sec;
  if (!TakeNumber(s, &h) || s->empty() || (*s)[0] != ':') return false;
  s->remove_prefix(1);
  if (!TakeNumber(s, &m) || s->empty() || (*s)[0] != ':') return false;
  s->remove_prefix(1);
  if (!TakeNumber(s, &sec)) return false;
  // A second of 60 is accepted so that a leap second passes.
  if (h > 23 || m > 59 || sec > 60) return false;
  *secondsOfDay = h * 3600 + m * 60 + sec;
  return true;
}

bool TakeChar(std::string_view* s, char c) {
  if (s->empty() || (*s)[0] != c) return false;
  s->remove_prefix(1);
  return true;
}

void SkipBlanks(std::string_view* s) {
  while (!s->empty() && (*s)[0] == ' ') s->remove_prefix(1);
}

bool ValidDate(int64_t year, int month, int64_t day) {
  // Only ranges are checked here; the day is not checked against the length of the month.
  return year >= 1900 && year <= 9999 && month >= 0 && day >= 1 && day <= 31;
}

}  // namespace

// ---- the header -------------------------------------------------------------------

HeaderEnd FindHeaderEnd(const char* data, size_t size) {
  HeaderEnd end;
  static constexpr char kPrefix[] = "HTTP/";
  // Only as many bytes as are present are compared, so a short buffer that matches so far, such as
  // "HT", is not rejected as non-HTTP.
  const size_t prefixCheck = size < 5 ? size : 5;
  if (std::memcmp(data, kPrefix, prefixCheck) != 0) {
    end.state = HeaderEnd::kNotHttp;
    return end;
  }
  const size_t limit = size < kMaxResponseHeaderBytes ? size : kMaxResponseHeaderBytes;
  // An empty line is a line feed right after the previous line's feed, with at most a
  // carriage return between them.
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', limit - (p - data))));) {
    const size_t at = static_cast<size_t>(p - data);
    // For "HTTP/1.1 200 OK\r\n\r\n" the first feed is at 16, followed by '\r' and '\n', so length
    // is 19, the whole head including its blank line.
    if (at + 1 < limit && p[1] == '\n') {
      end.state = HeaderEnd::kComplete;
      end.length = at + 2;
      return end;
    }
    if (at + 2 < limit && p[1] == '\r' && p[2] == '\n') {
      end.state = HeaderEnd::kComplete;
      end.length = at + 3;
      return end;
    }
    ++p;
    if (p >= data + limit) break;
  }
  // kTooLong is set only once the buffer has reached the limit with no blank line. A shorter
  // buffer returns `end` as it was initialised.
  if (size >= kMaxResponseHeaderBytes) end.state = HeaderEnd::kTooLong;
  return end;
}

bool ResponseHead::Parse(std::string_view header) {
  // Resets every output first, so a failed or partial parse leaves status -1, no fields and no
  // keep-alive.
  status_ = -1;
  keep_alive_ = false;
  fields_.clear();
  // This is the only false return; a bad status line still returns true, with status_ at -1.
  if (header.substr(0, 5) != "HTTP/") return false;
  size_t lineEnd = header.find('\n');
  std::string_view statusLine = header.substr(0, lineEnd);
  if (!statusLine.empty() && statusLine.back() == '\r') statusLine.remove_suffix(1);
  size_t i = 5;
  while (i < statusLine.size() && statusLine[i] != ' ') ++i;
  const std::string_view version = statusLine.substr(5, i - 5);
  const bool http10 = version == "1.0" || version.substr(0, 2) == "0.";
  // The code must be exactly three digits after one space, followed by the end or a space. For
  // "HTTP/1.1 200 OK", i is 8, the digits are "200" and position 12 is a space.
  if (i + 4 <= statusLine.size() && IsDigit(statusLine[i + 1]) && IsDigit(statusLine[i + 2]) &&
      IsDigit(statusLine[i + 3]) && (i + 4 == statusLine.size() || statusLine[i + 4] == ' ')) {
    const int code = (statusLine[i + 1] - '0') * 100 + (statusLine[i + 2] - '0') * 10 +
                     (statusLine[i + 3] - '0');
    // Three digits are not yet a status: HTTP's run from 100 to 599, and one outside them
    // ("000") must not pass for anything, least of all for success.
    if (code >= 100 && code <= 599) status_ = code;
  }
  while (lineEnd != std::string_view::npos && lineEnd + 1 < header.size()) {
    const size_t start = lineEnd + 1;
    lineEnd = header.find('\n', start);
    std::string_view line = header.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                   : lineEnd - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the blank line that ends the header
    // A continuation line is joined to the previous field's value with one space. It is dropped
    // when no field has been read yet.
    if (IsBlank(line[0])) {
      // An obsolete folded line: more of the value before it.
      const std::string_view more = Trim(line);
      if (!fields_.empty() && !more.empty()) {
        std::string& value = fields_.back().second;
        if (!value.empty()) value += ' ';
        value.append(more);
      }
      continue;
    }
    const size_t colon = line.find(':');
    // Lines with no colon or an empty name are skipped without failing the parse.
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    bool goodName = true;
    for (char c : name) goodName = goodName && !IsBlank(c);
    if (!goodName) continue;  // "Name : value" is no field line; it is left out
    // Duplicate names are all kept in order, so Find sees the first and Count sees them all.
    fields_.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
  // "HTTP/1.0" keeps the connection only when asked to; 1.1 (and any later version)
  // unless told not to.
  bool close = false;
  bool keep = false;
  for (const auto& f : fields_) {
    if (!EqualsNoCase(f.first, "Connection")) continue;
    std::string_view rest = f.second;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view token = Trim(rest.substr(0, comma));
      close = close || EqualsNoCase(token, "close");
      keep = keep || EqualsNoCase(token, "keep-alive");
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // HTTP/1.0 with "Connection: keep-alive" gives true. Any version with no valid status gives
  // false.
  keep_alive_ = status_ > 0 && !close && (http10 ? keep : true);
  return true;
}

// Returns a pointer to the first match. It points into fields_, so the next Parse invalidates it.
const std::string* ResponseHead::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsNoCase(f.first, name)) return &f.second;
  }
  return nullptr;
}

int ResponseHead::Count(std::string_view name) const {
  int n = 0;
  for (const auto& f : fields_) n += EqualsNoCase(f.first, name);
  return n;
}

// ---- field values -----------------------------------------------------------------

bool ParseContentLength(std::string_view text, int64_t* out) {
  int64_t v;
  // The whole text must be 1 to 18 digits, with no sign and no surrounding blanks.
  if (!TakeNumber(&text, &v) || !text.empty()) return false;
  *out = v;
  return true;
}

bool IsChunkedCoding(std::string_view te) {
  // Only the last coding counts: "gzip, chunked" is chunked, but "chunked, gzip" is not.
  const size_t comma = te.rfind(',');
  const std::string_view last = Trim(comma == std::string_view::npos ? te : te.substr(comma + 1));
  return EqualsNoCase(last, "chunked");
}

bool ParseContentRange(std::string_view text, ContentRange* out) {
  text = Trim(text);
  // The unit "bytes" is matched without regard to case and must be followed by a space or a tab.
  if (text.size() < 6 || !EqualsNoCase(text.substr(0, 5), "bytes") || !IsBlank(text[5])) return false;
  text.remove_prefix(6);
  SkipBlanks(&text);
  ContentRange r;
  if (TakeChar(&text, '*')) {
    if (!TakeChar(&text, '/') || !TakeNumber(&text, &r.complete) || !text.empty()) return false;
    *out = r;
    return true;
  }
  if (!TakeNumber(&text, &r.first) || !TakeChar(&text, '-') || !TakeNumber(&text, &r.last) ||
      !TakeChar(&text, '/') || r.last < r.first) {
    return false;
  }
  if (!TakeChar(&text, '*')) {
    if (!TakeNumber(&text, &r.complete) || r.complete <= r.last) return false;
  }
  if (!text.empty()) return false;
  *out = r;
  return true;
}

bool ParseHttpDate(std::string_view text, int64_t* seconds) {
  text = Trim(text);
  int64_t day = 0, year = 0, time = 0;
  int month = -1;
  // A comma marks the two forms that begin with a weekday and a comma. A value without one is read
  // as asctime.
  const size_t comma = text.find(',');
  if (comma != std::string_view::npos) {
    std::string_view s = text.substr(comma + 1);
    SkipBlanks(&s);
    if (!TakeNumber(&s, &day)) return false;
    if (TakeChar(&s, ' ')) {
      // IMF-fixdate: "06 Nov 1994 08:49:37 GMT"
      if (s.size() < 4) return false;
      month = MonthIndex(s.substr(0, 3));
      s.remove_prefix(3);
      if (!TakeChar(&s, ' ') || !TakeNumber(&s, &year) || !TakeChar(&s, ' ')) return false;
    } else if (TakeChar(&s, '-')) {
      // RFC 850: "06-Nov-94 08:49:37 GMT"; a two-digit year within 50 years of 2000.
      if (s.size() < 4) return false;
      month = MonthIndex(s.substr(0, 3));
      s.remove_prefix(3);
      if (!TakeChar(&s, '-') || !TakeNumber(&s, &year) || !TakeChar(&s, ' ')) return false;
      // 94 becomes 1994 and 30 becomes 2030.
      if (year < 100) year += year < 50 ? 2000 : 1900;
    } else {
      return false;
    }
    if (!TakeTime(&s, &time)) return false;
    SkipBlanks(&s);
    if (s != "GMT") return false;
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994"
    std::string_view s = text;
    // The weekday must be three letters and a space. SkipBlanks then allows the padded day in "Nov
    // 6".
    if (s.size() < 8 || s[3] != ' ') return false;
    s.remove_prefix(4);
    month = MonthIndex(s.substr(0, 3));
    s.remove_prefix(3);
    SkipBlanks(&s);
    if (!TakeNumber(&s, &day) || !TakeChar(&s, ' ') || !TakeTime(&s, &time) || !TakeChar(&s, ' ') ||
        !TakeNumber(&s, &year) || !s.empty()) {
      return false;
    }
  }
  if (!ValidDate(year, month, day)) return false;
  *seconds = DaysFromCivil(year, month + 1, static_cast<int>(day)) * 86400 + time;
  return true;
}

bool ParseRetryAfter(std::string_view text, int64_t nowSeconds, int64_t* delayMs) {
  text = Trim(text);
  // The delta-seconds form must be all digits; "12s" is rejected rather than read as a date.
  if (!text.empty() && IsDigit(text[0])) {
    size_t digits = 0;
    while (digits < text.size() && IsDigit(text[digits])) ++digits;
    if (digits != text.size()) return false;
    // Anything beyond a day is as good as forever; the caller caps it far lower.
    int64_t v = 0;
    // More than nine digits, or more than 86400, gives 86400, which is 86,400,000 ms.
    if (digits > 9 || !TakeNumber(&text, &v) || v > 86400) v = 86400;
    *delayMs = v * 1000;
    return true;
  }
  int64_t at;
  if (!ParseHttpDate(text, &at)) return false;
  const int64_t delta = at - nowSeconds;
  *delayMs = delta <= 0 ? 0 : (delta > 86400 ? 86400 : delta) * 1000;
  return true;
}

// ---- chunked framing --------------------------------------------------------------

bool ChunkDecoder::Step(char c) {
  // Bytes are buffered until a line feed, and a line longer than kMaxLine fails the decoder.
  if (c != '\n') {
    if (line_.size() >= kMaxLine) return false;
    line_ += c;
    return true;
  }
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  std::string line;
  // The swap empties line_ for the next line before this one is handled.
  line.swap(line_);
  if (state_ == State::kSize) {
    if (!ParseSize(line)) return false;
    // A zero-size chunk is the last one, so the trailer follows.
    state_ = remaining_ ? State::kData : State::kTrailer;
  } else if (state_ == State::kDataEnd) {
    // The line that follows a chunk's data must be empty; any text there fails the decoder.
    if (!line.empty()) return false;
    state_ = State::kSize;
  } else if (line.empty()) {  // kTrailer: the blank line ends the body
    state_ = State::kDone;
  } else if ((trailerBytes_ += line.size()) > kMaxTrailer) {
    return false;  // a trailer without end is no body
  }
  return true;
}

bool ChunkDecoder::ParseSize(const std::string& line) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    // The 16th hex digit fails, so at most 15 digits (60 bits) are read. "1a;name=x" gives 26.
    if (i >= 15) return false;  // more than 2^60 bytes: not a real chunk
    v = v * 16 + static_cast<uint64_t>(d);
  }
  if (i == 0) return false;
  // Nothing after ';' is checked, so chunk extensions are ignored.
  for (; i < line.size(); ++i) {  // only white space or an extension may follow
    if (line[i] == ';') break;
    if (line[i] != ' ' && line[i] != '\t') return false;
  }
  remaining_ = v;
  return true;
}

}  // namespace pw
