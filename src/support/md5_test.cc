/*
 * Checks the MD5 routines against published vectors and against each other. The text, raw and hex
 * forms must agree. Splitting input into pieces or starting it at an odd address must not change a
 * digest, and file digests must equal buffer digests. Each test builds its own context or
 * temporary directory, so no state passes between tests.
 */
#include "support/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pw {
namespace {

// The result points into the local text buffer, and the std::string copies it before that buffer
// goes out of scope.
std::string HexOf(const std::string& data) {
  char text[33];
  return Md5BufferHex(data.data(), static_cast<int32_t>(data.size()), text);
}

// Bytes that are not periodic within a block, so misplaced words change the digest.
std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    // One linear congruential step. The byte comes from the high bits because the low bits of such
    // a generator repeat with short periods.
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

struct Vector {
  const char* input;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321TestSuite) {
  for (const Vector& v : kRfc1321) {
    SCOPED_TRACE(v.input);
    EXPECT_EQ(HexOf(v.input), v.digest);

    uint8_t raw[16];
    uint8_t* r = Md5Buffer(v.input, static_cast<int32_t>(std::strlen(v.input)), raw);
    EXPECT_EQ(r, raw);
    char text[33];
    EXPECT_STREQ(Md5ToHex(raw, text), v.digest);
  }
}

TEST(Md5, RawDigestIsStateWordsLittleEndian) {
  uint8_t raw[16];
  Md5Buffer("abc", 3, raw);
  // These are the "abc" vector's hex pairs in order, so the raw bytes are laid out exactly as the
  // text form reads.
  const uint8_t expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, std::memcmp(raw, expected, 16));
}

// Padding boundaries: lengths around 55/56/64 bytes take one or two final blocks.
TEST(Md5, LengthsAroundThePaddingBoundary) {
  // At 55 bytes the padding byte and the 8-byte length still fit one final block (55 + 1 + 8 =
  // 64). At 56 they need a second block, and 64 fills a block exactly.
  const Vector cases[] = {
      {"0123456789012345678901234567890123456789012345678901234",  // 55
       "6e7a4fc92eb1c3f6e652425bcc8d44b5"},
      {"01234567890123456789012345678901234567890123456789012345",  // 56
       "8af270b2847610e742b0791b53648c09"},
      {"0123456789012345678901234567890123456789012345678901234567890123",  // 64
       "7f7bfd348709deeaace19e3f535f8c54"},
  };
  for (const Vector& v : cases) {
    SCOPED_TRACE(std::strlen(v.input));
    EXPECT_EQ(HexOf(v.input), v.digest);
  }
}

TEST(Md5, PiecesGiveTheSameDigestAsOneUpdate) {
  const std::string data = Pattern(5000);
  uint8_t whole[16];
  Md5Buffer(data.data(), static_cast<int32_t>(data.size()), whole);

  // Piece sizes cycle through each plan. Sizes 63, 64 and 65 land just before, on and after a
  // block edge, so both the buffered path and the direct path run.
  const std::vector<std::vector<size_t>> plans = {
      {1}, {63}, {64}, {65}, {1, 63, 64, 65}, {65, 1, 127, 3}, {4999}};
  for (const auto& plan : plans) {
    Md5Context ctx;
    Md5Init(&ctx);
    size_t pos = 0;
    for (size_t k = 0; pos < data.size(); ++k) {
      // The last piece is cut to what remains, so the {4999} plan updates 4999 bytes and then 1.
      size_t n = std::min(plan[k % plan.size()], data.size() - pos);
      Md5Update(&ctx, data.data() + pos, static_cast<int32_t>(n));
      pos += n;
    }
    uint8_t pieces[16];
    Md5Final(&ctx, pieces);
    EXPECT_EQ(0, std::memcmp(whole, pieces, 16)) << "first piece size " << plan[0];
  }
}

TEST(Md5, UnalignedInputDigestsTheSame) {
  const std::string data = Pattern(1024 + 3);
  uint8_t aligned[16];
  uint8_t shifted[16];
  std::string copy = data.substr(3);
  Md5Buffer(copy.data(), static_cast<int32_t>(copy.size()), aligned);
  // Three bytes into the string, the same bytes sit at a different address than in copy's own
  // buffer.
  Md5Buffer(data.data() + 3, static_cast<int32_t>(copy.size()), shifted);
  EXPECT_EQ(0, std::memcmp(aligned, shifted, 16));
}

