/*
 * Checks PackageWriter from three sides: the exact bytes it leaves in the index, the name table
 * and the data file; the record tree it holds in memory, flattened by Dump; and what PackageReader
 * reads back once an index has been written. Most tests first build a closed package holding only
 * its root with MakeNewPackage, then reopen it with OpenForUpdate, edit it, and end with Close,
 * Commit or Abandon. ParseEntry and Zlib let stored blocks be compared byte for byte with freshly
 * compressed content. A final random walk runs path-style edits across three reopenings against a
 * plain map model.
 */
#include "pack/package_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pack/entry_cipher.h"
#include "pack/package_reader.h"
#include "support/md5.h"
#include "tests/support/content.h"
#include "tests/support/package_fixtures.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

using test::CompressibleBinary;
using test::FakeStream;
using test::RandomBytes;
using test::ReadAll;
using test::TextContent;
using test::U32;
using pw::test::TempDir;

// Key text shared by the writer, a separate EntryCipher and the reader, so that bytes enciphered
// by one can be deciphered by the others.
const char kKey[] = "tobranekilvasume";

// The buffer holds 32 hex digits plus a terminator, and the result is turned into a std::string
// before the buffer goes out of scope.
std::string Hex(const uint8_t d[16]) {
  char t[33];
  return Md5ToHex(d, t);
}

// The hex MD5 of a whole string, compared with the digest a record keeps of its plain content.
std::string Md5Of(const std::string& s) {
  char t[33];
  return Md5BufferHex(s.data(), static_cast<int32_t>(s.size()), t);
}

// A new package with its root, closed.
void MakeNewPackage(const std::string& base, uint32_t blockSize = kDefaultBlockSize) {
  // Create, BeginDir(""), EndDir and Close give the smallest complete package: a header, the
  // root's start and end records, the empty root name, and an empty data file.
  PackageWriter w;
  ASSERT_TRUE(w.Create(base.c_str(), blockSize).ok());
  ASSERT_TRUE(w.BeginDir("").ok());
  w.EndDir();
  ASSERT_TRUE(w.Close().ok());
}

// One stored block: its method byte (0 for raw, 1 for zlib, as the compression tests show) and the
// bytes that follow its length field.
struct StoredBlock {
  uint8_t method;
  std::string bytes;
};

// The blocks of the entry at `off` in a data file, as stored.
std::vector<StoredBlock> ParseEntry(const std::string& dat, uint32_t off) {
  // The reads follow the entry layout the byte tests pin down: a 16-byte header whose block count
  // is the 32-bit word after its first byte, then one 32-bit offset per block, counted from the
  // end of that table.
  std::vector<StoredBlock> out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(dat.data());
  uint32_t b = GetU32(p + off + 1);
  // The blocks start after the header and the table. For a 17-byte file in 16-byte blocks, b = 2,
  // so area = off + 16 + 8, and the offsets are 0 and 21.
  uint32_t area = off + 16 + 4 * b;
  for (uint32_t k = 0; k < b; ++k) {
    uint32_t at = area + GetU32(p + off + 16 + 4 * k);
    // Each block is a method byte, a 32-bit length and that many bytes, so its content starts 5
    // bytes in.
    uint32_t len = GetU32(p + at + 1);
    out.push_back({p[at], dat.substr(at + 5, len)});
  }
  return out;
}

std::string Zlib(const std::string& raw) {
  // compressBound leaves room for the worst case, and compress2 shrinks n to what it wrote. The
  // result is exactly zlib's output at the default level, which stored compressed blocks must
  // match.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
  out.resize(n);
  return out;
}

// The tree of a writer as "type:name:count/size:span" lines, in record order.
std::vector<std::string> Dump(const PackageWriter& w) {
  // A directory start shows its direct child count and its span. The span counts the records
  // strictly between the start and its end, so a root at 0 whose end is at 6 has span 5.
  std::vector<std::string> out;
  for (int32_t i = 0; i < w.RecordCount(); ++i) {
    const IndexRecord& r = w.Record(i);
    if (r.IsDirEnd()) {
      out.push_back("end");
    } else if (r.IsDirStart()) {
      out.push_back("dir:" + std::string(w.NameOf(i)) + ":" + std::to_string(r.dataOrCount) + ":" +
                    std::to_string(r.sizeOrSpan));
    } else {
      out.push_back("file:" + std::string(w.NameOf(i)) + ":" + std::to_string(r.sizeOrSpan));
    }
  }
  return out;
}

class WriterTest : public ::testing::Test {
 protected:
  TempDir dir_;  // first: base_ is formed from it
  std::string base_ = dir_.file("pkg");
  // Each reads the whole file as it is on disk at that moment, so comparisons see what a reader
  // would, not the writer's memory.
  std::string Idx() const { return TempDir::ReadFile(base_ + ".idx"); }
  std::string Nam() const { return TempDir::ReadFile(base_ + ".nam"); }
  std::string Dat() const { return TempDir::ReadFile(base_ + ".dat"); }
};

// ---- bytes on disk -------------------------------------------------------------------------

TEST_F(WriterTest, NewPackageIsExactlyHeaderRootAndEmptyName) {
  MakeNewPackage(base_);
  std::string idx = Idx();
  // 64 header bytes plus two 33-byte records: the root's start and its end.
  ASSERT_EQ(idx.size(), 130u);
  // Sixteen signature bytes, version 2, the default block size 65536, a zero word, and 36 zero
  // bytes make up the 64-byte header.
  std::string header = std::string("pkvlib, 2003\0\0\0\0", 16) + U32(2) + U32(65536) + U32(0) +
                       std::string(36, '\0');
  EXPECT_EQ(idx.substr(0, 64), header);
  // The root start has type byte 2 and its end type byte 3. Every other field is zero: no
  // children, no span, and the name at offset 0.
  EXPECT_EQ(idx.substr(64, 33), std::string("\x02", 1) + std::string(32, '\0'));
  EXPECT_EQ(idx.substr(97, 33), std::string("\x03", 1) + std::string(32, '\0'));
  // The name table holds one length byte that counts the terminator, then the root's empty name.
  // The temporary index from AtomicFile must be gone after the rename.
  EXPECT_EQ(Nam(), std::string("\x01\0", 2));
  EXPECT_EQ(Dat(), "");
  EXPECT_FALSE(FileExists((base_ + ".idx.pwtmp").c_str()));
}

