// MD5 (RFC 1321).  The block transform is the hot path of the manifest scan and of every
// download check, so it is written out step by step: the sixteen message words are
// loaded once per block, whole blocks are digested straight from the caller's memory,
// and the round functions use the forms with the shortest dependency chain on B.
#include "support/md5.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace pw {
namespace {

constexpr size_t kFileChunk = 65536;  // one read of Md5File

inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Reads a little-endian 32-bit word from any alignment.
inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) {
    v = ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
  }
  return v;
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Round 1: F(b,c,d) = (b & c) | (~b & d), computed as d ^ (b & (c ^ d)).
#define PW_MD5_F(a, b, c, d, x, s, t)     \
  a += (d ^ (b & (c ^ d))) + (x) + (t);   \
  a = Rotl(a, s) + b;
// Round 2: G(b,c,d) = (b & d) | (c & ~d).  The two terms share no bits, so each is
// added on its own and the term that does not involve B is ready early.
#define PW_MD5_G(a, b, c, d, x, s, t)     \
  a += (c & ~d) + (x) + (t);              \
  a += (b & d);                           \
  a = Rotl(a, s) + b;
// Round 3: H(b,c,d) = b ^ c ^ d.
#define PW_MD5_H(a, b, c, d, x, s, t)     \
  a += ((c ^ d) ^ b) + (x) + (t);         \
  a = Rotl(a, s) + b;
// Round 4: I(b,c,d) = c ^ (b | ~d).
#define PW_MD5_I(a, b, c, d, x, s, t)     \
  a += (c ^ (b | ~d)) + (x) + (t);        \
  a = Rotl(a, s) + b;

// Digests `blocks` consecutive 64-byte blocks into `state`.
void Transform(uint32_t state[4], const uint8_t* p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    const uint32_t x0 = LoadLE32(p + 0), x1 = LoadLE32(p + 4), x2 = LoadLE32(p + 8),
                   x3 = LoadLE32(p + 12), x4 = LoadLE32(p + 16), x5 = LoadLE32(p + 20),
                   x6 = LoadLE32(p + 24), x7 = LoadLE32(p + 28), x8 = LoadLE32(p + 32),
                   x9 = LoadLE32(p + 36), x10 = LoadLE32(p + 40), x11 = LoadLE32(p + 44),
                   x12 = LoadLE32(p + 48), x13 = LoadLE32(p + 52), x14 = LoadLE32(p + 56),
                   x15 = LoadLE32(p + 60);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    PW_MD5_F(a, b, c, d, x0, 7, 0xd76aa478u)
    PW_MD5_F(d, a, b, c, x1, 12, 0xe8c7b756u)
    PW_MD5_F(c, d, a, b, x2, 17, 0x242070dbu)
    PW_MD5_F(b, c, d, a, x3, 22, 0xc1bdceeeu)
    PW_MD5_F(a, b, c, d, x4, 7, 0xf57c0fafu)
    PW_MD5_F(d, a, b, c, x5, 12, 0x4787c62au)
    PW_MD5_F(c, d, a, b, x6, 17, 0xa8304613u)
    PW_MD5_F(b, c, d, a, x7, 22, 0xfd469501u)
    PW_MD5_F(a, b, c, d, x8, 7, 0x698098d8u)
    PW_MD5_F(d, a, b, c, x9, 12, 0x8b44f7afu)
    PW_MD5_F(c, d, a, b, x10, 17, 0xffff5bb1u)
    PW_MD5_F(b, c, d, a, x11, 22, 0x895cd7beu)
    PW_MD5_F(a, b, c, d, x12, 7, 0x6b901122u)
    PW_MD5_F(d, a, b, c, x13, 12, 0xfd987193u)
    PW_MD5_F(c, d, a, b, x14, 17, 0xa679438eu)
    PW_MD5_F(b, c, d, a, x15, 22, 0x49b40821u)

    PW_MD5_G(a, b, c, d, x1, 5, 0xf61e2562u)
    PW_MD5_G(d, a, b, c, x6, 9, 0xc040b340u)
    PW_MD5_G(c, d, a, b, x11, 14, 0x265e5a51u)
    PW_MD5_G(b, c, d, a, x0, 20, 0xe9b6c7aau)
    PW_MD5_G(a, b, c, d, x5, 5, 0xd62f105du)
    PW_MD5_G(d, a, b, c, x10, 9, 0x02441453u)
    PW_MD5_G(c, d, a, b, x15, 14, 0xd8a1e681u)
    PW_MD5_G(b, c, d, a, x4, 20, 0xe7d3fbc8u)
    PW_MD5_G(a, b, c, d, x9, 5, 0x21e1cde6u)
    PW_MD5_G(d, a, b, c, x14, 9, 0xc33707d6u)
    PW_MD5_G(c, d, a, b, x3, 14, 0xf4d50d87u)
    PW_MD5_G(b, c, d, a, x8, 20, 0x455a14edu)
    PW_MD5_G(a, b, c, d, x13, 5, 0xa9e3e905u)
    PW_MD5_G(d, a, b, c, x2, 9, 0xfcefa3f8u)
    PW_MD5_G(c, d, a, b, x7, 14, 0x676f02d9u)
    PW_MD5_G(b, c, d, a, x12, 20, 0x8d2a4c8au)

    PW_MD5_H(a, b, c, d, x5, 4, 0xfffa3942u)
    PW_MD5_H(d, a, b, c, x8, 11, 0x8771f681u)
    PW_MD5_H(c, d, a, b, x11, 16, 0x6d9d6122u)
    PW_MD5_H(b, c, d, a, x14, 23, 0xfde5380cu)
    PW_MD5_H(a, b, c, d, x1, 4, 0xa4beea44u)
    PW_MD5_H(d, a, b, c, x4, 11, 0x4bdecfa9u)
    PW_MD5_H(c, d, a, b, x7, 16, 0xf6bb4b60u)
    PW_MD5_H(b, c, d, a, x10, 23, 0xbebfbc70u)
    PW_MD5_H(a, b, c, d, x13, 4, 0x289b7ec6u)
    PW_MD5_H(d, a, b, c, x0, 11, 0xeaa127fau)
    PW_MD5_H(c, d, a, b, x3, 16, 0xd4ef3085u)
    PW_MD5_H(b, c, d, a, x6, 23, 0x04881d05u)
    PW_MD5_H(a, b, c, d, x9, 4, 0xd9d4d039u)
    PW_MD5_H(d, a, b, c, x12, 11, 0xe6db99e5u)
    PW_MD5_H(c, d, a, b, x15, 16, 0x1fa27cf8u)
    PW_MD5_H(b, c, d, a, x2, 23, 0xc4ac5665u)

    PW_MD5_I(a, b, c, d, x0, 6, 0xf4292244u)
    PW_MD5_I(d, a, b, c, x7, 10, 0x432aff97u)
    PW_MD5_I(c, d, a, b, x14, 15, 0xab9423a7u)
    PW_MD5_I(b, c, d, a, x5, 21, 0xfc93a039u)
    PW_MD5_I(a, b, c, d, x12, 6, 0x655b59c3u)
    PW_MD5_I(d, a, b, c, x3, 10, 0x8f0ccc92u)
    PW_MD5_I(c, d, a, b, x10, 15, 0xffeff47du)
    PW_MD5_I(b, c, d, a, x1, 21, 0x85845dd1u)
    PW_MD5_I(a, b, c, d, x8, 6, 0x6fa87e4fu)
    PW_MD5_I(d, a, b, c, x15, 10, 0xfe2ce6e0u)
    PW_MD5_I(c, d, a, b, x6, 15, 0xa3014314u)
    PW_MD5_I(b, c, d, a, x13, 21, 0x4e0811a1u)
    PW_MD5_I(a, b, c, d, x4, 6, 0xf7537e82u)
    PW_MD5_I(d, a, b, c, x11, 10, 0xbd3af235u)
    PW_MD5_I(c, d, a, b, x2, 15, 0x2ad7d2bbu)
    PW_MD5_I(b, c, d, a, x9, 21, 0xeb86d391u)

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef PW_MD5_F
#undef PW_MD5_G
#undef PW_MD5_H
#undef PW_MD5_I

}  // namespace

