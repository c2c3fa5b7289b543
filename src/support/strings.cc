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
  return n < static_cast<int>(size) ? n : static_cast<int>(size) - 1;
}

}  // namespace pw