TEST_F(WriterTest, EmptyFileIsSixteenBytesWithTheEmptyDigest) {
  MakeNewPackage(base_);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  // The 777 given to the stream reappears as the record's time, so the stream supplies the time
  // stamp.
  FakeStream empty("", 777);
  ASSERT_TRUE(w.AddFile("e.txt", &empty, 1).ok());
  int32_t i = w.FindPath("e.txt");
  // The first child of the root comes right after its start record.
  ASSERT_EQ(i, 1);
  // The MD5 of empty input: the digest of zero content bytes.
  EXPECT_EQ(Hex(w.Record(i).digest), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(w.Record(i).time, 777u);
  EXPECT_EQ(w.Record(i).dataOrCount, 0u);
  EXPECT_EQ(w.Record(i).sizeOrSpan, 0u);
  ASSERT_TRUE(w.Close().ok());
  // An empty file's entry is only its 16-byte header, with a block count of 0 and no block table.
  EXPECT_EQ(Dat(), std::string(16, '\0'));
  // "e.txt" adds 0x06 (five characters plus the terminator), the name and its terminator after the
  // root's two bytes, 9 bytes in all.
  EXPECT_EQ(Nam(), std::string("\x01\0\x06" "e.txt\0", 9));
  // Three records: the root start, the file and the root end.
  EXPECT_EQ(Idx().size(), 64u + 3 * 33);
}

TEST_F(WriterTest, BlockBoundariesAreExact) {
  // With 16-byte blocks, 16 bytes fill exactly one block and 17 need a second block holding one
  // byte.
  MakeNewPackage(base_, 16);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  FakeStream sixteen("0123456789abcdef");
  FakeStream seventeen("0123456789abcdefX");
  ASSERT_TRUE(w.AddFile("b16", &sixteen, 0).ok());
  ASSERT_TRUE(w.AddFile("b17", &seventeen, 0).ok());
  ASSERT_TRUE(w.Close().ok());
  // 16 header bytes, one table word (offset 0) and a 21-byte block of method 0, length 16 and the
  // content: 41 bytes.
  std::string one = std::string("\x00", 1) + U32(1) + std::string(11, '\0') + U32(0) +
                    std::string("\x00", 1) + U32(16) + "0123456789abcdef";
  // The second table word, 21, is the stored size of the first block (1 + 4 + 16), so the 1-byte
  // block follows it directly.
  std::string two = std::string("\x00", 1) + U32(2) + std::string(11, '\0') + U32(0) + U32(21) +
                    std::string("\x00", 1) + U32(16) + "0123456789abcdef" +
                    std::string("\x00", 1) + U32(1) + "X";
  // Entries lie end to end in the order they were added, with nothing between them.
  EXPECT_EQ(Dat(), one + two);
}

TEST_F(WriterTest, CompressionMethodsPerBlock) {
  MakeNewPackage(base_, 4096);
  // A block whose zlib output is exactly as long as the block itself: a compressible run
  // in front of random bytes, the run's length found by search.
  std::string equal;
  // The run length is searched for rather than fixed, so the equal-length case holds whatever the
  // seeded random bytes turn out to be. The ASSERT below stops the test when no run up to 400
  // gives it.
  for (int run = 0; run < 400 && equal.empty(); ++run) {
    std::string c = std::string(static_cast<size_t>(run), 'a') + RandomBytes(3000, 9);
    if (Zlib(c).size() == c.size()) equal = c;
  }
  ASSERT_FALSE(equal.empty()) << "no block with compressed length == raw length found";

  // 5000 bytes in 4096-byte blocks gives two blocks, of 4096 and 904 bytes.
  std::string text = TextContent(5000);
  std::string noise = RandomBytes(3000);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  FakeStream a(text), b(noise), c(equal), d(text);
  ASSERT_TRUE(w.AddFile("text", &a, 1).ok());
  ASSERT_TRUE(w.AddFile("noise", &b, 1).ok());
  ASSERT_TRUE(w.AddFile("equal", &c, 1).ok());
  ASSERT_TRUE(w.AddFile("plain", &d, 0).ok());  // mode 0: never compressed
  // A file record's dataOrCount is its entry's offset in the data file.
  uint32_t offText = w.Record(w.FindPath("text")).dataOrCount;
  uint32_t offNoise = w.Record(w.FindPath("noise")).dataOrCount;
  uint32_t offEqual = w.Record(w.FindPath("equal")).dataOrCount;
  uint32_t offPlain = w.Record(w.FindPath("plain")).dataOrCount;
  ASSERT_TRUE(w.Close().ok());
  std::string dat = Dat();

  auto t = ParseEntry(dat, offText);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].method, 1);
  EXPECT_EQ(t[0].bytes, Zlib(text.substr(0, 4096)));
  EXPECT_EQ(t[1].method, 1);
  EXPECT_EQ(t[1].bytes, Zlib(text.substr(4096)));

  // Random bytes grow under zlib, so even mode 1 stores this block raw with method 0.
  auto n = ParseEntry(dat, offNoise);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].method, 0);
  EXPECT_EQ(n[0].bytes, noise);

  // A compressed block exactly as long as the raw one is still stored compressed: raw storage is
  // chosen only when zlib's output is longer.
  auto e = ParseEntry(dat, offEqual);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].method, 1);
  EXPECT_EQ(e[0].bytes.size(), equal.size());

  // Mode 0 stores both blocks raw, and together they give back the text.
  auto p = ParseEntry(dat, offPlain);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].method, 0);
  EXPECT_EQ(p[0].bytes + p[1].bytes, text);
}

