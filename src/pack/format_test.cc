/*
 * Checks with GoogleTest that each record encodes to exact bytes at its offsets and decodes back
 * unchanged, and runs the helpers through tables of cases. Byte-layout tests build the expected
 * bytes by hand and compare them as std::string through Bytes, so a mismatch prints both buffers.
 * The IndexTreeChecker cases are built from the Dir, File and End factories and cover sound trees
 * as well as each kind of rejection.
 */
#include "pack/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace pw {
namespace {

// Wraps raw bytes in a std::string so that embedded zero bytes are compared and printed by
// EXPECT_EQ.
std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(PackageHeaderTest, NewHeaderBytes) {
  PackageHeader h;
  uint8_t b[kPackageHeaderSize];
  // Pre-filling with 0xee exposes any byte EncodeTo leaves unwritten.
  std::memset(b, 0xee, sizeof b);
  h.EncodeTo(b);
  // The explicit length keeps the four zero bytes of padding; without it the string would stop at
  // the first NUL.
  std::string expected("pkvlib, 2003\0\0\0\0", 16);
  expected += std::string("\x02\x00\x00\x00", 4);  // version
  expected += std::string("\x00\x00\x01\x00", 4);  // blockSize 65536
  expected += std::string(4 + 36, '\0');           // deadBytes, reserved
  EXPECT_EQ(Bytes(b, sizeof b), expected);
  EXPECT_TRUE(h.HasSignature());
}

TEST(PackageHeaderTest, RoundTripKeepsEveryByte) {
  uint8_t in[kPackageHeaderSize];
  // Byte i is i * 7 + 1, so every byte differs; bytes 20..23 are 0x8d 0x94 0x9b 0xa2, giving
  // blockSize 0xa29b948d.
  for (int i = 0; i < kPackageHeaderSize; ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
  PackageHeader h;
  h.DecodeFrom(in);
  EXPECT_EQ(h.version, 0x867f7871u);  // bytes 16..19 = 0x71 0x78 0x7f 0x86
  EXPECT_EQ(h.blockSize, 0xa29b948du);
  EXPECT_EQ(h.deadBytes, 0xbeb7b0a9u);
  uint8_t out[kPackageHeaderSize];
  h.EncodeTo(out);
  EXPECT_EQ(Bytes(out, sizeof out), Bytes(in, sizeof in));
  // Byte 0 is 1, not the signature text.
  EXPECT_FALSE(h.HasSignature());
}

TEST(PackageHeaderTest, SignatureMustBeFollowedByZeros) {
  PackageHeader h;
  // Byte 14 lies in the zero padding after the 12-character text, so matching the text alone is
  // not enough.
  h.signature[14] = 'x';
  EXPECT_FALSE(h.HasSignature());
  PackageHeader g;
  // Changing only the case of the first letter fails too: the comparison is on exact bytes.
  g.signature[0] = 'P';
  EXPECT_FALSE(g.HasSignature());
}

TEST(IndexRecordTest, FieldsAtTheirOffsetsLittleEndian) {
  IndexRecord r;
  r.type = kRecordFile;
  r.nameOffset = 0x04030201;
  r.time = 0x08070605;
  for (int i = 0; i < 16; ++i) r.digest[i] = static_cast<uint8_t>(0x10 + i);
  r.dataOrCount = 0x24232221;
  r.sizeOrSpan = 0x28272625;
  uint8_t b[kIndexRecordSize];
  r.EncodeTo(b);
  // Each u32 appears least significant byte first; the digest is copied unchanged at bytes 9-24.
  const uint8_t expected[kIndexRecordSize] = {
      1,    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x10, 0x11,
      0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c,
      0x1d, 0x1e, 0x1f, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
  EXPECT_EQ(Bytes(b, sizeof b), Bytes(expected, sizeof expected));
  IndexRecord d;
  d.DecodeFrom(b);
  EXPECT_EQ(d.type, r.type);
  EXPECT_EQ(d.nameOffset, r.nameOffset);
  EXPECT_EQ(d.time, r.time);
  EXPECT_EQ(0, std::memcmp(d.digest, r.digest, 16));
  EXPECT_EQ(d.dataOrCount, r.dataOrCount);
  EXPECT_EQ(d.sizeOrSpan, r.sizeOrSpan);
}

TEST(BlockAndEntryHeaderTest, Bytes) {
  BlockHeader bh;
  bh.method = kBlockZlib;
  bh.storedLength = 0x00010203;
  uint8_t b[kBlockHeaderSize];
  bh.EncodeTo(b);
  // Method 1, then 0x00010203 least significant byte first.
  EXPECT_EQ(Bytes(b, 5), std::string("\x01\x03\x02\x01\x00", 5));
  BlockHeader bd;
  bd.DecodeFrom(b);
  EXPECT_EQ(bd.method, 1);
  EXPECT_EQ(bd.storedLength, 0x00010203u);

  EntryHeader eh;
  eh.blockCount = 0x11223344;
  uint8_t e[kEntryHeaderSize];
  eh.EncodeTo(e);
  EXPECT_EQ(Bytes(e, 16), std::string("\x00\x44\x33\x22\x11", 5) + std::string(11, '\0'));
  // Unknown bytes survive a copy through DecodeFrom / EncodeTo.
  e[0] = 9;
  e[15] = 7;
  EntryHeader ed;
  ed.DecodeFrom(e);
  EXPECT_EQ(ed.blockCount, 0x11223344u);
  uint8_t e2[kEntryHeaderSize];
  ed.EncodeTo(e2);
  EXPECT_EQ(Bytes(e2, 16), Bytes(e, 16));
}

TEST(SingleFileHeaderTest, LayoutAndRoundTrip) {
  SingleFileHeader h;
  h.blockSize = 0x100;
  h.time = 0x01020304;
  h.size = 0x0a0b0c0d;
  for (int i = 0; i < 16; ++i) h.digest[i] = static_cast<uint8_t>(0xa0 + i);
  uint8_t b[kSingleFileHeaderSize];
  h.EncodeTo(b);
  // Six zero bytes pad the 10-character signature to 16.
  EXPECT_EQ(Bytes(b, 16), std::string("pkv_single\0\0\0\0\0\0", 16));
  EXPECT_EQ(GetU32(b + 16), 1u);
  EXPECT_EQ(GetU32(b + 20), 0x100u);
  EXPECT_EQ(GetU32(b + 24), 0x01020304u);
  EXPECT_EQ(GetU32(b + 28), 0x0a0b0c0du);
  EXPECT_EQ(b[36], 0xa0);
  // The digest spans bytes 36-51: 0xa0 first, 0xaf last.
  EXPECT_EQ(b[51], 0xaf);
  SingleFileHeader d;
  d.DecodeFrom(b);
  EXPECT_TRUE(d.HasSignature());
  EXPECT_EQ(d.size, h.size);
  EXPECT_EQ(0, std::memcmp(d.digest, h.digest, 16));
  // Byte 12 is padding, so a nonzero byte there must fail the signature check.
  b[12] = 'z';
  d.DecodeFrom(b);
  EXPECT_FALSE(d.HasSignature());
}

// 0x7fffffff / 65536 is 32767 remainder 65535, which rounds up to 32768.
TEST(BlockCountTest, Table) {
  struct Case {
    uint32_t size;
    uint32_t blockSize;
    int32_t expected;
  } cases[] = {
      {0, 65536, 0},          {1, 65536, 1},       {65536, 65536, 1},
      {65537, 65536, 2},      {131072, 65536, 2},  {7, 1, 7},
      {0x7fffffff, 65536, 32768},
      {5, 0, -1},                                   // no block size: no division
      {5, kMaxBlockSize + 1, -1},                   // absurd block size
      {0x80000000u, 65536, -1},                     // size beyond a signed 32-bit value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlockCount(c.size, c.blockSize), c.expected) << c.size << " / " << c.blockSize;
  }
}

TEST(PathComponentsTest, SplitTable) {
  struct Case {
    const char* path;
    std::vector<std::string> parts;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a/b\\c.txt", {"a", "b", "c.txt"}},
      {"a//b", {"a", "", "b"}},
      {"/a", {"", "a"}},
      {"a/", {"a", ""}},
      {"\\", {"", ""}},
  };
  for (const Case& c : cases) {
    PathComponents p;
    ASSERT_TRUE(p.Split(c.path)) << c.path;
    std::vector<std::string> got;
    for (int i = 0; i < p.Count(); ++i) got.push_back(p.At(i));
    EXPECT_EQ(got, c.parts) << c.path;
  }
  PathComponents p;
  // A null path splits like the empty one: success with no components.
  EXPECT_TRUE(p.Split(nullptr));
  EXPECT_EQ(p.Count(), 0);
}

TEST(PathComponentsTest, AtMostSixtyFourComponents) {
  std::string path = "d";
  // Builds 64 components, "d/d/.../d"; one more must fail.
  for (int i = 1; i < 64; ++i) path += "/d";
  PathComponents p;
  EXPECT_TRUE(p.Split(path.c_str()));
  EXPECT_EQ(p.Count(), 64);
  path += "/e";
  EXPECT_FALSE(p.Split(path.c_str()));
  // A failed split leaves no components, not the 64 from the earlier call.
  EXPECT_EQ(p.Count(), 0);
}

TEST(PathComponentsTest, JoinFrom) {
  PathComponents p;
  // Splits into "a", "b", "" and "c"; joins always use '/', and index 3 is the last component.
  ASSERT_TRUE(p.Split("a\\b//c"));
  EXPECT_EQ(p.JoinFrom(0), "a/b//c");
  EXPECT_EQ(p.JoinFrom(1), "b//c");
  EXPECT_EQ(p.JoinFrom(3), "c");
  EXPECT_EQ(p.JoinFrom(4), "");
}

TEST(HashNameTest, FoldsCaseAndWraps) {
  EXPECT_EQ(HashName(""), 0u);
  EXPECT_EQ(HashName("abc"), (65u * 31u + 66u) * 31u + 67u);
  EXPECT_EQ(HashName("ReadMe.TXT"), HashName("readme.txt"));
  EXPECT_NE(HashName("["), HashName("{"));  // only letters fold ('{' - 32 == '[')
  // 31^n overflows quickly; the hash is the wrapped unsigned value.
  uint32_t h = 0;
  std::string longName(40, 'z');
  // Recomputes the hash by upper-casing 'z' by hand (minus 32) and letting the u32 wrap.
  for (char c : longName) h = h * 31u + static_cast<unsigned char>(c - 32);
  EXPECT_EQ(HashName(longName.c_str()), h);
}

TEST(BucketPrimeTest, Progression) {
  EXPECT_EQ(NextBucketPrime(0), 53u);
  EXPECT_EQ(NextBucketPrime(53), 97u);
  EXPECT_EQ(NextBucketPrime(54), 97u);
  EXPECT_EQ(NextBucketPrime(4294967290u), 4294967291u);
  // No table prime exceeds 4294967295, so the largest one is returned.
  EXPECT_EQ(NextBucketPrime(4294967295u), 4294967291u);
}

// A directory start with its direct child count and its span of inner records.
IndexRecord Dir(uint32_t count, uint32_t span) {
  IndexRecord r;
  r.type = kRecordDirStart;
  r.dataOrCount = count;
  r.sizeOrSpan = span;
  return r;
}
// A file record; only its size matters to the checker.
IndexRecord File(uint32_t size = 3) {
  IndexRecord r;
  r.type = kRecordFile;
  r.sizeOrSpan = size;
  return r;
}
IndexRecord End() {
  IndexRecord r;
  r.type = kRecordDirEnd;
  return r;
}

TEST(IndexTreeCheckerTest, Table) {
  struct Case {
    const char* what;
    std::vector<IndexRecord> recs;
    bool ok;
  } cases[] = {
      {"empty root", {Dir(0, 0), End()}, true},
      {"root with a file", {Dir(1, 1), File(), End()}, true},
      {"nested", {Dir(2, 4), Dir(1, 1), File(), End(), File(), End()}, true},
      {"no records", {}, false},
      {"root only", {Dir(0, 0)}, false},
      {"first record a file", {File(), End()}, false},
      {"root span too large", {Dir(1, 2), File(), End()}, false},
      {"root span too small", {Dir(1, 0), File(), End()}, false},
      {"child count wrong", {Dir(2, 1), File(), End()}, false},
      {"inner span wrong", {Dir(1, 3), Dir(1, 2), File(), End(), End()}, false},
      {"record after the root's end", {Dir(0, 0), End(), File()}, false},
      {"second root", {Dir(0, 0), End(), Dir(0, 0), End()}, false},
      {"unknown type", {Dir(1, 1), IndexRecord{}, End()}, false},
      {"file too large", {Dir(1, 1), File(0x80000000u), End()}, false},
      {"unclosed directory", {Dir(1, 2), Dir(0, 0), End()}, false},
  };
  for (const Case& c : cases) {
    IndexTreeChecker chk;
    bool ok = true;
    // Add is evaluated before && so every record is still fed after a failure, which checks that
    // failures stick.
    for (const IndexRecord& r : c.recs) ok = chk.Add(r) && ok;
    // A case passes only when every Add succeeded and Finish accepts the whole tree.
    EXPECT_EQ(ok && chk.Finish(), c.ok) << c.what;
  }
}

TEST(NameAtOffsetTest, StaysInsideTheTable) {
  // The literal is split after \x04 so that "abc" is not read as more hex digits of that escape;
  // offset 0 holds an empty name, offset 2 "abc", offset 7 "zz".
  const char table[] = "\x01\0\x04" "abc\0\x03zz";  // root, "abc", then "zz" unterminated
  size_t size = sizeof table - 1;                     // without the literal's own NUL
  EXPECT_STREQ(NameAtOffset(table, size, 0), "");
  EXPECT_STREQ(NameAtOffset(table, size, 2), "abc");
  // The name starts at 8, and the two bytes left hold no NUL.
  EXPECT_EQ(NameAtOffset(table, size, 7), nullptr);     // "zz" not terminated
  // offset + 1 equals size, leaving no byte for the name.
  EXPECT_EQ(NameAtOffset(table, size, size - 1), nullptr);
  EXPECT_EQ(NameAtOffset(table, size, 1000), nullptr);
  // Must not wrap around to offset 0.
  EXPECT_EQ(NameAtOffset(table, size, 0xffffffffu), nullptr);
  EXPECT_EQ(NameAtOffset(nullptr, 0, 0), nullptr);
}

TEST(FileNameTest, FormsBaseDotExtension) {
  char out[16];
  EXPECT_TRUE(FormPackageFileName(out, sizeof out, "dir/pkg", kExtIndex));
  EXPECT_STREQ(out, "dir/pkg.idx");
  // "dir/pkg.idx" needs 12 bytes with its NUL, more than the 8 given.
  EXPECT_FALSE(FormPackageFileName(out, 8, "dir/pkg", kExtIndex));
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace pw
