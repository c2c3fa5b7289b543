/*
 * Tests the single-file package reader and writer. The reader tests build packages byte by byte
 * with zlib in MakeSingle, so they do not depend on WriteSingleFile. The writer tests read their
 * output back through OpenSingleFileStream and check the exact header and table layout. They also
 * check that repeated writes give identical bytes and that a refused source or option leaves
 * neither a target nor a temporary file behind. LyingStream supplies sources whose announced size
 * disagrees with what they deliver.
 */
#include "pack/single_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "pack/entry_cipher.h"
#include "tests/support/content.h"
#include "tests/support/package_fixtures.h"
#include "pack/stream.h"
#include "support/md5.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

using test::RandomBytes;
using test::ReadAll;
using test::TextContent;
using test::U32;

// The update client's built-in key, which releases wrap their files with.
constexpr char kKey[] = "tobranekilvasume";

// Repeats one sentence and cuts it to exactly n bytes, so zlib shrinks every block of it.
std::string Compressible(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog ";
  return s.substr(0, n);
}

// Seeded, so the same seed always gives the same bytes; zlib cannot shrink the content, so blocks
// end up stored as they are.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// ---- reading -------------------------------------------------------------------------------

// A single-file package of content, blocks compressed (when that helps) and enciphered
// with key (when given).
std::string MakeSingle(const std::string& content, uint32_t bs, const char* key,
                       uint32_t time = 4321) {
  SingleFileHeader h;
  h.blockSize = bs;
  h.time = time;
  h.size = static_cast<uint32_t>(content.size());
  Md5Buffer(content.data(), static_cast<int32_t>(content.size()), h.digest);
  uint8_t hb[kSingleFileHeaderSize];
  h.EncodeTo(hb);
  std::string out(reinterpret_cast<char*>(hb), sizeof hb);
  EntryCipher cipher;
  cipher.SetKey(key);
  std::string table, blocks;
  // For each block, a zlib try at level 6 is kept only when it is not larger, and the table entry
  // is the length of the block area so far, measured from the table's end. Each block is written
  // as a method byte (1 zlib, 0 stored), a four-byte stored length, then the stored bytes, which
  // are enciphered after compression.
  for (size_t at = 0; at < content.size(); at += bs) {
    std::string raw = content.substr(at, bs);
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(n, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &n,
              reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
    packed.resize(n);
    bool zipped = packed.size() <= raw.size();
    std::string stored = zipped ? packed : raw;
    cipher.Encipher(reinterpret_cast<uint8_t*>(stored.data()), static_cast<int32_t>(stored.size()));
    table += U32(static_cast<uint32_t>(blocks.size()));
    blocks += static_cast<char>(zipped ? 1 : 0);
    blocks += U32(static_cast<uint32_t>(stored.size()));
    blocks += stored;
  }
  return out + table + blocks;
}

TEST(SingleFileStreamTest, UnpacksWithAndWithoutKey) {
  std::string content = TextContent(20000) + RandomBytes(3000);
  for (const char* key : {"", kKey}) {
    std::string file = MakeSingle(content, 4096, key);
    MemoryStream src(file.data(), static_cast<int32_t>(file.size()));
    // The same key, "" or kKey, is given to the reader as to MakeSingle.
    Stream* s = OpenSingleFileStream(&src, key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetSize(), static_cast<int32_t>(content.size()));
    EXPECT_EQ(s->GetTime(), 4321u);
    // The stream is read-only, so writes fail with -1.
    EXPECT_EQ(s->Write("x", 1), -1);
    EXPECT_EQ(ReadAll(s), content);
    uint8_t d[16];
    EXPECT_EQ(s->GetDigest(d), 0);
    uint8_t want[16];
    Md5Buffer(content.data(), static_cast<int32_t>(content.size()), want);
    EXPECT_EQ(0, std::memcmp(d, want, 16));
    // Position 4095 is the last byte of block 0, so the two-byte read spans blocks 0 and 1.
    ASSERT_EQ(s->Seek(4095, 0), 0);
    char two[2];
    EXPECT_EQ(s->Read(two, 2), 2);
    EXPECT_EQ(std::string(two, 2), content.substr(4095, 2));
    delete s;
    // The source is borrowed, not closed.
    EXPECT_EQ(src.Seek(0, 0), 0);
    EXPECT_EQ(src.Tell(), 0);
  }
  // An empty content.
  std::string empty = MakeSingle("", 4096, nullptr);
  MemoryStream src(empty.data(), static_cast<int32_t>(empty.size()));
  Stream* s = OpenSingleFileStream(&src, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsEOF());
  char c;
  EXPECT_EQ(s->Read(&c, 1), 0);
  delete s;
}

TEST(SingleFileStreamTest, RecognisesOnlySingleFilePackages) {
  std::string good = MakeSingle("hello", 4096, nullptr);
  // The cases patch single fields of a valid header: version at byte 16, block size at 20, content
  // size at 28. "short header" is one byte short of the 64-byte header.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"plain text", "just some text that is not a package at all, long enough for a header!"},
      {"short header", good.substr(0, 63)},
      {"package signature", "pkvlib, 2003" + good.substr(12)},
      {"version 0", good.substr(0, 16) + U32(0) + good.substr(20)},
      {"block size 0", good.substr(0, 20) + U32(0) + good.substr(24)},
      {"huge block size", good.substr(0, 20) + U32(0x7fffffff) + good.substr(24)},
      {"size beyond 2 GiB", good.substr(0, 28) + U32(0x90000000u) + good.substr(32)},
      {"table beyond the file", good.substr(0, 28) + U32(0x7ffffff0u) + good.substr(32)},
  };
  for (const Case& c : cases) {
    std::string bytes = c.bytes;
    MemoryStream src(bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(OpenSingleFileStream(&src, nullptr), nullptr) << c.what;
  }
  // Any version of 1 or more is accepted.
  std::string v7 = good.substr(0, 16) + U32(7) + good.substr(20);
  MemoryStream src(v7.data(), static_cast<int32_t>(v7.size()));
  Stream* s = OpenSingleFileStream(&src, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(s), "hello");
  delete s;
}

TEST(SingleFileStreamTest, DamagedBlockFailsTheRead) {
  std::string content = RandomBytes(300);
  // 300 random bytes at block size 128 make blocks of 128, 128 and 44 bytes, all stored.
  std::string file = MakeSingle(content, 128, nullptr);  // 3 stored blocks
  // Block 1 claims more stored bytes than a block holds.
  uint32_t table1 = GetU32(reinterpret_cast<const uint8_t*>(file.data()) + 64 + 4);
  // Table offsets count from the end of the 12-byte table, and the + 1 below skips the method byte
  // to reach the stored length.
  size_t hdr = 64 + 12 + table1;
  std::string bad = file;
  std::memcpy(&bad[hdr + 1], "\x81\0\0\0", 4);
  MemoryStream src(bad.data(), static_cast<int32_t>(bad.size()));
  Stream* s = OpenSingleFileStream(&src, nullptr);
  ASSERT_NE(s, nullptr);
  char buf[200];
  // The first 100 bytes lie wholly in block 0; the next 100 need block 1, and once that fails the
  // stream keeps failing.
  EXPECT_EQ(s->Read(buf, 100), 100);
  EXPECT_EQ(s->Read(buf, 100), -1);  // block 1 is needed and cannot be read
  EXPECT_EQ(s->Read(buf, 1), -1);
  delete s;
  // A file cut short inside its last block.
  std::string cut = file.substr(0, file.size() - 10);
  MemoryStream src2(cut.data(), static_cast<int32_t>(cut.size()));
  s = OpenSingleFileStream(&src2, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Read(buf, 200), 200);
  EXPECT_EQ(s->Read(buf, 56), 56);
  EXPECT_EQ(s->Read(buf, 1), -1);
  delete s;
}

// ---- writing -------------------------------------------------------------------------------

// Reads a single-file package back through the library's reader.
bool ReadBack(const std::string& path, const char* key, std::string* content, uint32_t* time, uint8_t digest[16]) {
  Stream* file = OpenFileStream(path.c_str(), "rb");
  if (!file) return false;
  Stream* s = OpenSingleFileStream(file, key);
  if (!s) {
    CloseStream(file);
    return false;
  }
  content->assign(static_cast<size_t>(s->GetSize()), '\0');
  int32_t got = 0;
  while (got < s->GetSize()) {
    int32_t n = s->Read(content->data() + got, s->GetSize() - got);
    if (n <= 0) break;
    got += n;
  }
  // The digest buffer serves as a one-byte scratch for this end-of-stream check before GetDigest
  // overwrites it.
  bool ok = got == s->GetSize() && s->Read(digest, 1) <= 0;
  *time = s->GetTime();
  s->GetDigest(digest);
  // The package stream is closed before the file stream it borrows.
  CloseStream(s);
  CloseStream(file);
  return ok;
}

TEST(SingleFileTest, RoundTripsThroughTheReader) {
  pw::test::TempDir dir;
  const uint32_t bs = 1024;
  // Sizes probe the block boundaries: empty, one byte, just under, at and just over one block, and
  // 3 * bs + 7, which needs four blocks with a 7-byte last one.
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{bs - 1}, size_t{bs}, size_t{bs + 1}, size_t{3 * bs + 7}}) {
    for (bool random : {false, true}) {
      for (const char* key : {kKey, ""}) {
        SCOPED_TRACE(std::to_string(size) + (random ? " random" : " text") + (*key ? " key" : " no key"));
        std::string content = random ? Random(size, static_cast<unsigned>(size)) : Compressible(size);
        std::string out = dir.file("out.pkv");
        SingleFileOptions opts;
        opts.blockSize = bs;
        opts.key = key;
        opts.time = 1234567890;
        Stream* in = OpenMemoryStream(content.data(), static_cast<int32_t>(content.size()));
        uint8_t written[16];
        Status s = WriteSingleFile(in, out, opts, written);
        ASSERT_TRUE(s.ok()) << s.ToString();
        CloseStream(in);

        std::string back;
        uint32_t time = 0;
        uint8_t digest[16];
        ASSERT_TRUE(ReadBack(out, key, &back, &time, digest));
        EXPECT_EQ(content, back);
        EXPECT_EQ(1234567890u, time);
        uint8_t expected[16];
        Md5Buffer(content.data(), static_cast<int32_t>(content.size()), expected);
        EXPECT_EQ(0, std::memcmp(expected, digest, 16));
        // The digest WriteSingleFile hands out must match both the one stored in the header and
        // one computed directly.
        EXPECT_EQ(0, std::memcmp(expected, written, 16));
      }
    }
  }
}

