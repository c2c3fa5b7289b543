#include "tools/patchwell/single_file_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "pack/package_reader.h"
#include "pack/stream.h"
#include "support/md5.h"
#include "tests/support/temp_dir.h"

namespace pw::tool {
namespace {

std::string Compressible(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog ";
  return s.substr(0, n);
}

std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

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
  bool ok = got == s->GetSize() && s->Read(digest, 1) <= 0;
  *time = s->GetTime();
  s->GetDigest(digest);
  CloseStream(s);
  CloseStream(file);
  return ok;
}

TEST(SingleFileWriterTest, RoundTripsThroughTheLibraryReader) {
  pw::test::TempDir dir;
  const uint32_t bs = 1024;
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{bs - 1}, size_t{bs}, size_t{bs + 1}, size_t{3 * bs + 7}}) {
    for (bool random : {false, true}) {
      for (const char* key : {kPackageKey, ""}) {
        SCOPED_TRACE(std::to_string(size) + (random ? " random" : " text") + (*key ? " key" : " no key"));
        std::string content = random ? Random(size, static_cast<unsigned>(size)) : Compressible(size);
        std::string out = dir.file("out.pkv");
        SingleFileOptions opts;
        opts.blockSize = bs;
        opts.key = key;
        opts.time = 1234567890;
        Stream* in = OpenMemoryStream(content.data(), static_cast<int32_t>(content.size()));
        std::string error;
        uint8_t written[16];
        ASSERT_TRUE(WriteSingleFile(in, out, opts, &error, written)) << error;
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
        EXPECT_EQ(0, std::memcmp(expected, written, 16));
      }
    }
  }
}

TEST(SingleFileWriterTest, HeaderBlockTableAndBlockMethods) {
  pw::test::TempDir dir;
  const uint32_t bs = 4096;
  // Block 0 compresses, block 1 does not.
  std::string content = Compressible(bs) + Random(bs, 7);
  SingleFileOptions opts;
  opts.blockSize = bs;
  opts.time = 42;
  Stream* in = OpenMemoryStream(content.data(), static_cast<int32_t>(content.size()));
  std::string error;
  ASSERT_TRUE(WriteSingleFile(in, dir.file("x"), opts, &error)) << error;
  CloseStream(in);
  std::string f = dir.Read("x");
  ASSERT_GE(f.size(), 64u + 8u);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(f.data());
  EXPECT_EQ(0, std::memcmp(b, "pkv_single\0\0\0\0\0\0", 16));
  EXPECT_EQ(1u, GetU32(b + 16));
  EXPECT_EQ(bs, GetU32(b + 20));
  EXPECT_EQ(42u, GetU32(b + 24));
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
  EXPECT_EQ(5 + stored0, second);
  EXPECT_EQ(kBlockStored, b[area + second]);
  EXPECT_EQ(bs, GetU32(b + area + second + 1));
  EXPECT_EQ(area + second + 5 + bs, f.size());
  // Enciphered with the built-in key: the raw block is not stored in the clear.
  EXPECT_NE(content.substr(bs, 64), f.substr(area + second + 5, 64));
}

TEST(SingleFileWriterTest, SameInputGivesSameBytes) {
  pw::test::TempDir dir;
  std::string content = Compressible(70000) + Random(70000, 3);
  for (const char* name : {"a", "b"}) {
    Stream* in = OpenMemoryStream(content.data(), static_cast<int32_t>(content.size()));
    std::string error;
    SingleFileOptions opts;
    opts.time = 99;
    ASSERT_TRUE(WriteSingleFile(in, dir.file(name), opts, &error)) << error;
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

TEST(SingleFileWriterTest, RefusesBadSourcesAndOptionsWithoutLeavingFiles) {
  pw::test::TempDir dir;
  struct Case {
    const char* what;
    int32_t announced, actual;
    uint32_t blockSize;
    std::string key;
  } cases[] = {
      {"short source", 100000, 5000, kDefaultBlockSize, kPackageKey},
      {"long source", 10, 5000, kDefaultBlockSize, kPackageKey},
      {"zero block size", 10, 10, 0, kPackageKey},
      {"huge block size", 10, 10, kMaxBlockSize + 1, kPackageKey},
      {"key too long", 10, 10, kDefaultBlockSize, std::string(128, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LyingStream in(c.announced, c.actual);
    SingleFileOptions opts;
    opts.blockSize = c.blockSize;
    opts.key = c.key;
    std::string error;
    EXPECT_FALSE(WriteSingleFile(&in, dir.file("out"), opts, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.pwtmp")));
  }
  // An existing target survives a failed write untouched.
  dir.Write("keep", "old content");
  LyingStream in(100000, 10);
  std::string error;
  EXPECT_FALSE(WriteSingleFile(&in, dir.file("keep"), SingleFileOptions(), &error));
  EXPECT_EQ("old content", dir.Read("keep"));
}

}  // namespace
}  // namespace pw::tool