TEST_F(WriterTest, KeyEnciphersTheStoredBytesOnly) {
  MakeNewPackage(base_, 4096);
  std::string text = TextContent(6000);
  std::string noise = RandomBytes(1001);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  w.SetKeyString(kKey);
  FakeStream a(text), b(noise);
  ASSERT_TRUE(w.AddFile("t", &a, 1).ok());
  ASSERT_TRUE(w.AddFile("n", &b, 1).ok());
  uint32_t offT = w.Record(w.FindPath("t")).dataOrCount;
  uint32_t offN = w.Record(w.FindPath("n")).dataOrCount;
  // The digest is taken from the plain content, before compression and enciphering.
  EXPECT_EQ(Hex(w.Record(w.FindPath("t")).digest), Md5Of(text));  // of the plain content
  ASSERT_TRUE(w.Close().ok());
  std::string dat = Dat();

  // A separate cipher with the same key undoes the stored bytes. This shows blocks are enciphered
  // after compression and keep their length.
  EntryCipher cipher;
  cipher.SetKey(kKey);
  auto t = ParseEntry(dat, offT);
  ASSERT_EQ(t.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    std::string plain = Zlib(text.substr(k * 4096, 4096));
    EXPECT_EQ(t[k].method, 1);
    ASSERT_EQ(t[k].bytes.size(), plain.size());
    EXPECT_NE(t[k].bytes, plain);
    std::string s = t[k].bytes;
    cipher.Decipher(reinterpret_cast<uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
    EXPECT_EQ(s, plain);
  }
  auto n = ParseEntry(dat, offN);
  ASSERT_EQ(n.size(), 1u);
  // The noise block is stored raw (method 0) yet still enciphered: the cipher covers every stored
  // block, whatever its method.
  EXPECT_EQ(n[0].method, 0);
  std::string s = n[0].bytes;
  cipher.Decipher(reinterpret_cast<uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
  EXPECT_EQ(s, noise);

  // An empty key turns the cipher off again.
  PackageWriter w2;
  // A second writer on the same package sets the key and then clears it, so the noise is stored
  // exactly as delivered.
  ASSERT_TRUE(w2.OpenForUpdate(base_.c_str()).ok());
  w2.SetKeyString(kKey);
  w2.SetKeyString("");
  FakeStream c(noise);
  ASSERT_TRUE(w2.AddFile("plain", &c, 1).ok());
  uint32_t offP = w2.Record(w2.FindPath("plain")).dataOrCount;
  ASSERT_TRUE(w2.Close().ok());
  EXPECT_EQ(ParseEntry(Dat(), offP)[0].bytes, noise);
}

// ---- path style --------------------------------------------------------------------------

TEST_F(WriterTest, AddFileCreatesTheMissingDirectories) {
  MakeNewPackage(base_);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  FakeStream s("content");
  // One call inserts three directory starts, the file and three ends, each counted in its parent.
  ASSERT_TRUE(w.AddFile("a/b/c.txt", &s, 1).ok());
  // Each directory has one child. Its span is the records down to its end: 5 for the root, 3 for
  // a, 1 for b.
  std::vector<std::string> want = {"dir::1:5", "dir:a:1:3", "dir:b:1:1", "file:c.txt:7",
                                   "end",      "end",       "end"};
  EXPECT_EQ(Dump(w), want);
  ASSERT_TRUE(w.Close().ok());
  // Every inserted record has its own, newly appended name.
  EXPECT_EQ(Nam(), std::string("\x01\0", 2) + std::string("\x02" "a\0\x02" "b\0\x06" "c.txt\0", 13));
  // And it reads back the same after reopening.
  PackageWriter again;
  // The same tree comes back from the index on disk.
  ASSERT_TRUE(again.OpenForUpdate(base_.c_str()).ok());
  EXPECT_FALSE(again.IsNew());
  EXPECT_EQ(Dump(again), want);
  // Components split at backslashes too, and names match ignoring case: record 3 is c.txt.
  EXPECT_EQ(again.FindPath("A\\B\\C.TXT"), 3);
}

TEST_F(WriterTest, EditsKeepCountsAndSpans) {
  MakeNewPackage(base_);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  FakeStream f1("1"), f2("22"), f3("333"), f4("4444");
  ASSERT_TRUE(w.MakeDirPath("x/y").ok());
  ASSERT_TRUE(w.AddFile("x/f1", &f1, 1).ok());
  ASSERT_TRUE(w.AddFile("x/y/f2", &f2, 1).ok());
  ASSERT_TRUE(w.AddFile("top", &f3, 1).ok());
  ASSERT_TRUE(w.MakeDirPath("x/z/deep/er").ok());
  ASSERT_TRUE(w.AddFile("x/z/f4", &f4, 1).ok());
  // The root's span is 14: all 16 records minus its own start and end. x holds three children, y,
  // f1 and z, in the order they were added.
  std::vector<std::string> want = {
      "dir::2:14", "dir:x:3:11",      "dir:y:1:1",  "file:f2:2", "end",
      "file:f1:1", "dir:z:2:5",       "dir:deep:1:2", "dir:er:0:0", "end",
      "end",       "file:f4:4",       "end",        "end",       "file:top:3",
      "end"};
  EXPECT_EQ(Dump(w), want);
  // Children appear in the order they were added; y came before f1 and z after it.
  DirIterator* it = w.OpenDir("X");
  ASSERT_NE(it, nullptr);
  std::vector<std::string> names;
  while (DirEntry* e = it->Next()) {
    names.push_back(std::string(e->name) + (e->isDirectory ? "/:" : ":") + std::to_string(e->size));
  }
  delete it;
  EXPECT_EQ(names, (std::vector<std::string>{"y/:1", "f1:1", "z/:2"}));

  // Removing deep takes deep, er and both their ends, four records with no file, so no dead bytes.
  // Removing the 2-byte f2 adds 2.
  ASSERT_TRUE(w.Delete("x/z/deep").ok());
  ASSERT_TRUE(w.Delete("x/y/f2").ok());
  std::vector<std::string> after = {"dir::2:9", "dir:x:3:6", "dir:y:0:0", "end",
                                    "file:f1:1", "dir:z:1:1", "file:f4:4", "end",
                                    "end",       "file:top:3", "end"};
  EXPECT_EQ(Dump(w), after);
  EXPECT_EQ(w.Header().deadBytes, 2u);
}

TEST_F(WriterTest, DeletingADirectoryCountsItsFilesAsDead) {
  MakeNewPackage(base_);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  FakeStream ten(std::string(10, 't')), twenty(std::string(20, 'w')), other("o");
  ASSERT_TRUE(w.AddFile("keep/d/ten", &ten, 1).ok());
  ASSERT_TRUE(w.AddFile("keep/d/twenty", &twenty, 1).ok());
  ASSERT_TRUE(w.AddFile("keep/other", &other, 1).ok());
  int32_t keep = w.FindPath("keep");
  uint32_t spanBefore = w.Record(keep).sizeOrSpan;
  uint32_t countBefore = w.Record(keep).dataOrCount;
  uint32_t rootSpanBefore = w.Record(0).sizeOrSpan;
  // d's start, its two files and its end are four records. keep loses only its direct child d, so
  // its count drops by 1 and its span by 4, like every ancestor's span.
  ASSERT_TRUE(w.Delete("KEEP/D").ok());
  // deadBytes counts the two files' content sizes, 10 + 20.
  EXPECT_EQ(w.Header().deadBytes, 30u);
  EXPECT_EQ(w.Record(keep).sizeOrSpan, spanBefore - 4);
  EXPECT_EQ(w.Record(keep).dataOrCount, countBefore - 1);
  EXPECT_EQ(w.Record(0).sizeOrSpan, rootSpanBefore - 4);
  EXPECT_EQ(w.FindPath("keep/d/ten"), -1);
  EXPECT_GE(w.FindPath("keep/other"), 0);
  ASSERT_TRUE(w.Close().ok());
  PackageWriter again;
  ASSERT_TRUE(again.OpenForUpdate(base_.c_str()).ok());
  // deadBytes is kept in the header through Close and a reopen.
  EXPECT_EQ(again.Header().deadBytes, 30u);
}

TEST_F(WriterTest, ReplaceAppendsANewEntryAndCountsTheOldAsDead) {
  MakeNewPackage(base_);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  std::string v1 = TextContent(3000, 5), v2 = TextContent(100, 6);
  // The second argument becomes each record's time, 1111 and then 2222.
  FakeStream a(v1, 1111), b(v2, 2222);
  ASSERT_TRUE(w.AddFile("dir/File.txt", &a, 1).ok());
  int32_t i = w.FindPath("dir/File.txt");
  uint32_t nameOffset = w.Record(i).nameOffset;
  ASSERT_TRUE(w.Close().ok());
  std::string datBefore = Dat();

  // A closed writer can open a package again.
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  ASSERT_TRUE(w.ReplaceFile("DIR\\file.TXT", &b, 1).ok());
  // The new entry is appended at the data file's old end, and the record is updated in place at
  // the same index.
  EXPECT_EQ(w.Record(i).dataOrCount, datBefore.size());  // at the old end
  EXPECT_EQ(w.Record(i).sizeOrSpan, 100u);
  EXPECT_EQ(w.Record(i).time, 2222u);
  EXPECT_EQ(Hex(w.Record(i).digest), Md5Of(v2));
  EXPECT_EQ(w.Record(i).nameOffset, nameOffset);  // the name stays where it was
  // The dead space is the old content size, 3000, not the smaller number of bytes its compressed
  // blocks took.
  EXPECT_EQ(w.Header().deadBytes, 3000u);
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(Dat().substr(0, datBefore.size()), datBefore);  // the old entry is still there

  PackageReader r;
  ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
  ASSERT_TRUE(r.LoadIndex().ok());
  // The reader follows the new record, with the path given in another case.
  Stream* s = r.OpenFile("dir/file.txt");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(s), v2);
  delete s;
}

TEST_F(WriterTest, RefusedEditsLeaveTheTreeAlone) {
  MakeNewPackage(base_);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  FakeStream s("x");
  ASSERT_TRUE(w.AddFile("d/f", &s, 1).ok());
  std::vector<std::string> before = Dump(w);
  FakeStream t("y");
  using Code = Status::Code;
  // 255 characters is one too many: with its terminator the name must fit a length byte, so 254 +
  // 1 = 255 is the limit.
  std::string longName(255, 'n');
  std::string tooDeep = "p";
  // "p" plus 64 more components gives 65, one past the limit of 64.
  for (int i = 0; i < 64; ++i) tooDeep += "/p";
  // The initialiser runs the calls in order, each against the tree left by the one before. Since
  // each one is refused, all of them see the same tree.
  struct Refused {
    const char* what;
    Status status;
    Code code;
  } refused[] = {
      {"exists (any case)", w.AddFile("D/F", &t, 1), Code::kInvalidArgument},
      {"a file is not a directory", w.AddFile("d/f/under", &t, 1), Code::kInvalidArgument},
      {"a directory exists there", w.AddFile("d", &t, 1), Code::kInvalidArgument},
      {"directory exists", w.MakeDirPath("d"), Code::kInvalidArgument},
      {"directory below a file", w.MakeDirPath("d/f/g"), Code::kInvalidArgument},
      {"replace a directory", w.ReplaceFile("d", &t, 1), Code::kInvalidArgument},
      {"replace nothing", w.ReplaceFile("nothing", &t, 1), Code::kNotFound},
      {"the root cannot be deleted", w.Delete(""), Code::kInvalidArgument},
      {"delete nothing", w.Delete("nothing"), Code::kNotFound},
      {"delete below a file", w.Delete("d/f/x"), Code::kNotFound},
      {"no stream", w.AddFile("n", nullptr, 1), Code::kInvalidArgument},
      {"name too long", w.AddFile(longName.c_str(), &t, 1), Code::kInvalidArgument},
      {"directory name too long", w.MakeDirPath(("ok/" + longName).c_str()), Code::kInvalidArgument},
      {"too deep", w.MakeDirPath(tooDeep.c_str()), Code::kInvalidArgument},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(r.status.ok()) << r.what;
    EXPECT_EQ(r.status.code(), r.code) << r.what << ": " << r.status.ToString();
  }
  // rest may be null, and a path over the component limit finds nothing.
  EXPECT_EQ(w.FindDeepest(tooDeep.c_str(), nullptr), -1);
  EXPECT_EQ(Dump(w), before);
  EXPECT_EQ(w.Header().deadBytes, 0u);
  // A name of 254 characters is the longest that fits.
  std::string maxName(254, 'm');
  // The longest name is accepted right after the refusals, so they left the writer usable.
  FakeStream u("u");
  EXPECT_TRUE(w.AddFile(maxName.c_str(), &u, 1).ok());
  // A refused edit does not undo the successful ones made before it.
  ASSERT_TRUE(w.Close().ok());
  PackageWriter again;
  ASSERT_TRUE(again.OpenForUpdate(base_.c_str()).ok());
  // The edit made before the refusals is written by Close like any other.
  EXPECT_GE(again.FindPath("d/f"), 0);
  EXPECT_GE(again.FindPath(maxName.c_str()), 0);
}

TEST_F(WriterTest, FindDeepestReportsTheMissingRest) {
  MakeNewPackage(base_);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  FakeStream s("x");
  ASSERT_TRUE(w.AddFile("a/b/file", &s, 1).ok());
  // "a//c" keeps its empty component, which a does not hold, so a (1) is the deepest record and
  // the rest joins "" and "c" as "/c". For "a/b/file/z" a file stands before the last component,
  // so the result is -1.
  struct Case {
    const char* path;
    int32_t index;
    const char* rest;
  } cases[] = {
      {"", 0, ""},           {"a", 1, ""},          {"a/b", 2, ""},
      {"a/b/file", 3, ""},   {"a/x/y", 1, "x/y"},   {"q\\r", 0, "q/r"},
      {"A/B/new", 2, "new"}, {"a//c", 1, "/c"},     {"a/b/file/z", -1, ""},
  };
  for (const Case& c : cases) {
    std::string rest = "junk";
    EXPECT_EQ(w.FindDeepest(c.path, &rest), c.index) << c.path;
    // rest is overwritten on every call, including the failing one, so the "junk" never survives.
    EXPECT_EQ(rest, c.rest) << c.path;
  }
  // FindChild matches names ignoring case, and it looks only at direct children.
  EXPECT_EQ(w.FindChild(0, "A"), 1);
  EXPECT_EQ(w.FindChild(0, "b"), -1);   // not a direct child
  EXPECT_EQ(w.FindChild(3, "x"), -1);   // a file has no children
  // An index past the records yields -1 rather than a read out of range.
  EXPECT_EQ(w.FindChild(99, "a"), -1);
}

// A source that announces one size and delivers another never leaves a record behind.
TEST_F(WriterTest, SourcesThatLieAboutTheirSizeFail) {
  MakeNewPackage(base_, 1024);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  FakeStream good("fine");
  ASSERT_TRUE(w.AddFile("good", &good, 1).ok());
  std::vector<std::string> before = Dump(w);
  struct Case {
    size_t delivered;
    int32_t announced;
  } cases[] = {{0, 10}, {100, 3000}, {2048, 2049}, {3000, 2048}, {11, 10}, {5, -1}};
  // {2048, 2049} delivers two full 1024-byte blocks where three were announced; {3000, 2048} and
  // {11, 10} deliver more than announced; {5, -1} announces no usable size at all.
  for (const Case& c : cases) {
    FakeStream lie(TextContent(c.delivered));
    lie.Announce(c.announced);
    Status added = w.AddFile("liar", &lie, 1);
    EXPECT_FALSE(added.ok()) << c.delivered << " vs " << c.announced;
    // A size that cannot be told is a bad request; any other lie is a damaged source.
    EXPECT_EQ(added.code(), c.announced < 0 ? Status::Code::kInvalidArgument : Status::Code::kCorrupt)
        << added.ToString();
    FakeStream lie2(TextContent(c.delivered));
    lie2.Announce(c.announced);
    // A failed replacement leaves the old entry live, so deadBytes stays 0 and the good file still
    // reads back.
    EXPECT_FALSE(w.ReplaceFile("good", &lie2, 1).ok());
    EXPECT_EQ(Dump(w), before);
    EXPECT_EQ(w.Header().deadBytes, 0u);
  }
  ASSERT_TRUE(w.Close().ok());
  // The package still reads, and the good file is intact.
  PackageReader r;
  ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
  ASSERT_TRUE(r.LoadIndex().ok());
  Stream* s = r.OpenFile("good");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(s), "fine");
  delete s;
  EXPECT_EQ(r.FindPath("liar"), -1);
}