TEST(SingleFileTest, HeaderBlockTableAndBlockMethods) {
  pw::test::TempDir dir;
  const uint32_t bs = 4096;
  // Block 0 compresses, block 1 does not.
  std::string content = Compressible(bs) + Random(bs, 7);
  SingleFileOptions opts;
  opts.blockSize = bs;
  opts.key = kKey;
  opts.time = 42;
  Stream* in = OpenMemoryStream(content.data(), static_cast<int32_t>(content.size()));
  Status s = WriteSingleFile(in, dir.file("x"), opts);
  ASSERT_TRUE(s.ok()) << s.ToString();
  CloseStream(in);
  std::string f = dir.Read("x");
  // The file must hold at least the 64-byte header plus a two-entry table.
  ASSERT_GE(f.size(), 64u + 8u);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(f.data());
  EXPECT_EQ(0, std::memcmp(b, "pkv_single\0\0\0\0\0\0", 16));
  EXPECT_EQ(1u, GetU32(b + 16));
  EXPECT_EQ(bs, GetU32(b + 20));
  EXPECT_EQ(42u, GetU32(b + 24));
  // The content size is 2 * bs = 8192, and the digest starts at byte 36.
  EXPECT_EQ(2 * bs, GetU32(b + 28));
  uint8_t digest[16];
  Md5Buffer(content.data(), static_cast<int32_t>(content.size()), digest);
  EXPECT_EQ(0, std::memcmp(b + 36, digest, 16));
  // Block table from byte 64, offsets measured from its end.
  const size_t area = 64 + 8;
  EXPECT_EQ(0u, GetU32(b + 64));
  uint32_t second = GetU32(b + 68);
  EXPECT_EQ(kBlockZlib, b[area]);
  uint32_t stored0 = GetU32(b + area + 1);
  EXPECT_LT(stored0, bs);
  // Block 1 starts right after block 0's 5-byte block header and its stored bytes.
  EXPECT_EQ(5 + stored0, second);
  EXPECT_EQ(kBlockStored, b[area + second]);
  // The random block is stored as it is, so its stored length equals the block size and the file
  // ends right after it.
  EXPECT_EQ(bs, GetU32(b + area + second + 1));
  EXPECT_EQ(area + second + 5 + bs, f.size());
  // Enciphered with the built-in key: the raw block is not stored in the clear.
  EXPECT_NE(content.substr(bs, 64), f.substr(area + second + 5, 64));
}

