// DES (FIPS 46) in the combined S-and-P form, plus the key-string XOR pass of package
// entries.
//
// Layout of the fast path.  The initial permutation is done with the usual sequence of
// masked bit swaps; it leaves each 32-bit half rotated left by one bit, so that every
// 6-bit E-expansion group of a half sits on a 4-bit boundary: with R' = rotl(R, 1),
// the groups of S-boxes 1, 3, 5, 7 are bits 24..29, 16..21, 8..13, 0..5 of rotr(R', 4),
// and those of S-boxes 2, 4, 6, 8 the same bits of R' itself.  Each round subkey is
// packed the same way into two words, so a round is two XORs with the subkey words and
// eight lookups in tables that hold, for every 6-bit input of one S-box, its 4-bit
// output already sent through P (and rotated like the halves).  All tables below are
// built at compile time from the tables of the standard.
#include "pack/entry_cipher.h"

#include <array>
#include <cstring>

namespace pw {

namespace {

// ---- the tables of FIPS 46 (bit 1 is the most significant bit) ----------------------

constexpr uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// S-boxes: row (outer bits b1 b6) by column (inner bits b2..b5).
constexpr uint8_t kSBox[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

constexpr uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
constexpr uint32_t Rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// The combined S-and-P tables: kSp[s][v] is P applied to the output of S-box s + 1 for
// the 6-bit input v, rotated left by one like the data halves.
using SpTables = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTables BuildSpTables() {
  SpTables t{};
  for (int s = 0; s < 8; ++s) {
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 15;
      // S-box s fills bits 4s+1 .. 4s+4 of the 32-bit S output (bit 1 = MSB).
      const uint32_t sOut = static_cast<uint32_t>(kSBox[s][row][col]) << (28 - 4 * s);
      uint32_t p = 0;
      for (int i = 0; i < 32; ++i) {
        if (sOut & (0x80000000u >> (kP[i] - 1))) p |= 0x80000000u >> i;
      }
      t[s][v] = Rotl(p, 1);
    }
  }
  return t;
}

constexpr SpTables kSp = BuildSpTables();

// Aligned copies of the eight tables for the round loop.
alignas(64) constexpr std::array<uint32_t, 64> kSp1 = kSp[0];
alignas(64) constexpr std::array<uint32_t, 64> kSp2 = kSp[1];
alignas(64) constexpr std::array<uint32_t, 64> kSp3 = kSp[2];
alignas(64) constexpr std::array<uint32_t, 64> kSp4 = kSp[3];
alignas(64) constexpr std::array<uint32_t, 64> kSp5 = kSp[4];
alignas(64) constexpr std::array<uint32_t, 64> kSp6 = kSp[5];
alignas(64) constexpr std::array<uint32_t, 64> kSp7 = kSp[6];
alignas(64) constexpr std::array<uint32_t, 64> kSp8 = kSp[7];

// Builds the 16 round subkeys for enciphering, two packed words per round (see the
// layout at the top of the file).
void BuildSubkeys(const uint8_t key[8], uint32_t out[32]) {
  uint8_t keyBits[64];
  for (int i = 0; i < 64; ++i) keyBits[i] = (key[i >> 3] >> (7 - (i & 7))) & 1;
  uint8_t cd[56];
  for (int i = 0; i < 56; ++i) cd[i] = keyBits[kPc1[i] - 1];
  for (int round = 0; round < 16; ++round) {
    for (int n = 0; n < kShifts[round]; ++n) {
      const uint8_t c0 = cd[0];
      const uint8_t d0 = cd[28];
      std::memmove(cd, cd + 1, 27);
      cd[27] = c0;
      std::memmove(cd + 28, cd + 29, 27);
      cd[55] = d0;
    }
    uint32_t groups[8] = {};
    for (int i = 0; i < 48; ++i) {
      groups[i / 6] = (groups[i / 6] << 1) | cd[kPc2[i] - 1];
    }
    out[2 * round] = (groups[0] << 24) | (groups[2] << 16) | (groups[4] << 8) | groups[6];
    out[2 * round + 1] = (groups[1] << 24) | (groups[3] << 16) | (groups[5] << 8) | groups[7];
  }
}

inline uint32_t LoadBe(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void StoreBe(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Exchanges the bits of `b` selected by `mask` with the bits of `a` selected by
// mask << shift.
#define PW_SWAP_BITS(a, b, shift, mask)              \
  do {                                               \
    const uint32_t t_ = (((a) >> (shift)) ^ (b)) & (mask); \
    (b) ^= t_;                                       \
    (a) ^= t_ << (shift);                            \
  } while (0)

// One Feistel step: l ^= f(r, subkey words k0, k1).
#define PW_DES_ROUND(l, r, k0, k1)                                                     \
  do {                                                                                 \
    uint32_t u_ = Rotr((r), 4) ^ (k0);                                                 \
    uint32_t v_ = (r) ^ (k1);                                                          \
    (l) ^= kSp7[u_ & 0x3f] ^ kSp5[(u_ >> 8) & 0x3f] ^ kSp3[(u_ >> 16) & 0x3f] ^        \
           kSp1[(u_ >> 24) & 0x3f] ^ kSp8[v_ & 0x3f] ^ kSp6[(v_ >> 8) & 0x3f] ^        \
           kSp4[(v_ >> 16) & 0x3f] ^ kSp2[(v_ >> 24) & 0x3f];                          \
  } while (0)

// Initial permutation of one group: leaves the halves L0 and R0, each rotated left by
// one bit.
inline void InitialPermutation(uint32_t& l, uint32_t& r) {
  PW_SWAP_BITS(l, r, 4, 0x0f0f0f0fu);
  PW_SWAP_BITS(l, r, 16, 0x0000ffffu);
  PW_SWAP_BITS(r, l, 2, 0x33333333u);
  PW_SWAP_BITS(r, l, 8, 0x00ff00ffu);
  r = Rotl(r, 1);
  const uint32_t t = (l ^ r) & 0xaaaaaaaau;
  l ^= t;
  r ^= t;
  l = Rotl(l, 1);
}

// Final permutation: the initial one run backwards.  Takes the last round's halves
// (still rotated) and leaves the output words in (r, l) order, which undoes the final
// exchange of the halves that the standard prescribes before the inverse permutation.
inline void FinalPermutation(uint32_t& l, uint32_t& r) {
  r = Rotr(r, 1);
  const uint32_t t = (l ^ r) & 0xaaaaaaaau;
  l ^= t;
  r ^= t;
  l = Rotr(l, 1);
  PW_SWAP_BITS(l, r, 8, 0x00ff00ffu);
  PW_SWAP_BITS(l, r, 2, 0x33333333u);
  PW_SWAP_BITS(r, l, 16, 0x0000ffffu);
  PW_SWAP_BITS(r, l, 4, 0x0f0f0f0fu);
}

// Two rounds on one group, with the subkey words k[i] .. k[i + 3].
#define PW_DES_TWO_ROUNDS(l, r, k, i)        \
  PW_DES_ROUND(l, r, (k)[i], (k)[(i) + 1]); \
  PW_DES_ROUND(r, l, (k)[(i) + 2], (k)[(i) + 3])

// DES over `groups` 8-byte groups in place, with the 32 subkey words in the order of
// use (enciphering or deciphering order).  Each round waits for the table loads of the
// one before it, so a single group leaves most of the processor idle; four groups are
// run side by side to give it independent work, and the last few one at a time.
void DesEcb(uint8_t* p, int32_t groups, const uint32_t* k) {
  int32_t g = 0;
  for (; g + 4 <= groups; g += 4, p += 32) {
    uint32_t l0 = LoadBe(p), r0 = LoadBe(p + 4);
    uint32_t l1 = LoadBe(p + 8), r1 = LoadBe(p + 12);
    uint32_t l2 = LoadBe(p + 16), r2 = LoadBe(p + 20);
    uint32_t l3 = LoadBe(p + 24), r3 = LoadBe(p + 28);
    InitialPermutation(l0, r0);
    InitialPermutation(l1, r1);
    InitialPermutation(l2, r2);
    InitialPermutation(l3, r3);
    for (int i = 0; i < 32; i += 4) {
      PW_DES_TWO_ROUNDS(l0, r0, k, i);
      PW_DES_TWO_ROUNDS(l1, r1, k, i);
      PW_DES_TWO_ROUNDS(l2, r2, k, i);
      PW_DES_TWO_ROUNDS(l3, r3, k, i);
    }
    FinalPermutation(l0, r0);
    FinalPermutation(l1, r1);
    FinalPermutation(l2, r2);
    FinalPermutation(l3, r3);
    StoreBe(p, r0);
    StoreBe(p + 4, l0);
    StoreBe(p + 8, r1);
    StoreBe(p + 12, l1);
    StoreBe(p + 16, r2);
    StoreBe(p + 20, l2);
    StoreBe(p + 24, r3);
    StoreBe(p + 28, l3);
  }
  for (; g < groups; ++g, p += 8) {
    uint32_t l = LoadBe(p), r = LoadBe(p + 4);
    InitialPermutation(l, r);
    for (int i = 0; i < 32; i += 4) {
      PW_DES_TWO_ROUNDS(l, r, k, i);
    }
    FinalPermutation(l, r);
    StoreBe(p, r);
    StoreBe(p + 4, l);
  }
}

#undef PW_DES_TWO_ROUNDS
#undef PW_DES_ROUND
#undef PW_SWAP_BITS

// Buffer byte (i mod n) ^= key byte (i mod k) for i in 0 .. max(n, k) - 1.
void XorWithKey(uint8_t* buf, int32_t n, const uint8_t* key, int32_t k) {
  if (n >= k) {
    int32_t i = 0;
    // Whole runs of the key first, then the tail.
    for (; i + k <= n; i += k) {
      uint8_t* p = buf + i;
      for (int32_t j = 0; j < k; ++j) p[j] ^= key[j];
    }
    for (int32_t j = 0; i < n; ++i, ++j) buf[i] ^= key[j];
  } else {
    int32_t b = 0;
    for (int32_t i = 0; i < k; ++i) {
      buf[b] ^= key[i];
      if (++b == n) b = 0;
    }
  }
}

}  // namespace

EntryCipher::EntryCipher() {
  std::memset(desKey_, 0, sizeof desKey_);
  std::memset(encKeys_, 0, sizeof encKeys_);
  std::memset(decKeys_, 0, sizeof decKeys_);
}

void PackageKey::Set(const char* text) {
  int32_t n = 0;
  if (text) {
    while (n < kMaxLength && text[n] != '\0') ++n;
    std::memcpy(text_, text, static_cast<size_t>(n));
  }
  text_[n] = '\0';
  length_ = n;
}

void EntryCipher::SetKey(const char* keyText) {
  // The text may be the cipher's own (SetKey(Key())): copy it before anything changes.
  PackageKey key(keyText);
  key_ = key;
  if (!key_.HasKey()) return;
  const char* keyString = key_.Text();
  const int32_t len = key_.Length();
  // Fold the whole string into 8 bytes: byte (i mod 8) ^= string byte (i mod len).
  std::memset(desKey_, 0, sizeof desKey_);
  const int32_t steps = len > 8 ? len : 8;
  for (int32_t i = 0; i < steps; ++i) {
    desKey_[i % 8] ^= static_cast<uint8_t>(keyString[i % len]);
  }
  // The subkeys depend on the DES key only, so they are made once here rather than for
  // every block.
  BuildSubkeys(desKey_, encKeys_);
  for (int round = 0; round < 16; ++round) {
    decKeys_[2 * round] = encKeys_[2 * (15 - round)];
    decKeys_[2 * round + 1] = encKeys_[2 * (15 - round) + 1];
  }
}

void EntryCipher::Encipher(uint8_t* buf, int32_t len) {
  if (buf == nullptr || len < 1 || !key_.HasKey()) return;
  DesEcb(buf, len / 8, encKeys_);
  XorWithKey(buf, len, reinterpret_cast<const uint8_t*>(key_.Text()), key_.Length());
}

void EntryCipher::Decipher(uint8_t* buf, int32_t len) {
  if (buf == nullptr || len < 1 || !key_.HasKey()) return;
  XorWithKey(buf, len, reinterpret_cast<const uint8_t*>(key_.Text()), key_.Length());
  DesEcb(buf, len / 8, decKeys_);
}

}  // namespace pw
