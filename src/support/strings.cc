/*
 * Implements the C-string helpers on caller-owned buffers: ASCII case-insensitive comparison
 * through AsciiLower, in-place trimming and splitting that share InSet for their character sets,
 * bounded copying and joining, and printf formatting into a growing string or a fixed buffer.
 */
#include "support/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace pw {

int StrICmp(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (;; ++p, ++q) {
    int d = AsciiLower(*p) - AsciiLower(*q);
    // A zero difference at a NUL in a means b ended there too, which is equality; the unsigned
    // casts make bytes above 127 compare as values from 128 to 255.
    if (d != 0 || *p == 0) return d;
  }
}

int StrNICmp(const char* a, const char* b, size_t n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (; n > 0; --n, ++p, ++q) {
    int d = AsciiLower(*p) - AsciiLower(*q);
    if (d != 0 || *p == 0) return d;
  }
  return 0;
}

namespace {

// The NUL test is needed because strchr finds the set's own terminator, which would otherwise make
// a NUL a member of every set.
inline bool InSet(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

}  // namespace

int TrimSet(char* text, const char* set) {
  if (!text) return 0;
  if (!set) set = "";
  size_t len = std::strlen(text);
  size_t first = 0;
  while (first < len && InSet(set, text[first])) ++first;
  while (len > first && InSet(set, text[len - 1])) --len;
  // For "--==a-b==--" with set "-=", first becomes 4 and len drops from 11 to 7, so kept is 3;
  // memmove is used because source and destination overlap.
  const size_t kept = len - first;
  if (first > 0) std::memmove(text, text + first, kept);
  text[kept] = '\0';
  return static_cast<int>(kept);
}

int Trim(char* text) { return TrimSet(text, " \t\r\n"); }

int TrimRightSet(char* text, const char* set) {
  if (!text) return 0;
  if (!set) set = "";
  size_t len = std::strlen(text);
  while (len > 0 && InSet(set, text[len - 1])) --len;
  if (len == 0) return 0;  // empty, or nothing but set characters: left as it is
  text[len] = '\0';
  return static_cast<int>(len);
}

int TrimSlashes(char* text) { return TrimRightSet(text, "\\/"); }

char* CopyBounded(char* dest, const char* src, size_t n) {
  // strncpy semantics (copy up to n characters, pad with NULs), then a NUL at n.
  size_t k = 0;
  if (src) {
    while (k < n && src[k] != '\0') ++k;
    std::memmove(dest, src, k);
  }
  // Covers both the strncpy padding and the terminator at n: for src "ab" and n 5, k is 2 and
  // bytes 2 through 5 become NUL.
  std::memset(dest + k, 0, n - k + 1);
  return dest;
}

int SplitToPointers(const char* text, const char* delims, char* out, char** tokens, int* count) {
  const int capacity = *count;
  if (!text) text = "";
  if (!delims) delims = "";
  if (capacity < 1) {
    // Not even the first token has a slot.
    *count = 0;
    out[0] = '\0';
    return -1;
  }
  int n = 0;
  tokens[n++] = out;
  for (size_t i = 0;; ++i) {
    const char c = text[i];
    if (c == '\0') {
      out[i] = '\0';
      *count = n;
      return 0;
    }
    if (InSet(delims, c)) {
      out[i] = '\0';
      // The delimiter's NUL is already written, so the last stored token is terminated; for
      // "a,b,c" with capacity 2 the second comma ends the call with tokens "a" and "b".
      if (n == capacity) {
        *count = capacity;
        return -1;
      }
      tokens[n++] = out + i + 1;
    } else {
      out[i] = c;
    }
  }
}

int JoinWith(char* const* strings, int count, const char* sep, char* out) {
  if (!sep) sep = "";
  const size_t sepLen = std::strlen(sep);
  char* p = out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      std::memcpy(p, sep, sepLen);
      p += sepLen;
    }
    const char* s = strings[i] ? strings[i] : "";
    const size_t len = std::strlen(s);
    std::memcpy(p, s, len);
    p += len;
  }
  *p = '\0';
  return 0;
}

std::string FormatString(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The sizing call consumes ap, so a copy is kept for the writing call.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

int FormatBounded(char* out, size_t size, const char* fmt, ...) {
  if (!out || size == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(out, size, fmt, ap);
  va_end(ap);
  out[size - 1] = '\0';
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // n is the length the full text needs; on truncation the result is what fits, so "abc-12345"
  // into 6 bytes returns 5.
  return n < static_cast<int>(size) ? n : static_cast<int>(size) - 1;
}

}  // namespace pw