// ---- sequential style ----------------------------------------------------------------------

TEST_F(WriterTest, SequentialBuildProducesTheSameTree) {
  PackageWriter w;
  // Create starts the sequential style; the tree stays incomplete until the root's EndDir.
  ASSERT_TRUE(w.Create(base_.c_str(), 512).ok());
  EXPECT_TRUE(w.IsNew());
  FakeStream r1("root file"), s1(TextContent(1500)), s2("two"), dup("dup");
  ASSERT_TRUE(w.BeginDir("").ok());
  ASSERT_TRUE(w.AddFileHere("readme", &r1, 1).ok());
  ASSERT_TRUE(w.BeginDir("sub").ok());
  ASSERT_TRUE(w.AddFileHere("one", &s1, 1).ok());
  // Names in the open directory are compared ignoring case, so ONE collides with one.
  ASSERT_FALSE(w.AddFileHere("ONE", &dup, 1).ok());  // taken in this directory
  ASSERT_TRUE(w.AddFileHere("two", &s2, 1).ok());
  w.EndDir();
  // After the EndDir the root is open again, and it already holds sub.
  ASSERT_FALSE(w.BeginDir("SUB").ok());
  ASSERT_TRUE(w.BeginDir("empty").ok());
  w.EndDir();
  // The second EndDir closes the root, which completes the tree.
  w.EndDir();
  w.EndDir();  // nothing open: nothing happens
  // Once the root is closed, no second top-level directory is accepted and no file can be added
  // here.
  EXPECT_FALSE(w.BeginDir("second root").ok());
  EXPECT_FALSE(w.AddFileHere("stray", &dup, 1).ok());  // no directory open
  // The root counts readme, sub and empty, and its span covers the seven records between its start
  // and its end.
  std::vector<std::string> want = {"dir::3:7", "file:readme:9", "dir:sub:2:2", "file:one:1500",
                                   "file:two:3", "end", "dir:empty:0:0", "end", "end"};
  EXPECT_EQ(Dump(w), want);
  // A complete tree may be edited in the path style before closing.
  FakeStream extra("e");
  // Path style on a just-created package works once the root has ended.
  ASSERT_TRUE(w.AddFile("sub/three", &extra, 1).ok());
  ASSERT_TRUE(w.Close().ok());

  PackageReader r;
  ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
  ASSERT_TRUE(r.LoadIndex().ok());
  Stream* s = r.OpenFile("sub/one");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(s), TextContent(1500));
  delete s;
  // GetEntrySize gives the content size, here 1 for "e".
  EXPECT_EQ(r.GetEntrySize("sub/three"), 1);
}

