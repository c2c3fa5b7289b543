/*
 * Exercises the stream and file-system helpers against real files in temporary directories and
 * against local buffers. Table-driven cases trace MemoryStream seeking and GetParentDir, while
 * other tests check reads, writes and digests through both stream kinds. The listing tests compare
 * sorted entries gathered by ListAll, so the platform's listing order does not matter. Status
 * results are checked through ok, code and IsNotFound, which shows how platform failures map to
 * codes.
 */
#include "pack/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/md5.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

using pw::test::TempDir;

// Formats a digest through Md5ToHex into a 33-byte buffer, room for 32 characters and a
// terminator, so digests compare as strings.
std::string Hex(const uint8_t d[16]) {
  char t[33];
  return Md5ToHex(d, t);
}

// ---- MemoryStream ------------------------------------------------------------------------

TEST(MemoryStreamTest, SeekClampsToTheBuffer) {
  char buf[10] = {};
  // Each case seeks to start from the beginning, then applies offset from origin. {3, -4, 2, 6} is
  // 10 - 4 = 6 from the end, and {3, 2, 9, 3} uses an unknown origin and stays at 3. The two
  // extreme offsets check that the 64-bit arithmetic clamps to 10 and 0.
  struct Case {
    int32_t start;
    int32_t offset;
    int32_t origin;
    int32_t expected;
  } cases[] = {
      {3, -5, 0, 0},   {3, 5, 2, 10},   {3, -4, 2, 6},  {3, 4, 1, 7},   {3, -7, 1, 0},
      {3, 20, 0, 10},  {3, 2, 9, 3},    // an unknown origin leaves the position
      {3, 0x7fffffff, 1, 10},            // no overflow past the end
      {3, -0x7fffffff - 1, 2, 0},
  };
  for (const Case& c : cases) {
    MemoryStream s(buf, sizeof buf);
    ASSERT_EQ(s.Seek(c.start, 0), 0);
    EXPECT_EQ(s.Seek(c.offset, c.origin), 0);
    EXPECT_EQ(s.Tell(), c.expected) << c.start << " " << c.offset << " " << c.origin;
    // IsEOF follows the position alone, so it is true exactly for the cases ending at 10.
    EXPECT_EQ(s.IsEOF(), c.expected == 10);
  }
}

TEST(MemoryStreamTest, ReadStopsAtTheEnd) {
  char buf[] = "0123456789";
  MemoryStream s(buf, 10);
  char out[16] = {};
  EXPECT_EQ(s.Read(out, 4), 4);
  EXPECT_EQ(std::string(out, 4), "0123");
  // The second read asks for 100 but gets the 6 bytes left. The stream is then at its end, and
  // further reads, including one with a negative count, return 0.
  EXPECT_EQ(s.Read(out, 100), 6);
  EXPECT_EQ(std::string(out, 6), "456789");
  EXPECT_TRUE(s.IsEOF());
  EXPECT_EQ(s.Read(out, 1), 0);
  EXPECT_EQ(s.Read(out, -3), 0);
  EXPECT_EQ(s.GetTime(), 0u);
  EXPECT_EQ(s.GetHandle(), nullptr);
}

TEST(MemoryStreamTest, WriteNeverGrowsTheBuffer) {
  char buf[8];
  std::memset(buf, '.', sizeof buf);
  // The buffer is larger than the stream, which shows that writes stop at the stream's size while
  // the two bytes past 6 keep their dots.
  MemoryStream s(buf, 6);  // the last two bytes are outside the stream
  ASSERT_EQ(s.Seek(4, 0), 0);
  // From position 4 only 2 of the 4 bytes fit, so "ab" lands at offsets 4 and 5.
  EXPECT_EQ(s.Write("abcd", 4), 2);
  EXPECT_EQ(s.Tell(), 6);
  EXPECT_EQ(s.Write("x", 1), 0);  // at the end: nothing written
  EXPECT_EQ(s.Tell(), 6);
  EXPECT_EQ(std::string(buf, 8), "....ab..");
  EXPECT_EQ(s.GetSize(), 6);
  ASSERT_EQ(s.Seek(0, 0), 0);
  // Counts of 0 and -1 write nothing and leave the position at 0.
  EXPECT_EQ(s.Write("Z", 0), 0);
  EXPECT_EQ(s.Write("Z", -1), 0);
  EXPECT_EQ(s.Tell(), 0);
}