TEST(SingleFileTest, SameInputGivesSameBytes) {
  pw::test::TempDir dir;
  // Both copies use the same content and a fixed time, so every header field and block agrees.
  std::string content = Compressible(70000) + Random(70000, 3);
  for (const char* name : {"a", "b"}) {
    Stream* in = OpenMemoryStream(content.data(), static_cast<int32_t>(content.size()));
    SingleFileOptions opts;
    opts.key = kKey;
    opts.time = 99;
    Status s = WriteSingleFile(in, dir.file(name), opts);
    ASSERT_TRUE(s.ok()) << s.ToString();
    CloseStream(in);
  }
  EXPECT_EQ(dir.Read("a"), dir.Read("b"));
}

// A stream that announces more than it delivers, or delivers more than it announces.
class LyingStream : public ReadOnlyStream {
 public:
  LyingStream(int32_t announced, int32_t actual) : announced_(announced), left_(actual) {}
  int32_t GetSize() override { return announced_; }
  uint32_t GetTime() override { return 0; }
  // Fills with 'x' until the actual byte count runs out, then returns 0 whatever GetSize
  // announced.
  int32_t Read(void* buffer, int32_t count) override {
    int32_t n = count < left_ ? count : left_;
    std::memset(buffer, 'x', static_cast<size_t>(n));
    left_ -= n;
    return n;
  }
  int32_t Seek(int32_t, int32_t) override { return -1; }
  bool IsEOF() override { return left_ == 0; }
  int32_t Tell() override { return 0; }