TEST_F(WriterTest, SequentialFailureAddsNoRecord) {
  PackageWriter w;
  // 64-byte blocks; the stream announces 500 bytes but delivers only 5.
  ASSERT_TRUE(w.Create(base_.c_str(), 64).ok());
  ASSERT_TRUE(w.BeginDir("").ok());
  FakeStream lie("short");
  lie.Announce(500);
  EXPECT_FALSE(w.AddFileHere("partial", &lie, 1).ok());
  // Only the root's start exists: a directory's end is appended when it closes. The failed file
  // was not counted in the root.
  EXPECT_EQ(w.RecordCount(), 1);
  EXPECT_EQ(w.Record(0).dataOrCount, 0u);
  FakeStream ok("ok");
  // Nothing was recorded under the name, so it can be used again.
  EXPECT_TRUE(w.AddFileHere("partial", &ok, 1).ok());  // the name is still free
  // Close ends the directories left open.
  ASSERT_TRUE(w.Close().ok());
  // The package reads even though the root was never ended by EndDir, because Close appended its
  // end.
  PackageReader r;
  ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
  ASSERT_TRUE(r.LoadIndex().ok());
  EXPECT_EQ(r.GetEntrySize("partial"), 2);
}

// ---- opening and closing -------------------------------------------------------------------

TEST_F(WriterTest, CloseRewritesTheIndexOnlyWhenItChanged) {
  MakeNewPackage(base_);
  // A marked time stamp shows whether Close rewrote the index.
  ASSERT_TRUE(SetFileTimes((base_ + ".idx").c_str(), 1000000).ok());
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  // A listing only reads the tree and does not count as a change.
  DirIterator* listing = w.OpenDir("");
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(listing->Next(), nullptr);  // an empty root
  delete listing;
  ASSERT_TRUE(w.Close().ok());
  plat::FileInfo info;
  ASSERT_TRUE(plat::Stat((base_ + ".idx").c_str(), &info));
  EXPECT_EQ(info.mtime, 1000000u);
  // A failed edit changes nothing either.
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  // The failed delete changes nothing, so Close leaves the index file untouched.
  EXPECT_FALSE(w.Delete("missing").ok());
  ASSERT_TRUE(w.Close().ok());
  ASSERT_TRUE(plat::Stat((base_ + ".idx").c_str(), &info));
  EXPECT_EQ(info.mtime, 1000000u);
}

// A new package has no index (so no triple anybody would open) until Close writes it,
// and the index of a package it replaces goes at once: a crash or a failed Close in
// between never leaves an index that does not read.
TEST_F(WriterTest, ANewPackageHasNoIndexUntilItsClose) {
  // The same steps run in an empty place and over an earlier index. Create removes any index at
  // once, whatever it held.
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "over an old package" : "in an empty place");
    if (replacing) test::WriteFileBytes(base_ + ".idx", "an old index");
    PackageWriter w;
    ASSERT_TRUE(w.Create(base_.c_str(), 512).ok());
    EXPECT_FALSE(FileExists((base_ + ".idx").c_str()));
    ASSERT_TRUE(w.BeginDir("").ok());
    FakeStream f("content");
    ASSERT_TRUE(w.AddFileHere("f", &f, 1).ok());
    EXPECT_FALSE(FileExists((base_ + ".idx").c_str()));
    ASSERT_TRUE(w.Close().ok());
    PackageReader r;
    ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
    ASSERT_TRUE(r.LoadIndex().ok());
    EXPECT_EQ(r.GetEntrySize("f"), 7);
  }
  // A Close that cannot write the index leaves none.
  ASSERT_TRUE(MakeDir((base_ + ".idx.pwtmp").c_str()).ok());
  // A directory by the temporary index's name blocks AtomicFile. The index from the loop is
  // already gone, removed by Create, so none remains after the failed Close.
  PackageWriter w;
  ASSERT_TRUE(w.Create(base_.c_str(), 512).ok());
  ASSERT_TRUE(w.BeginDir("").ok());
  EXPECT_FALSE(w.Close().ok());
  EXPECT_FALSE(FileExists((base_ + ".idx").c_str()));
}

