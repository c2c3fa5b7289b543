// Benchmark contents: text, compressible binary and incompressible bytes, generated
// the same way (and from a seed) by every benchmark that stores or sends files.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace pw::bench {

// Content's switch tests kText and kBinary; any other value, not just kRandom, produces random
// bytes.
enum Kind { kText = 0, kBinary = 1, kRandom = 2 };

inline std::string Text(size_t n, std::mt19937& rng) {
  static const char* words[] = {"patch ", "well ", "update ", "the ",     "game ",  "file\n",
                                "of ",    "data ", "block ",  "a ",       "zlib ",  "42 ",
                                "server ", "client ", "launcher ", "manifest\n"};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    // The modulus 16 matches the word count, and one step in eight, on average, also appends a
    // number below 100000.
    s += words[rng() % 16];
    if (rng() % 8 == 0) s += std::to_string(rng() % 100000);
  }
  // The last word or number may run past n, so the string is cut to exactly n bytes.
  s.resize(n);
  return s;
}

inline std::string Binary(size_t n, std::mt19937& rng) {
  std::string s;
  s.reserve(n + 128);
  while (s.size() < n) {
    // A run of 1 to 48 copies of one byte from 0 to 5, then two arbitrary bytes, gives data that
    // compresses, but not trivially.
    s.append(1 + rng() % 48, static_cast<char>(rng() % 6));
    s += static_cast<char>(rng());
    s += static_cast<char>(rng());
  }
  s.resize(n);
  return s;
}

inline std::string Random(size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  size_t i = 0;
  // Each draw fills four bytes; the tail takes one draw per byte. For n=10 that is two words, then
  // two single draws.
  for (; i + 4 <= n; i += 4) {
    uint32_t v = rng();
    std::memcpy(&s[i], &v, 4);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

inline std::string Content(Kind kind, size_t n, unsigned seed) {
  // A fresh engine per call means the same kind, n and seed always yield the same bytes.
  std::mt19937 rng(seed);
  switch (kind) {
    case kText: return Text(n, rng);
    case kBinary: return Binary(n, rng);
    default: return Random(n, rng);
  }
}

}  // namespace pw::bench
