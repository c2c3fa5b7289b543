#include "support/scan_fields.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/strings.h"

namespace pw {
namespace {

constexpr size_t kWorkSize = 128;  // conversions other than s and a work on a copy this big

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline bool IsLeadByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x81 && u <= 0xFE;
}

// atoi without its undefined behaviour on overflow: out-of-range values are clamped.
int32_t DecimalValue(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The hexadecimal digits after a "0x" prefix; no digits give 0, values beyond 32 bits
// are clamped.
uint32_t HexValue(const char* text) {
  uint64_t v = 0;
  for (;; ++text) {
    const char c = *text;
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    v = v * 16 + static_cast<uint64_t>(digit);
    if (v > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(v);
}

uint32_t NumberValue(const char* work) {
  while (IsBlank(*work)) ++work;
  if (*work == '\0') return 0;
  if (work[0] == '0' && (work[1] == 'x' || work[1] == 'X')) return HexValue(work + 2);
  return static_cast<uint32_t>(DecimalValue(work));
}

// Copies the field [text, text + len) into `out` without its surrounding blanks, cut to
// what `size` holds.
void CopyTrimmed(const char* text, size_t len, char* out, size_t size) {
  if (size == 0) return;
  while (len > 0 && IsBlank(*text)) {
    ++text;
    --len;
  }
  while (len > 0 && IsBlank(text[len - 1])) --len;
  if (len > size - 1) len = size - 1;
  std::memcpy(out, text, len);
  out[len] = '\0';
}

// Converts one field with format character `f`, taking its outputs from `ap`.  `rest`
// is the line from the field's start to its real end (for 'a').  Returns false when the
// format character is not known or an output pointer is null; outputs are then untouched.
bool Convert(char f, const char* field, size_t len, const char* rest, va_list* ap) {
  switch (f) {
    case '*':
      return true;
    case 's':
    case 'a': {
      char* buf = va_arg(*ap, char*);
      size_t size = va_arg(*ap, size_t);
      if (!buf) return false;
      if (f == 's')
        CopyTrimmed(field, len, buf, size);
      else
        CopyTrimmed(rest, std::strlen(rest), buf, size);
      return true;
    }
    case 'b':
    case 'd':
    case 'o':
    case 'y':
    case 'f': {
      void* out = va_arg(*ap, void*);
      if (!out) return false;
      char work[kWorkSize];
      CopyBounded(work, field, len < kWorkSize - 1 ? len : kWorkSize - 1);
      switch (f) {
        case 'b': {
          Trim(work);
          *static_cast<uint8_t*>(out) = (work[0] == '1' || StrICmp(work, "true") == 0) ? 1 : 0;
          break;
        }
        case 'd':
          *static_cast<int32_t*>(out) = static_cast<int32_t>(NumberValue(work));
          break;
        case 'o':
          *static_cast<uint16_t*>(out) = static_cast<uint16_t>(NumberValue(work));
          break;
        case 'y':
          *static_cast<uint8_t*>(out) = static_cast<uint8_t>(NumberValue(work));
          break;
        case 'f':
          *static_cast<float*>(out) = static_cast<float>(std::strtod(work, nullptr));
          break;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

int ScanFields(const char* format, const char* line, const char* delimiter, ...) {
  if (!format || !line) return 0;
  if (!delimiter) delimiter = "";

  const size_t lineLen = std::strlen(line);
  size_t effLen = lineLen;
  while (effLen > 0 && IsBlank(line[effLen - 1])) --effLen;
  if (effLen == 0) return 0;

  const size_t fmtLen = std::strlen(format);
  const size_t delimLen = std::strlen(delimiter);
  const bool blankMode = delimLen == 0;

  va_list ap;
  va_start(ap, delimiter);

  size_t pos = 0;
  size_t start = 0;
  size_t index = 0;
  bool inField = false;
  bool stopped = false;  // a bad format character or null output ended the scan
  int result = -1;       // set when the walk itself decides the result

  while (index < fmtLen && pos < effLen) {
    const char c = line[pos];
    if (blankMode && !inField && IsBlank(c)) {
      ++pos;  // blanks between fields; the field start stays put
      continue;
    }
    const bool atDelimiter =
        blankMode ? IsBlank(c) : std::strncmp(line + pos, delimiter, delimLen) == 0;
    if (!atDelimiter) {
      inField = true;
      pos += (IsLeadByte(c) && line[pos + 1] != '\0') ? 2 : 1;
      continue;
    }
    const char f = format[index];
    if (!Convert(f, line + start, pos - start, line + start, &ap)) {
      stopped = true;
      break;
    }
    ++index;
    if (f == 'a') {  // the rest of the line went into this field
      result = static_cast<int>(index);
      break;
    }
    pos += blankMode ? 1 : delimLen;
    start = pos;
    inField = false;
    if (start >= effLen) {
      result = static_cast<int>(index);
      break;
    }
  }

  if (result < 0) {
    if (stopped || start >= effLen || index >= fmtLen) {
      result = static_cast<int>(index);
    } else {
      // The rest of the line is the final field.
      const char* rest = line + start;
      const bool ok = Convert(format[index], rest, lineLen - start, rest, &ap);
      result = static_cast<int>(ok ? index + 1 : index);
    }
  }
  va_end(ap);
  return result;
}

}  // namespace pw