TEST_F(WriterTest, AFailedIndexWriteKeepsTheOldIndex) {
  MakeNewPackage(base_);
  std::string oldIndex = Idx();
  // Something in the way of the temporary index file.
  ASSERT_TRUE(MakeDir((base_ + ".idx.pwtmp").c_str()).ok());
  // The old index must survive both the failed temporary write and the lost changes.
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  FakeStream s("x");
  ASSERT_TRUE(w.AddFile("f", &s, 1).ok());
  // Close reports the failure; the old index stays byte for byte and still loads.
  EXPECT_FALSE(w.Close().ok());
  EXPECT_EQ(Idx(), oldIndex);
  PackageReader r;
  ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
  EXPECT_TRUE(r.LoadIndex().ok());
}

// A writer kept open across many files commits now and then: the index on disk is then
// the tree in memory, the package stays open, and what was not committed never shows.
TEST_F(WriterTest, CommitWritesTheIndexAndKeepsThePackageOpen) {
  MakeNewPackage(base_);
  // -2 tells "no loadable package" apart from the -1 GetEntrySize gives for a missing path.
  const auto onDisk = [this](const char* path) {
    PackageReader r;
    if (!r.Open(base_.c_str(), nullptr).ok() || !r.LoadIndex().ok()) return -2;
    return r.GetEntrySize(path);
  };
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  EXPECT_FALSE(w.HasUncommittedEdits());
  FakeStream a("first file");
  ASSERT_TRUE(w.AddFile("d/a.txt", &a, 1).ok());
  EXPECT_TRUE(w.HasUncommittedEdits());
  EXPECT_EQ(onDisk("d/a.txt"), -1);
  // No committed index points at the new entry yet, so no read-back is offered.
  EXPECT_EQ(w.OpenCommittedFile("d/a.txt", nullptr), nullptr);  // not on disk yet

  ASSERT_TRUE(w.Commit().ok());
  EXPECT_FALSE(w.HasUncommittedEdits());
  EXPECT_TRUE(w.IsOpen());
  // 10 is the length of "first file". The package stays open for more edits on the same writer.
  EXPECT_EQ(onDisk("d/a.txt"), 10);

  // More edits on the same writer, then a commit with nothing new leaves the index alone.
  FakeStream b("second");
  ASSERT_TRUE(w.AddFile("b.txt", &b, 1).ok());
  ASSERT_TRUE(w.Commit().ok());
  EXPECT_EQ(onDisk("b.txt"), 6);
  ASSERT_TRUE(SetFileTimes((base_ + ".idx").c_str(), 1000000).ok());
  // Nothing changed since the last commit, so the index keeps its marked time.
  ASSERT_TRUE(w.Commit().ok());
  plat::FileInfo info;
  ASSERT_TRUE(plat::Stat((base_ + ".idx").c_str(), &info));
  EXPECT_EQ(info.mtime, 1000000u);
  const std::string committed = Idx();

  // Abandoned edits are gone; their bytes stay as dead space, the index as committed.
  FakeStream c("never committed");
  // These edits are never committed; their entries stay in the data file as dead space.
  ASSERT_TRUE(w.AddFile("c.txt", &c, 1).ok());
  FakeStream a2("first file, replaced");
  ASSERT_TRUE(w.ReplaceFile("d/a.txt", &a2, 1).ok());
  // Abandon closes without writing, so the index stays exactly as committed and a reader sees the
  // old a.txt of 10 bytes.
  w.Abandon();
  EXPECT_FALSE(w.IsOpen());
  EXPECT_EQ(Idx(), committed);
  EXPECT_EQ(onDisk("c.txt"), -1);
  EXPECT_EQ(onDisk("d/a.txt"), 10);
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  // Reopening loads only what was committed. A Close with no edits then leaves the index as it
  // was.
  EXPECT_EQ(w.FindPath("c.txt"), -1);
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(Idx(), committed);
}

// The read-back of a committed file reads the data file on disk through a handle of
// its own, deciphering and inflating block by block: what is on disk decides.
TEST_F(WriterTest, ACommittedFileReadsBackFromTheDisk) {
  MakeNewPackage(base_, 4096);
  // 59000 bytes in 4096-byte blocks make 15 blocks, the last of 1656 bytes. Text blocks compress
  // and random ones do not, so both methods are read back.
  const std::string content = TextContent(50000, 3) + RandomBytes(9000, 4);
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  w.SetKeyString(kKey);
  FakeStream f(content);
  ASSERT_TRUE(w.AddFile("dir/big.bin", &f, 1).ok());
  ASSERT_TRUE(w.Commit().ok());

  const auto readBack = [&w](const char* path, const char* key) {
    std::unique_ptr<Stream> s(w.OpenCommittedFile(path, key));
    return s ? ReadAll(s.get()) : std::string("<null>");
  };
  EXPECT_EQ(readBack("dir/big.bin", kKey), content);
  EXPECT_EQ(readBack("DIR\\BIG.BIN", kKey), content);  // paths as everywhere in packages
  // With a different key, deciphering yields other bytes, so the content differs.
  EXPECT_NE(readBack("dir/big.bin", "another key"), content);
  // A directory, a missing path and the root name no file, so no stream is made.
  EXPECT_EQ(readBack("dir", kKey), "<null>");
  EXPECT_EQ(readBack("dir/missing", kKey), "<null>");
  EXPECT_EQ(readBack("", kKey), "<null>");

  // One stored byte changed on disk, behind the writer's back: the read-back differs.
  const int32_t at = w.FindPath("dir/big.bin");
  // The entry is the only one in a data file that started empty, so every byte from start to the
  // end belongs to it. The victim lies midway.
  ASSERT_GT(at, 0);
  std::string dat = Dat();
  const size_t start = w.Record(at).dataOrCount;
  const size_t victim = start + (dat.size() - start) / 2;
  ASSERT_LT(victim, dat.size());
  // XOR with a nonzero value always changes the byte. Writing the file back shows the read-back
  // uses the disk, not memory.
  dat[victim] = static_cast<char>(dat[victim] ^ 0x55);
  test::WriteFileBytes(base_ + ".dat", dat);
  EXPECT_NE(readBack("dir/big.bin", kKey), content);
  // An entry header that does not match its record is not read at all.
  dat[victim] = static_cast<char>(dat[victim] ^ 0x55);
  // The stored byte is restored, and the first byte of the block-count field is bumped so the
  // header no longer matches the record.
  dat[start + 1] = static_cast<char>(dat[start + 1] + 1);  // its block count
  test::WriteFileBytes(base_ + ".dat", dat);
  EXPECT_EQ(readBack("dir/big.bin", kKey), "<null>");
}

