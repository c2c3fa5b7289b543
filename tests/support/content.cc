/*
 * Generates test contents from std::mt19937 seeded by the caller, so a size and a seed always give
 * the same bytes. Each generator overshoots, then cuts the result to exactly n bytes; Content
 * picks a generator by kind.
 */
#include "tests/support/content.h"

#include <random>

namespace pw::test {

std::string TextContent(size_t n, uint32_t seed) {
  static const char* const words[] = {"patch ",  "well ",   "update ",   "the ",      "game ", "file\n",
                                      "of ",     "data ",   "block ",    "a ",        "zlib ", "42 ",
                                      "server ", "client ", "launcher ", "manifest\n"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    // The modulus matches the 16 words; about one word in eight is followed by a number below
    // 100000.
    s += words[rng() % 16];
    if (rng() % 8 == 0) s += std::to_string(rng() % 100000);
  }
  // Cutting may split the last word, but the size is exact.
  s.resize(n);
  return s;
}

std::string CompressibleBinary(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 64);
  while (s.size() < n) {
    // A run of 1 to 48 copies of one of the byte values 0 to 5, then two random bytes.
    s.append(1 + rng() % 48, static_cast<char>(rng() % 6));
    s += static_cast<char>(rng());
    s += static_cast<char>(rng());
  }
  s.resize(n);
  return s;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Four bytes of each draw, least significant first.
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = static_cast<uint32_t>(rng());
    for (size_t k = i; k < n && k < i + 4; ++k, v >>= 8) s[k] = static_cast<char>(v & 0xFF);
  }
  return s;
}

std::string Content(ContentKind kind, size_t n, uint32_t seed) {
  switch (kind) {
    case ContentKind::kText: return TextContent(n, seed);
    case ContentKind::kBinary: return CompressibleBinary(n, seed);
    case ContentKind::kRandom: break;
  }
  return RandomBytes(n, seed);
}

}  // namespace pw::test
