/*
 * Turns numbers and byte strings into text for the tool's output: sizes, speeds and durations in
 * short human form, fixed-width progress bars, JSON string literals, and names with their control
 * bytes escaped. FormatSpeed builds on FormatBytes. JsonString asks a private UTF-8 validator, at
 * each position, whether to copy a whole multi-byte sequence or to escape a single byte. No
 * function keeps state between calls.
 */
#include "tools/patchwell/text.h"

#include <cmath>
#include <cstdio>

namespace pw::tool {

std::string FormatBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // Example: 1536 bytes gives v = 1.5, printed with two decimals as "1.50 KiB". 700 MiB is divided
  // twice, giving 700.0, printed as "700 MiB". The unit stops at TiB, so 5000 TiB stays "5000
  // TiB".
  double v = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  char buf[32];
  // The number of decimals falls as v grows, so each value keeps three significant digits: 1.50,
  // 10.0, 700.
  if (v < 10.0) {
    snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[unit]);
  } else if (v < 100.0) {
    snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  } else {
    snprintf(buf, sizeof buf, "%.0f %s", v, kUnits[unit]);
  }
  return buf;
}

std::string FormatSpeed(double bytesPerSecond) {
  // The negated test also sends NaN to "-", because every comparison with NaN is false.
  if (!(bytesPerSecond > 0)) return "-";
  // Converting a double above the largest uint64_t (about 1.845e19) is undefined behaviour; the
  // cap keeps the cast in range.
  double capped = bytesPerSecond > 1.8e19 ? 1.8e19 : bytesPerSecond;
  return FormatBytes(static_cast<uint64_t>(capped)) + "/s";
}

std::string FormatDuration(double seconds) {
  // 359999 seconds is 99:59:59, the largest value shown. The negated test also rejects NaN.
  if (!(seconds >= 0) || seconds > 359999.0) return "--:--";
  // Rounded up, so 7.2 s shows as "0:08".
  long s = static_cast<long>(std::ceil(seconds));
  char buf[32];
  if (s >= 3600) {
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

std::string RenderBar(double fraction, int width) {
  if (width < 3) width = 3;
  if (!(fraction > 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  int inner = width - 2;
  // Truncates toward zero. Example: fraction 0.5 with width 12 gives inner 10 and filled 5, so "["
  // + 5 '=' + '>' + 4 spaces + "]" is 12 characters. When filled equals inner, no arrow is drawn
  // and the width is still exact.
  int filled = static_cast<int>(fraction * inner);
  std::string bar = "[";
  bar.append(static_cast<size_t>(filled), '=');
  if (filled < inner) {
    bar.push_back('>');
    bar.append(static_cast<size_t>(inner - filled - 1), ' ');
  }
  bar.push_back(']');
  return bar;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 can only begin overlong two-byte forms, and lead bytes from 0xF5 up would exceed
  // U+10FFFF, so both return 0 here.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the string is invalid, which also keeps the loop below within
  // bounds.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = Utf8SequenceLength(text, i);
    // A length of 1 (ASCII) falls through to the switch, so quotes and control characters still
    // get escaped. A length of 0 escapes only the offending byte, and scanning resumes at the next
    // byte.
    if (len > 1) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    char buf[8];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string EscapeName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Bytes 0x80 and above are never touched, whatever encoding they belong to.
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string StripLineEnd(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  return text.substr(0, end);
}

}  // namespace pw::tool