TEST_F(WriterTest, AFailedCommitKeepsTheOldIndex) {
  MakeNewPackage(base_);
  const std::string oldIndex = Idx();
  ASSERT_TRUE(MakeDir((base_ + ".idx.pwtmp").c_str()).ok());  // in the way of the new index
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
  FakeStream s("x");
  ASSERT_TRUE(w.AddFile("f", &s, 1).ok());
  // A directory in the way of the temporary index makes Commit fail. The edit stays in memory as
  // uncommitted, and the old index stays in place.
  EXPECT_FALSE(w.Commit().ok());
  EXPECT_TRUE(w.HasUncommittedEdits());
  EXPECT_EQ(Idx(), oldIndex);
  w.Abandon();
  EXPECT_EQ(Idx(), oldIndex);
  PackageReader r;
  ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
  EXPECT_TRUE(r.LoadIndex().ok());
  // Neither the failed commit nor Abandon lets the new file reach the index on disk.
  EXPECT_EQ(r.GetEntrySize("f"), -1);
}

TEST_F(WriterTest, OpenForUpdateRefusesWhatIsNotASoundPackage) {
  // With no files at all, OpenForUpdate fails with the system's not-found reason rather than
  // kCorrupt.
  EXPECT_TRUE(PackageWriter().OpenForUpdate(base_.c_str()).IsNotFound());  // no files
  // Each case spoils one part of an otherwise sound package: a root counting one child with span 1
  // around one file. The version must be exactly 2, the block size usable, the index whole 33-byte
  // records, the counts and spans consistent, and each name inside the table and terminated.
  struct Case {
    const char* what;
    void (*spoil)(test::RawPackage*);
  } cases[] = {
      {"version 1", [](test::RawPackage* p) { p->header.version = 1; }},
      {"version 3", [](test::RawPackage* p) { p->header.version = 3; }},
      {"block size 0", [](test::RawPackage* p) { p->header.blockSize = 0; }},
      {"huge block size", [](test::RawPackage* p) { p->header.blockSize = 0x40000000; }},
      {"partial record", [](test::RawPackage* p) { p->extraIndexBytes = std::string(20, '\0'); }},
      {"span wrong", [](test::RawPackage* p) { p->records[0].sizeOrSpan = 9; }},
      {"count wrong", [](test::RawPackage* p) { p->records[0].dataOrCount = 0; }},
      {"name outside", [](test::RawPackage* p) { p->records[1].nameOffset = 5000; }},
      {"unterminated name", [](test::RawPackage* p) { p->names.pop_back(); }},
  };
  for (const Case& c : cases) {
    test::RawPackage p;
    p.Dir("", 1, 1);
    p.File("f", "data");
    p.End();
    c.spoil(&p);
    p.Save(base_);
    PackageWriter w;
    Status s = w.OpenForUpdate(base_.c_str());
    EXPECT_TRUE(s.IsCorrupt()) << c.what << ": " << s.ToString();
    // After a refusal nothing stays open.
    EXPECT_FALSE(w.IsOpen());
  }
  // The signature is not examined for update.
  test::RawPackage p;
  // A root with no children: count 0, span 0.
  p.Dir("", 0, 0);
  p.End();
  std::memcpy(p.header.signature, "other", 5);
  p.Save(base_);
  // A foreign signature does not stop OpenForUpdate.
  EXPECT_TRUE(PackageWriter().OpenForUpdate(base_.c_str()).ok());
  // A block size of 0 is refused when a package is created.
  EXPECT_EQ(PackageWriter().Create(base_.c_str(), 0).code(), Status::Code::kInvalidArgument);
}

// The writer takes no more from its files than any package may hold, and never grows a
// package past what readers accept.  Sparse files claim the sizes without the disk.
TEST_F(WriterTest, SizesPastTheLimitsAreRefusedAndNeverWritten) {
  namespace fs = std::filesystem;
  // The first package holds one file, so its index has three records: root start, kept.txt and
  // root end.
  MakeNewPackage(base_);
  {
    PackageWriter w;
    ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
    FakeStream s("kept");
    ASSERT_TRUE(w.AddFile("kept.txt", &s, 1).ok());
    ASSERT_TRUE(w.Close().ok());
  }
  const std::string idx = Idx();
  const std::string nam = Nam();
  // A name table over the limit, and an index of more records than any package holds,
  // are refused as they are opened.
  fs::resize_file(base_ + ".nam", uintmax_t{kMaxNameTableBytes} + 1);
  // The name table was grown sparse to one byte past the limit. The size alone refuses it, before
  // anything is read or allocated.
  Status s = PackageWriter().OpenForUpdate(base_.c_str());
  EXPECT_TRUE(s.IsCorrupt()) << s.ToString();
  test::WriteFileBytes(base_ + ".nam", nam);
  ASSERT_TRUE(PackageWriter().OpenForUpdate(base_.c_str()).ok());
  // An index one record longer than kMaxIndexRecords is refused by its size, and the message names
  // the records.
  fs::resize_file(base_ + ".idx", kPackageHeaderSize + uintmax_t{kIndexRecordSize} * (kMaxIndexRecords + 1));
  s = PackageWriter().OpenForUpdate(base_.c_str());
  EXPECT_TRUE(s.IsCorrupt()) << s.ToString();
  EXPECT_NE(s.message().find("records"), std::string::npos) << s.ToString();
  test::WriteFileBytes(base_ + ".idx", idx);

  // A name table a few bytes short of the limit takes no name that would pass it; the
  // refused edit changes nothing, and the package still reads.
  fs::resize_file(base_ + ".nam", kMaxNameTableBytes - 8);
  {
    // The name table has been grown with zero bytes to 8 short of the limit.
    PackageWriter w;
    ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
    FakeStream longName("content");
    // A 20-character name takes 22 bytes (length byte, characters, terminator), more than the 8
    // left, so the file is refused and no record is added.
    s = w.AddFile("a_name_of_twenty.txt", &longName, 1);
    EXPECT_EQ(s.code(), Status::Code::kInvalidArgument) << s.ToString();
    EXPECT_EQ(w.FindPath("a_name_of_twenty.txt"), -1);
    EXPECT_EQ(w.RecordCount(), 3);
    FakeStream shortName("fits");
    // "ab" takes 4 bytes, one length byte, two characters and a terminator, which is within the 8
    // left.
    EXPECT_TRUE(w.AddFile("ab", &shortName, 1).ok());  // 2 + 2 bytes: just fits
    ASSERT_TRUE(w.Close().ok());
  }
  PackageReader r;
  ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
  ASSERT_TRUE(r.LoadIndex().ok());
  Stream* back = r.OpenFile("ab");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ReadAll(back), "fits");
  delete back;
}