TEST(Md5, NegativeOrZeroLengthLeavesTheContextUnchanged) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, "0123456789", 10);  // a partial block is waiting
  Md5Context before;
  // A byte copy of the whole context, including the waiting partial block, so any change at all is
  // caught.
  std::memcpy(&before, &ctx, sizeof ctx);

  Md5Update(&ctx, "xyz", -1);
  Md5Update(&ctx, "xyz", 0);
  Md5Update(&ctx, "xyz", INT32_MIN);
  EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));

  uint8_t digest[16];
  Md5Final(&ctx, digest);
  char text[33];
  EXPECT_STREQ(Md5ToHex(digest, text), "781e5e245d69b566979b86e28d23f2c7");  // "0123456789"
}

// 512 MiB of zeros: the bit count passes 2^32 and must carry into its high word.
TEST(Md5, BitCountCarriesIntoTheHighWord) {
  const std::vector<uint8_t> zeros(65536, 0);
  Md5Context ctx;
  Md5Init(&ctx);
  // 8192 × 65536 bytes is 2^29 bytes, which is 2^32 bits, so the low word wraps to 0 and the high
  // word becomes 1.
  for (int i = 0; i < 8192; ++i) Md5Update(&ctx, zeros.data(), 65536);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
  // The copy is taken before Final, which leaves the context unfit for more input. It continues
  // from the same count with one byte past the carry.
  Md5Context oneMore = ctx;
  uint8_t digest[16];
  char text[33];
  Md5Final(&ctx, digest);
  EXPECT_STREQ(Md5ToHex(digest, text), "aa559b4e3523a6c931f08f4df52d58f2");
  Md5Update(&oneMore, zeros.data(), 1);
  Md5Final(&oneMore, digest);
  EXPECT_STREQ(Md5ToHex(digest, text), "ea3b62c6b93cb3625a1fd76777985f5a");
}

TEST(Md5File, FilesMatchTheBufferDigest) {
  pw::test::TempDir dir;
  // One read exactly, one read and a byte, a multiple of 64 spanning several reads,
  // and the empty file.
  const size_t sizes[] = {65536, 65537, 64 * 3000, 0, 1};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // The seed depends on the size, so each file's contents differ.
    const std::string data = Pattern(size, static_cast<uint32_t>(size) + 7);
    const std::string path = dir.Write("f" + std::to_string(size) + ".bin", data);

    uint8_t expected[16];
    Md5Buffer(data.data(), static_cast<int32_t>(data.size()), expected);
    uint8_t got[16];
    EXPECT_EQ(Md5File(path.c_str(), got), got);
    EXPECT_EQ(0, std::memcmp(expected, got, 16));

    char text[33];
    EXPECT_EQ(std::string(Md5FileHex(path.c_str(), text)), HexOf(data));
  }
}

TEST(Md5File, UnopenablePathGivesZerosAndNull) {
  pw::test::TempDir dir;
  const std::string missing = dir.file("no-such-file.bin");

  uint8_t digest[16];
  // The 0xAB fill shows whether Md5File wrote anything before it failed.
  std::memset(digest, 0xAB, sizeof digest);
  EXPECT_EQ(Md5File(missing.c_str(), digest), nullptr);
  for (uint8_t b : digest) EXPECT_EQ(b, 0xAB);  // untouched

  char text[33];
  std::memset(text, 'x', sizeof text);
  // Md5FileHex still returns text on failure, filled with 32 zeros, where Md5File returns null.
  EXPECT_EQ(Md5FileHex(missing.c_str(), text), text);
  EXPECT_STREQ(text, "00000000000000000000000000000000");
}

// A directory opens on some systems but cannot be read: no digest is handed out for it.
TEST(Md5File, UnreadablePathIsNotDigested) {
  pw::test::TempDir dir;
  uint8_t digest[16];
  std::memset(digest, 0xAB, sizeof digest);
  // dir.str() names the directory itself, not a file inside it.
  EXPECT_EQ(Md5File(dir.str().c_str(), digest), nullptr);
  for (uint8_t b : digest) EXPECT_EQ(b, 0xAB);
  char text[33];
  EXPECT_STREQ(Md5FileHex(dir.str().c_str(), text), "00000000000000000000000000000000");
}

}  // namespace
}  // namespace pw