 private:
  int32_t announced_;
  int32_t left_;
};

TEST(SingleFileTest, RefusesBadSourcesAndOptionsWithoutLeavingFiles) {
  pw::test::TempDir dir;
  struct Case {
    const char* what;
    int32_t announced, actual;
    uint32_t blockSize;
    std::string key;
    Status::Code code;
  } cases[] = {
      {"short source", 100000, 5000, kDefaultBlockSize, kKey, Status::Code::kCorrupt},
      {"long source", 10, 5000, kDefaultBlockSize, kKey, Status::Code::kCorrupt},
      {"zero block size", 10, 10, 0, kKey, Status::Code::kInvalidArgument},
      {"huge block size", 10, 10, kMaxBlockSize + 1, kKey, Status::Code::kInvalidArgument},
      {"key too long", 10, 10, kDefaultBlockSize, std::string(128, 'k'),
       Status::Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LyingStream in(c.announced, c.actual);
    SingleFileOptions opts;
    opts.blockSize = c.blockSize;
    opts.key = c.key;
    Status s = WriteSingleFile(&in, dir.file("out"), opts);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.code(), c.code) << s.ToString();
    EXPECT_FALSE(s.message().empty());
    // A refused write must leave neither the target nor the AtomicFile temporary beside it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.pwtmp")));
  }
  // An existing target survives a failed write untouched.
  dir.Write("keep", "old content");
  LyingStream in(100000, 10);
  SingleFileOptions opts;
  opts.key = kKey;
  // The source announces 100000 bytes but delivers 10, so the write fails inside the block loop
  // after the temporary file is opened.
  EXPECT_FALSE(WriteSingleFile(&in, dir.file("keep"), opts).ok());
  EXPECT_EQ("old content", dir.Read("keep"));
}

}  // namespace
}  // namespace pw