// An entry of more blocks than one piece of its block table holds (16384 words) is
// written piece by piece, and reads back; a source that fails after the first piece
// changes nothing.
TEST_F(WriterTest, AnEntryOfManyBlocksWritesItsTableInPieces) {
  // With 1-byte blocks, 40000 bytes make 40000 blocks. A table piece of 16384 words gives three
  // pieces: 16384, 16384 and 7232.
  MakeNewPackage(base_, 1);
  const std::string content = RandomBytes(40000, 7);
  {
    PackageWriter w;
    ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
    w.SetKeyString(kKey);
    FakeStream s(content);
    ASSERT_TRUE(w.AddFile("many/blocks.bin", &s, 0).ok());  // zlib gains nothing on one byte
    FakeStream failing(content);
    // The source fails after 20000 bytes, past the first piece of the table. The added file must
    // not appear.
    failing.FailAfter(20000);
    EXPECT_FALSE(w.AddFile("many/failed.bin", &failing, 0).ok());
    FakeStream failingReplace(content);
    // The failing replacement leaves the first, complete entry in force, so it reads back whole.
    failingReplace.FailAfter(30000);
    EXPECT_FALSE(w.ReplaceFile("many/blocks.bin", &failingReplace, 0).ok());
    ASSERT_TRUE(w.Close().ok());
  }
  PackageReader r;
  ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
  ASSERT_TRUE(r.LoadIndex().ok());
  r.SetKeyString(kKey);
  EXPECT_EQ(r.FindPath("many/failed.bin"), -1);
  Stream* back = r.OpenFile("many/blocks.bin");
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(ReadAll(back) == content);
  delete back;
}

// ---- a random walk against a model ---------------------------------------------------------

TEST_F(WriterTest, RandomEditsMatchAModel) {
  MakeNewPackage(base_, 256);
  // The model keys on lower-case paths, as names compare ignoring case; dirs excludes the root.
  std::map<std::string, std::string> files;  // lower-case path -> content
  std::set<std::string> dirs;                // lower-case paths
  std::mt19937 rng(12345);
  // Four one-letter names, one in upper case, at depths 1 to 3: 4 + 16 + 64 = 84 paths, so the
  // walk hits existing paths often.
  const char* names[] = {"a", "B", "c", "d"};
  auto randomPath = [&]() {
    std::string p;
    int depth = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < depth; ++i) p += (i ? "/" : "") + std::string(names[rng() % 4]);
    return p;
  };
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Each proper prefix that ends before a '/' is tested, and the result is true when one of them
  // is a file.
  auto isPrefixDir = [&](const std::string& lp) {  // some component is a file?
    for (size_t i = lp.find('/'); i != std::string::npos; i = lp.find('/', i + 1)) {
      if (files.count(lp.substr(0, i))) return true;
    }
    return false;
  };
  uint64_t dead = 0;
  for (int round = 0; round < 3; ++round) {
    PackageWriter w;
    ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
    w.SetKeyString(kKey);
    for (int op = 0; op < 120; ++op) {
      std::string p = randomPath();
      std::string lp = lower(p);
      bool exists = files.count(lp) || dirs.count(lp);
      bool blocked = isPrefixDir(lp);
      // Each step picks one of four edits: add, make directory, replace or delete.
      switch (rng() % 4) {
        case 0: {
          std::string content = TextContent(rng() % 700, static_cast<uint32_t>(op));
          FakeStream s(content);
          const bool r = w.AddFile(p.c_str(), &s, static_cast<int>(rng() % 2)).ok();
          // AddFile succeeds exactly when the path is new and no file lies above it, whatever mode
          // 0 or 1 is drawn.
          ASSERT_EQ(r, !(exists || blocked)) << p;
          if (r) {
            files[lp] = content;
            // Every ancestor of an added file is now a directory in the model.
            for (size_t i = lp.find('/'); i != std::string::npos; i = lp.find('/', i + 1)) {
              dirs.insert(lp.substr(0, i));
            }
          }
          break;
        }
        case 1: {
          const bool r = w.MakeDirPath(p.c_str()).ok();
          ASSERT_EQ(r, !(exists || blocked)) << p;
          if (r) {
            dirs.insert(lp);
            for (size_t i = lp.find('/'); i != std::string::npos; i = lp.find('/', i + 1)) {
              dirs.insert(lp.substr(0, i));
            }
          }
          break;
        }
        case 2: {
          std::string content = RandomBytes(rng() % 600, static_cast<uint32_t>(op));
          FakeStream s(content);
          const bool r = w.ReplaceFile(p.c_str(), &s, 1).ok();
          // Replacement succeeds only for an existing file: a directory or a missing path is
          // refused.
          ASSERT_EQ(r, files.count(lp) != 0) << p;
          if (r) {
            // The old content's size becomes dead space, as the writer counts it.
            dead += files[lp].size();
            files[lp] = content;
          }
          break;
        }
        case 3: {
          const bool r = w.Delete(p.c_str()).ok();
          // Delete succeeds for any existing file or directory. A path below a file does not
          // exist, so it fails too.
          ASSERT_EQ(r, exists) << p;
          if (r) {
            for (auto it = files.begin(); it != files.end();) {
              // The comparison uses lp + "/" so only the path itself and what lies inside it
              // match, never a sibling sharing its first letters.
              if (it->first == lp || it->first.rfind(lp + "/", 0) == 0) {
                dead += it->second.size();
                it = files.erase(it);
              } else {
                ++it;
              }
            }
            for (auto it = dirs.begin(); it != dirs.end();) {
              if (*it == lp || it->rfind(lp + "/", 0) == 0) {
                it = dirs.erase(it);
              } else {
                ++it;
              }
            }
          }
          break;
        }
      }
    }
    // dead is not reset between rounds, so the equality also shows deadBytes surviving Close and
    // OpenForUpdate.
    EXPECT_EQ(w.Header().deadBytes, dead);
    ASSERT_TRUE(w.Close().ok());

    // The reader sees exactly the model.
    PackageReader r;
    ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
    ASSERT_TRUE(r.LoadIndex().ok()) << "round " << round;
    r.SetKeyString(kKey);
    int32_t fileCount = 0, dirCount = 0;
    // The count starts at record 1 to skip the root, which the model's dirs does not hold.
    for (int32_t i = 1; i < r.RecordCount(); ++i) {
      fileCount += r.Record(i).IsFile();
      dirCount += r.Record(i).IsDirStart();
    }
    EXPECT_EQ(fileCount, static_cast<int32_t>(files.size()));
    EXPECT_EQ(dirCount, static_cast<int32_t>(dirs.size()));
    for (const auto& [path, content] : files) {
      Stream* s = r.OpenFile(path.c_str());
      ASSERT_NE(s, nullptr) << path;
      EXPECT_EQ(ReadAll(s), content) << path;
      delete s;
    }
    for (const std::string& d : dirs) {
      DirIterator* it = r.OpenDir(d.c_str());
      ASSERT_NE(it, nullptr) << d;
      delete it;
    }
  }
}

}  // namespace
}  // namespace pw