void Md5Init(Md5Context* ctx) {
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
}

void Md5Update(Md5Context* ctx, const void* data, int32_t length) {
  if (length < 1 || !data) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  size_t len = static_cast<size_t>(length);

  // Bytes already waiting in the block buffer, from the bit count.
  size_t used = (ctx->count[0] >> 3) & 63;
  const uint32_t bitsLow = static_cast<uint32_t>(length) << 3;
  ctx->count[0] += bitsLow;
  if (ctx->count[0] < bitsLow) ++ctx->count[1];
  ctx->count[1] += static_cast<uint32_t>(length) >> 29;

  if (used > 0) {
    size_t room = 64 - used;
    if (len < room) {
      std::memcpy(ctx->buffer + used, in, len);
      return;
    }
    std::memcpy(ctx->buffer + used, in, room);
    Transform(ctx->state, ctx->buffer, 1);
    in += room;
    len -= room;
  }
  if (len >= 64) {
    Transform(ctx->state, in, len / 64);
    in += len & ~static_cast<size_t>(63);
    len &= 63;
  }
  if (len > 0) std::memcpy(ctx->buffer, in, len);
}

void Md5Final(Md5Context* ctx, uint8_t digest[16]) {
  uint8_t lengthBytes[8];
  StoreLE32(lengthBytes, ctx->count[0]);
  StoreLE32(lengthBytes + 4, ctx->count[1]);

  // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the bit length.
  static const uint8_t kPadding[64] = {0x80};
  size_t used = (ctx->count[0] >> 3) & 63;
  size_t padLen = used < 56 ? 56 - used : 120 - used;
  Md5Update(ctx, kPadding, static_cast<int32_t>(padLen));
  Md5Update(ctx, lengthBytes, 8);

  for (int i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, ctx->state[i]);
}

uint8_t* Md5Buffer(const void* data, int32_t length, uint8_t digest[16]) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, data, length);
  Md5Final(&ctx, digest);
  return digest;
}

char* Md5ToHex(const uint8_t digest[16], char text[33]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  text[32] = '\0';
  return text;
}

char* Md5BufferHex(const void* data, int32_t length, char text[33]) {
  uint8_t digest[16];
  Md5Buffer(data, length, digest);
  return Md5ToHex(digest, text);
}

uint8_t* Md5File(const char* path, uint8_t digest[16]) {
  if (!path) return nullptr;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kFileChunk]);
  if (!chunk) return nullptr;
  FILE* f = plat::OpenFile(path, "rb");
  if (!f) return nullptr;

  Md5Context ctx;
  Md5Init(&ctx);
  while (!std::feof(f)) {
    size_t n = std::fread(chunk.get(), 1, kFileChunk, f);
    if (n > 0) {
      Md5Update(&ctx, chunk.get(), static_cast<int32_t>(n));
    } else {
      // stdio delivers nothing only at the end of the file or on an error.
      break;
    }
  }
  // A read error part way leaves a digest of some prefix of the file; that is not the
  // file's digest, so it is not handed out as one.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return nullptr;
  Md5Final(&ctx, digest);
  return digest;
}

char* Md5FileHex(const char* path, char text[33]) {
  uint8_t digest[16] = {};
  Md5File(path, digest);
  return Md5ToHex(digest, text);
}

}  // namespace pw