TEST(MemoryStreamTest, FactoryRefusesImpossibleBuffers) {
  EXPECT_EQ(OpenMemoryStream(nullptr, 5), nullptr);
  char b[1];
  EXPECT_EQ(OpenMemoryStream(b, -1), nullptr);
  // A null buffer is allowed with size 0. The stream is at its end from the start, so GetDigest
  // hashes nothing and yields the MD5 of empty input.
  Stream* empty = OpenMemoryStream(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->IsEOF());
  uint8_t d[16];
  EXPECT_EQ(empty->GetDigest(d), 0);
  EXPECT_EQ(Hex(d), "d41d8cd98f00b204e9800998ecf8427e");
  CloseStream(empty);
  CloseStream(nullptr);  // ignored
}

TEST(StreamDigestTest, RewindsAndEndsAtTheEnd) {
  std::string text(10000, 'q');
  // Every seventh byte gets a letter so the content is not uniform. 10000 bytes takes the digest
  // loop through pieces of 4096, 4096 and 1808.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  uint8_t want[16];
  Md5Buffer(text.data(), static_cast<int32_t>(text.size()), want);

  MemoryStream m(text.data(), static_cast<int32_t>(text.size()));
  // Starting away from 0 (position 1234 here, 100 bytes already read for the file below) shows
  // that GetDigest rewinds before hashing.
  ASSERT_EQ(m.Seek(1234, 0), 0);  // the digest covers the whole content anyway
  uint8_t got[16];
  EXPECT_EQ(m.GetDigest(got), 0);
  EXPECT_EQ(Hex(got), Hex(want));
  EXPECT_TRUE(m.IsEOF());

  TempDir dir;
  std::string path = dir.Write("f.bin", text);
  Stream* f = OpenFileStream(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char skip[100];
  ASSERT_EQ(f->Read(skip, 100), 100);
  EXPECT_EQ(f->GetDigest(got), 0);
  EXPECT_EQ(Hex(got), Hex(want));
  EXPECT_TRUE(f->IsEOF());
  CloseStream(f);
}

// ---- FileStream ----------------------------------------------------------------------------

TEST(FileStreamTest, ReadSeekTellAndEndOfFile) {
  TempDir dir;
  std::string path = dir.Write("a.txt", "hello world");
  Stream* s = OpenFileStream(path.c_str(), "rb");
  ASSERT_NE(s, nullptr);
  // The size comes from the path at open time: "hello world" is 11 bytes.
  EXPECT_EQ(s->GetSize(), 11);
  EXPECT_NE(s->GetHandle(), nullptr);
  char buf[32] = {};
  EXPECT_EQ(s->Read(buf, 5), 5);
  EXPECT_EQ(s->Tell(), 5);
  EXPECT_FALSE(s->IsEOF());
  // Seeking 5 back from the end reaches "world". The 32-byte request then returns 5 and sets the
  // file's end-of-file indicator, which the seek to 0 clears again.
  EXPECT_EQ(s->Seek(-5, 2), 0);
  EXPECT_EQ(s->Read(buf, 32), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_TRUE(s->IsEOF());  // the short read hit the end
  EXPECT_EQ(s->Seek(0, 0), 0);
  EXPECT_FALSE(s->IsEOF());
  EXPECT_EQ(s->Seek(-1, 0), -1);  // before the start: fseek's failure is passed on
  EXPECT_EQ(s->Write("x", 1), 0);  // opened for reading only: nothing written
  CloseStream(s);
  EXPECT_EQ(OpenFileStream(dir.file("missing.txt").c_str(), "rb"), nullptr);
}

TEST(FileStreamTest, WriteGrowsTheRecordedSize) {
  TempDir dir;
  std::string path = dir.Write("w.bin", "abc");
  Stream* s = OpenFileStream(path.c_str(), "rb+");
  ASSERT_NE(s, nullptr);
  char c;
  // The read moves to position 1, so the 4-byte write covers bytes 1 to 4 and extends the 3-byte
  // file to 5. The later write of Q at 0 stays inside and leaves the size at 5.
  ASSERT_EQ(s->Read(&c, 1), 1);  // a read, then a write at the same position
  EXPECT_EQ(s->Write("XYZW", 4), 4);
  EXPECT_EQ(s->GetSize(), 5);
  EXPECT_EQ(s->Tell(), 5);
  ASSERT_EQ(s->Seek(0, 0), 0);
  EXPECT_EQ(s->Write("Q", 1), 1);
  EXPECT_EQ(s->GetSize(), 5);  // a write inside does not change it
  CloseStream(s);
  // "abc" becomes "aXYZW" after the first write, then "QXYZW" after the overwrite at 0.
  EXPECT_EQ(TempDir::ReadFile(path), "QXYZW");
}

TEST(FileStreamTest, TimeComesFromTheOpenFile) {
  TempDir dir;
  std::string path = dir.Write("t.txt", "x");
  // The time is set on the path and read back through the open stream; a missing file maps to
  // kNotFound.
  ASSERT_TRUE(SetFileTimes(path.c_str(), 1000000000u).ok());
  Stream* s = OpenFileStream(path.c_str(), "rb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetTime(), 1000000000u);
  CloseStream(s);
  EXPECT_TRUE(SetFileTimes(dir.file("missing").c_str(), 5).IsNotFound());
}

// ---- utilities -----------------------------------------------------------------------------

TEST(FileUtilTest, SizesAndExistence) {
  TempDir dir;
  // As the later checks show, sub exists after this write, so it serves as a path that exists but
  // has no file size.
  std::string f = dir.Write("sub/f.bin", std::string(1234, 'z'));
  EXPECT_EQ(GetFileSize(f.c_str()), 1234);
  EXPECT_EQ(GetFileSize(dir.file("sub").c_str()), -1);  // a directory
  EXPECT_EQ(GetFileSize(dir.file("nothing").c_str()), -1);
  EXPECT_TRUE(FileExists(""));
  EXPECT_TRUE(FileExists(f.c_str()));
  EXPECT_TRUE(FileExists(dir.file("sub").c_str()));
  EXPECT_FALSE(FileExists(dir.file("nothing").c_str()));
}

TEST(FileUtilTest, ReadWholeFile) {
  TempDir dir;
  std::string f = dir.Write("r.txt", "0123456789");
  char buf[32] = {};
  // *count is both the limit and the result: 4 reads "0123", while a 32-byte limit on the 10-byte
  // file comes back as 10.
  int32_t n = 4;
  EXPECT_TRUE(ReadWholeFile(f.c_str(), buf, &n).ok());
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  n = sizeof buf;
  EXPECT_TRUE(ReadWholeFile(f.c_str(), buf, &n).ok());
  EXPECT_EQ(n, 10);
  n = 5;
  EXPECT_TRUE(ReadWholeFile(dir.file("missing").c_str(), buf, &n).IsNotFound());
}

TEST(FileUtilTest, GetParentDirTable) {
  struct Case {
    const char* path;
    bool ok;
    const char* parent;
  } cases[] = {
      {"a/b/c.txt", true, "a/b"}, {"a\\b", true, "a"},  {"dir/sub\\f", true, "dir/sub"},
      {"/x", true, ""},          {"plain", false, ""}, {"", false, ""},
  };
  // Each case starts with junk in out, so the check also proves out is overwritten, and emptied in
  // the false cases. "/x" succeeds with an empty parent because its separator is at index 0.
  for (const Case& c : cases) {
    char out[64];
    std::strcpy(out, "junk");
    EXPECT_EQ(GetParentDir(c.path, out, sizeof out), c.ok) << c.path;
    EXPECT_STREQ(out, c.parent) << c.path;
  }
  // With out null only the presence of a separator matters; a 2-byte buffer cannot hold the
  // 3-character parent "abc".
  EXPECT_TRUE(GetParentDir("a/b", nullptr, 0));
  char tiny[2];
  EXPECT_FALSE(GetParentDir("abc/d", tiny, sizeof tiny));  // does not fit
}

TEST(FileUtilTest, MakeDirsCreatesEveryMissingLevel) {
  TempDir dir;
  // The path mixes separators; MakeDirs splits on both and creates one, two and three.
  std::string deep = dir.str() + "/one\\two/three";
  EXPECT_TRUE(MakeDirs(deep.c_str()).ok());
  EXPECT_TRUE(FileExists((dir.str() + "/one/two/three").c_str()));
  // GetFileSize gives -1 for a directory, confirming that three was made as a directory rather
  // than a file.
  EXPECT_EQ(GetFileSize((dir.str() + "/one/two/three").c_str()), -1);
  // The second call finds the whole path present and creates nothing.
  EXPECT_TRUE(MakeDirs(deep.c_str()).ok());  // all there: nothing to do
  EXPECT_TRUE(MakeDirs((dir.str() + "/x//y/").c_str()).ok());  // empty components are skipped
  EXPECT_TRUE(FileExists((dir.str() + "/x/y").c_str()));
  EXPECT_FALSE(MakeDir((dir.str() + "/one").c_str()).ok());  // exists already
  // A file in the way cannot become a directory.
  std::string f = dir.Write("file", "x");
  // The walk up stops at the existing file, and MakeDir of the path below it fails.
  EXPECT_FALSE(MakeDirs((f + "/below").c_str()).ok());
}

TEST(FileUtilTest, ChangeAndGetCurrentDir) {
  EXPECT_EQ(ChangeDir("").code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(ChangeDir(nullptr).code(), Status::Code::kInvalidArgument);
  // The starting directory is saved and restored, since the current directory belongs to the whole
  // process.
  char before[1024];
  ASSERT_TRUE(GetCurrentDir(before, sizeof before).ok());
  TempDir dir;
  dir.Write("marker.txt", "m");
  ASSERT_TRUE(ChangeDir(dir.str().c_str()).ok());
  // A relative name now resolves inside the new current directory.
  EXPECT_TRUE(FileExists("marker.txt"));
  ASSERT_TRUE(ChangeDir(before).ok());
  char tiny[2];
  // A 2-byte buffer cannot hold the current directory, so the call fails.
  EXPECT_FALSE(GetCurrentDir(tiny, sizeof tiny).ok());
  EXPECT_TRUE(ChangeDir(dir.file("missing").c_str()).IsNotFound());
}

TEST(FileUtilTest, SetNormalAttributesMakesAFileWritable) {
  TempDir dir;
  std::string f = dir.Write("ro.txt", "x");
  // The platform layer sets and checks the read-only state directly, so observing it does not
  // depend on SetNormalAttributes.
  ASSERT_TRUE(plat::SetReadOnly(f.c_str()));
  EXPECT_FALSE(plat::IsWritable(f.c_str()));
  EXPECT_TRUE(SetNormalAttributes(f.c_str()).ok());
  EXPECT_TRUE(plat::IsWritable(f.c_str()));
  EXPECT_TRUE(SetNormalAttributes(dir.file("missing").c_str()).IsNotFound());
}

TEST(FileUtilTest, JoinPath) {
  char out[16];
  EXPECT_TRUE(JoinPath("dir", "name", out, sizeof out));
  EXPECT_STREQ(out, "dir/name");
  // "directory/longname" needs 18 characters plus a terminator, more than 16 bytes, so out is
  // emptied.
  EXPECT_FALSE(JoinPath("directory", "longname", out, sizeof out));
  EXPECT_STREQ(out, "");
}

// ---- listings ------------------------------------------------------------------------------

struct Listed {
  std::string name;
  int isDir;
  uint32_t size;
  // Ordering by name alone lets ListAll sort; equality compares all three fields.
  bool operator<(const Listed& o) const { return name < o.name; }
  bool operator==(const Listed& o) const {
    return name == o.name && isDir == o.isDir && size == o.size;
  }
};

std::vector<Listed> ListAll(DirIterator* it) {
  std::vector<Listed> out;
  while (DirEntry* e = it->Next()) {
    std::string n = e->name;
    // The platform may report . and .., so they are dropped to keep the expected lists independent
    // of it.
    if (n == "." || n == "..") continue;
    // Directory sizes are stored as 0, so the comparison does not depend on what the platform
    // reports for a directory.
    out.push_back({n, e->isDirectory, e->isDirectory ? 0u : e->size});
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PlainDirIteratorTest, ListsFilesAndDirectories) {
  TempDir dir;
  dir.Write("a.txt", "12345");
  dir.Write("sub/inner.txt", "x");
  PlainDirIterator it;
  ASSERT_TRUE(it.Open(dir.str().c_str()).ok());
  std::vector<Listed> want = {{"a.txt", 0, 5}, {"sub", 1, 0}};
  EXPECT_EQ(ListAll(&it), want);
  // Once exhausted, Next keeps returning null, and after Close as well.
  EXPECT_EQ(it.Next(), nullptr);
  it.Close();
  EXPECT_EQ(it.Next(), nullptr);
  // Reopening starts over.
  ASSERT_TRUE(it.Open(dir.str().c_str()).ok());
  // Reopening restarts the search and gives the same entries.
  EXPECT_EQ(ListAll(&it), want);

  PlainDirIterator missing;
  // Open only records the path, so a missing directory opens fine and fails on the first Next.
  ASSERT_TRUE(missing.Open(dir.file("nope").c_str()).ok());
  EXPECT_EQ(missing.Next(), nullptr);
  // 600 characters exceed the 511 that fit in the path buffer.
  EXPECT_EQ(missing.Open(std::string(600, 'p').c_str()).code(), Status::Code::kInvalidArgument);
}

TEST(PackageAwareDirIteratorTest, ShowsCompleteTriplesAsDirectories) {
  TempDir dir;
  dir.Write("game.idx", "i");
  dir.Write("game.dat", "d");
  dir.Write("game.nam", "n");
  dir.Write("Mixed.IDX", "i");  // extensions compare ignoring case
  dir.Write("Mixed.Dat", "d");
  dir.Write("Mixed.nAm", "n");
  dir.Write("half.idx", "12");  // no half.dat: an incomplete triple stays files
  dir.Write("half.nam", "123");
  dir.Write("note.txt", "abcd");
  dir.Write("folder.dat/x", "");  // a directory named like a package file stays one
  PackageAwareDirIterator it;
  ASSERT_TRUE(it.Open(dir.str().c_str()).ok());
  // Each complete triple shows up once as a directory with its base name and original case. The
  // incomplete half pair and the unrelated file keep their sizes, and folder.dat stays a directory
  // because directories are never checked for package extensions.
  std::vector<Listed> want = {
      {"Mixed", 1, 0},    {"folder.dat", 1, 0}, {"game", 1, 0},
      {"half.idx", 0, 2}, {"half.nam", 0, 3},   {"note.txt", 0, 4},
  };
  EXPECT_EQ(ListAll(&it), want);
}

}  // namespace
}  // namespace pw
