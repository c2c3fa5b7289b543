// The field scanner on arbitrary lines, delimiters and formats.  The input: a format of
// up to four characters, a delimiter and a line (each NUL-terminated), then one byte per
// text output giving its buffer size.  Every output lives in a buffer of exactly its
// size, so a write past one is caught by the address sanitizer; the count returned never
// exceeds the format's length, text outputs are terminated within their size, and what
// lies past the count is untouched.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/scan_fields.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int kMaxPositions = 4;

struct Outputs {
  std::unique_ptr<char[]> text[kMaxPositions];
  size_t textSize[kMaxPositions] = {};
  std::unique_ptr<uint8_t> u8[kMaxPositions];
  std::unique_ptr<int32_t> i32[kMaxPositions];
  std::unique_ptr<uint16_t> u16[kMaxPositions];
  std::unique_ptr<float> f[kMaxPositions];
};

// Calls ScanFields with the outputs that format positions pos.. need, appended to args.
template <int pos, typename... Args>
int Call(const std::string& format, const char* line, const char* delim, Outputs& o, Args... args) {
  if constexpr (pos == kMaxPositions) {
    return pw::ScanFields(format.c_str(), line, delim, args...);
  } else {
  if (pos == static_cast<int>(format.size())) {
    return pw::ScanFields(format.c_str(), line, delim, args...);
  }
  switch (format[static_cast<size_t>(pos)]) {
    case '*':
      return Call<pos + 1>(format, line, delim, o, args...);
    case 's':
    case 'a':
      return Call<pos + 1>(format, line, delim, o, args..., o.text[pos].get(), o.textSize[pos]);
    case 'b':
    case 'y':
      return Call<pos + 1>(format, line, delim, o, args..., o.u8[pos].get());
    case 'd':
      return Call<pos + 1>(format, line, delim, o, args..., o.i32[pos].get());
    case 'o':
      return Call<pos + 1>(format, line, delim, o, args..., o.u16[pos].get());
    case 'f':
      return Call<pos + 1>(format, line, delim, o, args..., o.f[pos].get());
    default:
      // The scan stops at an unknown character; nothing after it is read.
      return pw::ScanFields(format.c_str(), line, delim, args...);
  }
  }
}

std::string TakeString(pw::fuzz::InputReader* in, size_t max) {
  std::string s;
  while (in->Remaining() && s.size() < max) {
    const uint8_t c = in->U8();
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw::fuzz;
  InputReader in(data, size);
  const std::string format = TakeString(&in, kMaxPositions);
  const uint8_t delimKind = in.U8();
  const std::string delim = TakeString(&in, 8);
  const std::string line = TakeString(&in, 4096);

  Outputs o;
  const uint8_t kFill = 0xA5;
  for (int i = 0; i < kMaxPositions; ++i) {
    o.textSize[i] = in.U8() % 40;
    o.text[i].reset(new char[o.textSize[i] ? o.textSize[i] : 1]);
    std::memset(o.text[i].get(), kFill, o.textSize[i] ? o.textSize[i] : 1);
    o.u8[i].reset(new uint8_t(kFill));
    o.i32[i].reset(new int32_t(-12345));
    o.u16[i].reset(new uint16_t(kFill));
    o.f[i].reset(new float(-1.5f));
  }
  // A delimiter given as null, as "", or as the text read.
  const char* d = delimKind % 3 == 0 ? nullptr : delimKind % 3 == 1 ? "" : delim.c_str();
  const int count = Call<0>(format, line.c_str(), d, o);
  FUZZ_CHECK(count >= 0 && count <= static_cast<int>(format.size()), std::to_string(count));
  for (int i = 0; i < static_cast<int>(format.size()); ++i) {
    const char f = format[static_cast<size_t>(i)];
    if (i < count) {
      if ((f == 's' || f == 'a') && o.textSize[i] > 0) {
        FUZZ_CHECK(std::memchr(o.text[i].get(), 0, o.textSize[i]) != nullptr, "unterminated text");
      }
      if (f == 'b') FUZZ_CHECK(*o.u8[i] <= 1, "a flag other than 0 or 1");
      continue;
    }
    // Past the count nothing was written.
    if (f == 's' || f == 'a') {
      for (size_t k = 0; k < o.textSize[i]; ++k) {
        FUZZ_CHECK(static_cast<uint8_t>(o.text[i][k]) == kFill, "text written past the count");
      }
    }
    FUZZ_CHECK(*o.u8[i] == kFill && *o.i32[i] == -12345 && *o.u16[i] == kFill && *o.f[i] == -1.5f,
               "a number written past the count");
  }
  return 0;
}
