/*
 * Exercises PackageReader against packages written by PackageWriter and against hand-built
 * RawPackage fixtures. The tests cover round trips through compression and the entry cipher, reads
 * and seeks across blocks, path and child lookups, directory listings, and the name hash table.
 * They also cover loading from a memory cache and the refusal of corrupt or oversized indexes and
 * damaged entries. Each ReaderTest writes to the base path "pkg" in its own temporary directory,
 * and Load opens and loads that base in one step. Corruption tests spoil one field of a fresh copy
 * of the sound fixture per case, save it, and check the status and what stays readable.
 */
#include "pack/package_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pack/entry_cipher.h"
#include "pack/package_writer.h"
#include "support/md5.h"
#include "tests/support/content.h"
#include "tests/support/package_fixtures.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

using test::CompressibleBinary;
using test::FakeStream;
using test::RandomBytes;
using test::RawPackage;
using test::ReadAll;
using test::TextContent;
using test::U32;
using pw::test::TempDir;

// Key text given to the writer and, where the cases match, to the reader. Only its being the same
// on both sides matters; any different key must not yield the content.
const char kKey[] = "tobranekilvasume";

// Both helpers give hex text from the md5 support functions, so a stored digest and a computed one
// compare as strings.
std::string Md5Of(const std::string& s) {
  char t[33];
  return Md5BufferHex(s.data(), static_cast<int32_t>(s.size()), t);
}
std::string Hex(const uint8_t d[16]) {
  char t[33];
  return Md5ToHex(d, t);
}

// Writes files (path -> content) into a new package with the writer.
void WritePackage(const std::string& base, const std::map<std::string, std::string>& files,
                  uint32_t blockSize, const char* key, int compressMode = 1) {
  // Times start at 1000 and rise by one per file in the map's sorted path order; the round-trip
  // test walks the same map and expects the same sequence. A failed ASSERT here returns from this
  // helper only.
  PackageWriter w;
  ASSERT_TRUE(w.Create(base.c_str(), blockSize).ok());
  ASSERT_TRUE(w.BeginDir("").ok());
  w.EndDir();
  w.SetKeyString(key);
  uint32_t t = 1000;
  for (const auto& [path, content] : files) {
    FakeStream s(content, t++);
    ASSERT_TRUE(w.AddFile(path.c_str(), &s, compressMode).ok()) << path;
  }
  ASSERT_TRUE(w.Close().ok());
}

class ReaderTest : public ::testing::Test {
 protected:
  // Opens and loads base_; false when either fails.
  bool Load(PackageReader* r, CachedFileLookup* cache = nullptr) {
    return r->Open(base_.c_str(), cache).ok() && r->LoadIndex().ok();
  }
  TempDir dir_;
  std::string base_ = dir_.file("pkg");
};

// ---- round trips ---------------------------------------------------------------------------

TEST_F(ReaderTest, RoundTripThroughCipherAndCompression) {
  const uint32_t bs = 4096;
  std::map<std::string, std::string> files = {
      {"empty", ""},
      {"one", "x"},
      {"text/below", TextContent(bs - 1)},
      {"text/exact", TextContent(bs, 7)},
      {"text/above", TextContent(bs + 1, 8)},
      {"bin/packed", CompressibleBinary(3 * bs + 7)},
      {"bin/noise", RandomBytes(2 * bs + 100)},
  };
  // Each combination of compression mode 0 or 1 with no key or kKey rewrites the same base path,
  // so each pass reads only its own package.
  for (int mode : {0, 1}) {
    for (const char* key : {"", kKey}) {
      WritePackage(base_, files, bs, key, mode);
      PackageReader r;
      ASSERT_TRUE(Load(&r));
      // The key is set after loading, because the index is read without it and the key only
      // matters for block reads.
      r.SetKeyString(key);
      EXPECT_EQ(r.BlockSize(), bs);
      uint32_t t = 1000;
      for (const auto& [path, content] : files) {
        EXPECT_EQ(r.GetEntrySize(path.c_str()), static_cast<int32_t>(content.size())) << path;
        Stream* s = r.OpenFile(path.c_str());
        ASSERT_NE(s, nullptr) << path;
        EXPECT_EQ(s->GetSize(), static_cast<int32_t>(content.size()));
        EXPECT_EQ(s->GetTime(), t++);
        // Entry streams refuse writes and expose no handle.
        EXPECT_EQ(s->Write("x", 1), -1);
        EXPECT_EQ(s->GetHandle(), nullptr);
        EXPECT_EQ(ReadAll(s), content) << path << " mode " << mode << " key '" << key << "'";
        EXPECT_TRUE(s->IsEOF());
        EXPECT_EQ(s->Tell(), static_cast<int32_t>(content.size()));
        uint8_t d[16];
        EXPECT_EQ(s->GetDigest(d), 0);
        // The digest comes from the index record and must equal the MD5 of the content that was
        // written.
        EXPECT_EQ(Hex(d), Md5Of(content));
        delete s;
      }
    }
  }
}

TEST_F(ReaderTest, WrongKeyDoesNotYieldTheContent) {
  std::string content = TextContent(9000);
  WritePackage(base_, {{"f", content}}, 4096, kKey);
  PackageReader r;
  ASSERT_TRUE(Load(&r));
  // No key: the enciphered zlib stream does not inflate; the read stops short.
  Stream* s = r.OpenFile("f");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(s), "");
  delete s;
  // A different non-empty key still gives a stream, but its bytes are not the content.
  r.SetKeyString("another key");
  s = r.OpenFile("f");
  ASSERT_NE(s, nullptr);
  EXPECT_NE(ReadAll(s), content);
  delete s;
  // Setting the right key on the same reader is enough; no reload is needed.
  r.SetKeyString(kKey);
  s = r.OpenFile("f");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(s), content);
  delete s;
}

TEST_F(ReaderTest, OneByteAtATimeAcrossBlocks) {
  // A block size of 64 and 197 bytes of content give four blocks, so single-byte reads cross block
  // boundaries at 64, 128 and 192.
  const uint32_t bs = 64;
  std::string content = TextContent(bs * 3 + 5);
  WritePackage(base_, {{"f", content}}, bs, kKey);
  PackageReader r;
  ASSERT_TRUE(Load(&r));
  r.SetKeyString(kKey);
  Stream* s = r.OpenFile("f");
  ASSERT_NE(s, nullptr);
  std::string got;
  char c;
  for (size_t i = 0; i < content.size(); ++i) {
    ASSERT_EQ(s->Tell(), static_cast<int32_t>(i));
    ASSERT_EQ(s->Read(&c, 1), 1) << i;
    got += c;
  }
  EXPECT_EQ(got, content);
  // At the end, Read keeps returning 0 and IsEOF holds.
  EXPECT_EQ(s->Read(&c, 1), 0);
  EXPECT_TRUE(s->IsEOF());
  EXPECT_EQ(s->Read(&c, 1), 0);
  delete s;
}

TEST_F(ReaderTest, SeekTable) {
  const int32_t bs = 16;
  std::string content = TextContent(bs * 3 + 4);  // 52 bytes, 4 blocks
  const int32_t size = static_cast<int32_t>(content.size());
  WritePackage(base_, {{"f", content}}, bs, nullptr);
  PackageReader r;
  ASSERT_TRUE(Load(&r));
  // Origins as used here: 0 counts from the start, 1 from the current position and 2 from the end.
  // Targets outside 0..size are clamped rather than refused, so {20, -100, 1} ends at 0 and {0,
  // 1000, 0} at 52. {5, 16, 1} moves from block 0 into block 1 at 21, and {31, 1, 1} lands exactly
  // on a block boundary at 32.
  struct Case {
    int32_t start;   // position before the seek
    int32_t offset;
    int32_t origin;
    int32_t expected;  // position after it
  } cases[] = {
      {0, 0, 2, size},    {0, -1, 0, 0},       {20, -100, 1, 0},   {0, 17, 0, 17},
      {40, -3, 1, 37},    {5, 16, 1, 21},      {0, -4, 2, 48},     {0, 1000, 0, size},
      {size, -1, 2, size - 1}, {31, 1, 1, 32}, {32, 0, 1, 32},     {0, 16, 0, 16},
  };
  for (const Case& c : cases) {
    Stream* s = r.OpenFile("f");
    ASSERT_NE(s, nullptr);
    // Each case gets a fresh stream moved to its start, so no earlier case leaves state behind.
    ASSERT_EQ(s->Seek(c.start, 0), 0);
    ASSERT_EQ(s->Tell(), c.start);
    EXPECT_EQ(s->Seek(c.offset, c.origin), 0);
    EXPECT_EQ(s->Tell(), c.expected) << c.start << " " << c.offset << " " << c.origin;
    // What follows the position is the content from there on.
    EXPECT_EQ(ReadAll(s), content.substr(static_cast<size_t>(c.expected)))
        << c.start << " " << c.offset << " " << c.origin;
    delete s;
  }
  Stream* s = r.OpenFile("f");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Seek(0, 7), -1);  // unknown origin
  EXPECT_EQ(s->Tell(), 0);
  // At the end position a read delivers nothing and IsEOF holds.
  ASSERT_EQ(s->Seek(0, 2), 0);
  char buf[8];
  EXPECT_EQ(s->Read(buf, 8), 0);
  EXPECT_TRUE(s->IsEOF());
  delete s;
}

// An empty entry has no blocks; a seek past its end clamps to 0 and still reports success.
TEST_F(ReaderTest, EmptyFileStream) {
  WritePackage(base_, {{"e", ""}}, 4096, nullptr);
  PackageReader r;
  ASSERT_TRUE(Load(&r));
  Stream* s = r.OpenFile("e");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetSize(), 0);
  EXPECT_TRUE(s->IsEOF());
  char c;
  EXPECT_EQ(s->Read(&c, 1), 0);
  EXPECT_EQ(s->Seek(5, 0), 0);
  EXPECT_EQ(s->Tell(), 0);
  delete s;
}

// ---- lookups and listings --------------------------------------------------------------------

TEST_F(ReaderTest, LookupsIgnoreCaseAndTakeBothSeparators) {
  WritePackage(base_, {{"Map/Town/House.TXT", "h"}, {"map/readme", "r"}}, 4096, nullptr);
  PackageReader r;
  ASSERT_TRUE(Load(&r));
  int32_t house = r.FindPath("Map/Town/House.TXT");
  ASSERT_GT(house, 0);
  EXPECT_EQ(r.FindPath("map\\town\\house.txt"), house);
  EXPECT_EQ(r.FindPath("MAP/TOWN\\HOUSE.txt"), house);
  EXPECT_EQ(r.FindPath("A/B"), -1);
  EXPECT_EQ(r.FindPath(""), 0);
  EXPECT_EQ(r.FindPath("map//town"), -1);      // an empty component is a name like any other
  EXPECT_EQ(r.FindPath("map/readme/x"), -1);   // a file is not a directory
  // FindChild also ignores case and agrees with FindPath for a direct child of the root.
  EXPECT_EQ(r.FindChild(0, "MAP"), r.FindPath("map"));
  EXPECT_EQ(r.FindChild(house, "x"), -1);
  EXPECT_EQ(r.FindChild(-1, "map"), -1);
  // The root and directories have no entry size; only files do.
  EXPECT_EQ(r.GetEntrySize(""), -1);
  EXPECT_EQ(r.GetEntrySize("map"), -1);
  EXPECT_EQ(r.GetEntrySize("missing"), -1);
  EXPECT_EQ(r.GetEntrySize("MAP/README"), 1);
  EXPECT_EQ(r.OpenFile("map"), nullptr);
  EXPECT_EQ(r.OpenFile(""), nullptr);
  EXPECT_EQ(r.OpenFileAt(12345), nullptr);
  EXPECT_EQ(r.OpenDir("map/readme"), nullptr);
  EXPECT_EQ(r.OpenDirAt(-3), nullptr);
  uint8_t out[4096];
  EXPECT_EQ(r.ReadBlock(0, 0, out), 0);        // a directory
  EXPECT_EQ(r.ReadBlock(house, 1, out), 0);    // past the last block
  EXPECT_EQ(r.ReadBlock(house, -1, out), 0);
  // house holds one byte, so block 0 is its only block and yields 1 content byte.
  EXPECT_EQ(r.ReadBlock(house, 0, out), 1);
}

// Formats each entry as its name, a slash for a directory, and a colon with its size. For a
// directory the size is its child count, as the expectations show: map/ is 2 for a.txt and sub.
std::vector<std::string> List(DirIterator* it) {
  std::vector<std::string> out;
  while (DirEntry* e = it->Next()) {
    out.push_back(std::string(e->name) + (e->isDirectory ? "/" : "") + ":" + std::to_string(e->size));
  }
  return out;
}

TEST_F(ReaderTest, ListsRootAndInnerDirectories) {
  WritePackage(base_, {{"map/a.txt", "aaa"}, {"map/sub/b", "bb"}, {"map/sub/c", ""}, {"top", "t"}},
               4096, nullptr);
  PackageReader r;
  ASSERT_TRUE(Load(&r));
  DirIterator* root = r.OpenDir("");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(List(root), (std::vector<std::string>{"map/:2", "top:1"}));
  EXPECT_EQ(root->Next(), nullptr);
  delete root;
  DirIterator* map = r.OpenDir("MAP");
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(List(map), (std::vector<std::string>{"a.txt:3", "sub/:2"}));
  delete map;
  DirIterator* sub = r.OpenDir("map\\sub");
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(sub->Next(), nullptr);
  // Close ends the listing even though entries remain.
  sub->Close();
  EXPECT_EQ(sub->Next(), nullptr);
  delete sub;
}

// 400 names push the table from 53 buckets up to 769, checking after every insert that the bucket
// count stays at or above the node count. Lower-case lookups must then find every name inserted as
// Name0..Name399.
TEST(NameHashTableTest, GrowsThroughThePrimesAndRefusesDuplicates) {
  NameHashTable t;
  EXPECT_EQ(t.BucketCount(), 53u);
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) names.push_back("Name" + std::to_string(i));
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(t.Insert(names[i].c_str(), i));
    EXPECT_GE(t.BucketCount(), t.Count());
  }
  EXPECT_EQ(t.BucketCount(), 769u);
  for (int i = 0; i < 400; ++i) {
    std::string lower = "name" + std::to_string(i);
    EXPECT_EQ(t.Find(lower.c_str()), i);
  }
  // A duplicate in another letter case is refused and leaves the stored value 17 in place.
  EXPECT_FALSE(t.Insert("NAME17", 5));
  EXPECT_EQ(t.Find("name17"), 17);
  EXPECT_EQ(t.Find("name400"), -1);
  EXPECT_EQ(t.Count(), 400u);
}

// ---- the memory cache ----------------------------------------------------------------------

class MapCache : public CachedFileLookup {
 public:
  // Counts every lookup and serves a file only under the exact path string it was stored with.
  bool FindCachedFile(const char* path, const uint8_t** data, int32_t* size) override {
    ++lookups;
    auto it = files.find(path);
    if (it == files.end()) return false;
    *data = reinterpret_cast<const uint8_t*>(it->second.data());
    *size = static_cast<int32_t>(it->second.size());
    return true;
  }
  std::map<std::string, std::string> files;
  int lookups = 0;
};

TEST_F(ReaderTest, CachedPackageReadsFromMemoryOnly) {
  std::string content = CompressibleBinary(10000);
  WritePackage(base_, {{"d/f", content}}, 1024, kKey);
  MapCache cache;
  for (const char* ext : {".idx", ".dat", ".nam"}) {
    // The keys are the exact names Open forms: the base plus each extension.
    cache.files[base_ + ext] = TempDir::ReadFile(base_ + ext);
  }
  // The disk copies go away: everything must come from the cache.
  for (const char* ext : {".idx", ".dat", ".nam"}) plat::DeleteFile((base_ + ext).c_str());
  PackageReader r;
  ASSERT_TRUE(Load(&r, &cache));
  // One lookup per file, each answered by the cache.
  EXPECT_EQ(cache.lookups, 3);
  r.SetKeyString(kKey);
  Stream* s = r.OpenFile("D/F");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(s), content);
  delete s;
  // Close forgets the index, so no records remain.
  r.Close();
  EXPECT_EQ(r.RecordCount(), 0);
  // Without the cache (and without the files) nothing opens.
  PackageReader none;
  // With the files deleted and no cache, the first open fails with a not-found status.
  EXPECT_TRUE(none.Open(base_.c_str(), nullptr).IsNotFound());
}

// ---- corrupt packages ------------------------------------------------------------------------

// A sound package with a root file and a directory holding two files, built by hand.
RawPackage SoundPackage() {
  // The root holds a and d, d holds b and c, and two directory ends then close d and the root. For
  // a directory, the two numbers are the child count and the span of records up to its matching
  // end. The root spans a, d, b, c and d's end (5), and d spans b and c (2). Block size 8 splits
  // a's ten bytes into two blocks.
  RawPackage p;
  p.header.blockSize = 8;
  p.Dir("", 2, 5);
  p.File("a", "0123456789");     // two blocks
  p.Dir("d", 2, 2);
  p.File("b", "bee");
  p.File("c", "");
  p.End();
  p.End();
  return p;
}

TEST_F(ReaderTest, HandBuiltFixtureIsSound) {
  SoundPackage().Save(base_);
  PackageReader r;
  ASSERT_TRUE(Load(&r));
  Stream* s = r.OpenFile("a");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadAll(s), "0123456789");
  delete s;
  EXPECT_EQ(r.GetEntrySize("d/b"), 3);
}

// Each case spoils a fresh copy of the sound fixture in one way. Every spoiled index must fail
// with a corrupt status and leave nothing to look up or open.
TEST_F(ReaderTest, CorruptIndexesAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(RawPackage*);
  } cases[] = {
      {"wrong signature", [](RawPackage* p) { p->header.signature[0] = 'P'; }},
      {"version 1", [](RawPackage* p) { p->header.version = 1; }},
      {"block size 0", [](RawPackage* p) { p->header.blockSize = 0; }},
      {"absurd block size", [](RawPackage* p) { p->header.blockSize = 0xfffffff0u; }},
      {"partial record", [](RawPackage* p) { p->extraIndexBytes = std::string(32, '\x01'); }},
      {"no records", [](RawPackage* p) { p->records.clear(); }},
      {"root only", [](RawPackage* p) { p->records.resize(1); }},
      {"root is a file", [](RawPackage* p) { p->records[0].type = kRecordFile; }},
      {"span too large", [](RawPackage* p) { p->records[0].sizeOrSpan = 0x7fffffff; }},
      {"inner span short", [](RawPackage* p) { p->records[2].sizeOrSpan = 1; }},
      {"child count off", [](RawPackage* p) { p->records[2].dataOrCount = 3; }},
      {"record after the root", [](RawPackage* p) { p->records.push_back(p->records[1]); }},
      {"unknown type", [](RawPackage* p) { p->records[1].type = 9; }},
      {"name outside the table", [](RawPackage* p) { p->records[3].nameOffset = 0xfffffff0u; }},
      {"name at the last byte", [](RawPackage* p) {
         p->records[3].nameOffset = static_cast<uint32_t>(p->names.size() - 1);
       }},
      {"unterminated name", [](RawPackage* p) { p->names.back() = 'x'; }},
      {"duplicate names", [](RawPackage* p) { p->records[4].nameOffset = p->Name("B"); }},
      {"file too large", [](RawPackage* p) { p->records[1].sizeOrSpan = 0x80000000u; }},
      {"missing directory end", [](RawPackage* p) {
         // Removes the root's end and shrinks the root's span to match, so the missing end is the
         // only fault.
         p->records.pop_back();
         p->records[0].sizeOrSpan = 4;
       }},
  };
  for (const Case& c : cases) {
    RawPackage p = SoundPackage();
    c.spoil(&p);
    p.Save(base_);
    PackageReader r;
    // Opening always succeeds, because the damage is found only by LoadIndex.
    ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok()) << c.what;
    Status s = r.LoadIndex();
    EXPECT_TRUE(s.IsCorrupt()) << c.what << ": " << s.ToString();
    EXPECT_EQ(r.RecordCount(), 0) << c.what;
    EXPECT_EQ(r.FindPath(""), -1) << c.what;
    EXPECT_EQ(r.OpenFile("a"), nullptr) << c.what;
  }
  // An index shorter than its header.
  test::WriteFileBytes(base_ + ".idx", "pkvlib, 2003");
  PackageReader r;
  ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
  EXPECT_TRUE(r.LoadIndex().IsCorrupt());
}

// A name table or an index larger than any package may hold is refused before anything
// is allocated for it.  The fixtures are sparse files: they claim their size without
// taking the disk.  (A name table of 128 MiB and more was once read whole into memory,
// on the 32-bit build a std::bad_alloc waiting to happen.)
TEST_F(ReaderTest, SizesPastTheLimitsAreRefusedBeforeAnythingIsAllocated) {
  namespace fs = std::filesystem;
  // resize_file extends the saved file with zeros up to the size under test; the fixture's real
  // bytes stay at the front.
  struct Case {
    const char* what;
    const char* ext;
    uintmax_t size;
  } cases[] = {
      {"name table", ".nam", uintmax_t{kMaxNameTableBytes} + 1},
      {"index", ".idx", kPackageHeaderSize + uintmax_t{kIndexRecordSize} * (kMaxIndexRecords + 1)},
  };
  for (const Case& c : cases) {
    SoundPackage().Save(base_);
    fs::resize_file(base_ + c.ext, c.size);
    PackageReader r;
    ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok()) << c.what;
    const Status s = r.LoadIndex();
    EXPECT_TRUE(s.IsCorrupt()) << c.what << ": " << s.ToString();
    // Both size messages contain "than", which tells a size refusal apart from a later check
    // failing on the padding.
    EXPECT_NE(s.message().find("than"), std::string::npos) << c.what << ": refused for its size, not "
                                                           << s.ToString();
    EXPECT_EQ(r.RecordCount(), 0) << c.what;
  }
  // Right at the limit a name table is read.
  SoundPackage().Save(base_);
  // At exactly kMaxNameTableBytes the table is read whole. The zero padding follows the real
  // names, so every record still resolves its name.
  fs::resize_file(base_ + ".nam", kMaxNameTableBytes);
  PackageReader r;
  EXPECT_TRUE(Load(&r));
}

// Offsets inside the hand-built data file: entry "a" is at 0 with two blocks.
//   0: entry header (count 2)   16: table {0, 13}   24: block 0 header   29: "01234567"
//   37: block 1 header   42: "89"   44: entry "b" ...
TEST_F(ReaderTest, CorruptEntriesFailTheirReads) {
  // Offsets follow the layout above. data[1] is the entry header's block count and data[20..23] is
  // block 1's table word. data[25..28] is block 0's stored length, data[37] is the first byte of
  // block 1's header, and data[38..41] is block 1's stored length. The table word 13 counts from
  // the first block at 24, which puts block 1's header at 37.
  struct Case {
    const char* what;
    void (*spoil)(RawPackage*);
    bool opens;             // OpenFile succeeds
    const char* readable;   // what ReadAll delivers before the damage stops it
    int32_t block1;         // ReadBlock(a, 1) (or -2: not checked)
  } cases[] = {
      {"block count disagrees", [](RawPackage* p) { p->data[1] = 3; }, false, "", -2},
      {"entry beyond the data file", [](RawPackage* p) { p->records[1].dataOrCount = 5000; }, false,
       "", -2},
      {"table runs past the end", [](RawPackage* p) { p->records[1].dataOrCount = 80; }, false,
       "", -2},
      {"stored length above the block size",
       [](RawPackage* p) { std::memcpy(&p->data[38], "\x09\0\0\0", 4); }, true, "01234567", -1},
      {"huge stored length",
       [](RawPackage* p) { std::memcpy(&p->data[38], "\xff\xff\xff\x7f", 4); }, true, "01234567",
       -1},
      {"table word outside the file",
       [](RawPackage* p) { std::memcpy(&p->data[20], "\x00\x00\x00\x40", 4); }, true, "01234567",
       -1},
      {"table word wraps around",
       [](RawPackage* p) { std::memcpy(&p->data[20], "\xf0\xff\xff\xff", 4); }, true, "01234567",
       -1},
      {"block shorter than its content",
       [](RawPackage* p) { std::memcpy(&p->data[38], "\x01\0\0\0", 4); }, true, "01234567", 1},
      {"zlib garbage", [](RawPackage* p) { p->data[37] = 1; }, true, "01234567", -1},
      {"first block damaged", [](RawPackage* p) { std::memcpy(&p->data[25], "\x20\0\0\0", 4); },
       true, "", -2},
  };
  for (const Case& c : cases) {
    RawPackage p = SoundPackage();
    c.spoil(&p);
    p.Save(base_);
    PackageReader r;
    ASSERT_TRUE(Load(&r)) << c.what;
    Stream* s = r.OpenFile("a");
    // Cases caught by the entry header check never produce a stream.
    if (!c.opens) {
      EXPECT_EQ(s, nullptr) << c.what;
      delete s;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_EQ(ReadAll(s), c.readable) << c.what;
    char x;
    EXPECT_EQ(s->Read(&x, 1), 0) << c.what;  // stays stopped
    EXPECT_TRUE(s->IsEOF()) << c.what;       // and says so
    // The damaged block cannot be reached; the sound one can.
    bool firstDamaged = c.readable[0] == '\0';
    EXPECT_EQ(s->Seek(9, 0), firstDamaged ? 0 : -1) << c.what;
    EXPECT_EQ(s->Seek(0, 0), firstDamaged ? -1 : 0) << c.what;
    delete s;
    uint8_t out[8];
    if (c.block1 != -2) {
      // Reads a's second block directly: -1 when it is corrupt, 1 when its stored length falls
      // short of its content.
      EXPECT_EQ(r.ReadBlock(1, 1, out), c.block1) << c.what;
    }
    // The other files of the package are not affected.
    Stream* b = r.OpenFile("d/b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ReadAll(b), "bee");
    delete b;
  }
}

// Cutting 500 bytes off the data file makes reads stop early, but what is read is still an exact
// prefix of the content.
TEST_F(ReaderTest, TruncatedDataFileGivesShortReads) {
  std::string content = RandomBytes(5000);
  WritePackage(base_, {{"f", content}}, 1024, nullptr);
  std::string dat = TempDir::ReadFile(base_ + ".dat");
  test::WriteFileBytes(base_ + ".dat", dat.substr(0, dat.size() - 500));
  PackageReader r;
  ASSERT_TRUE(Load(&r));
  Stream* s = r.OpenFile("f");
  ASSERT_NE(s, nullptr);
  std::string got = ReadAll(s);
  EXPECT_LT(got.size(), content.size());
  EXPECT_EQ(got, content.substr(0, got.size()));
  delete s;
}

// Random damage anywhere in the three files: whatever loads must be consistent, and every
// read stays within the sizes the index announces.
TEST_F(ReaderTest, RandomDamageIsContained) {
  std::map<std::string, std::string> files = {
      {"a", TextContent(300)}, {"d/b", RandomBytes(100)}, {"d/e/c", CompressibleBinary(700)},
      {"d/z", ""}};
  WritePackage(base_, files, 128, kKey);
  const std::string idx = TempDir::ReadFile(base_ + ".idx");
  const std::string nam = TempDir::ReadFile(base_ + ".nam");
  const std::string dat = TempDir::ReadFile(base_ + ".dat");
  // A fixed seed makes the 200 rounds the same on every run.
  std::mt19937 rng(77);
  int loaded = 0;
  for (int round = 0; round < 200; ++round) {
    std::string parts[3] = {idx, nam, dat};
    // Each round makes one to four hits, each on one of the three files. One hit in eight cuts the
    // file short at a random point; the others overwrite a single byte.
    int hits = 1 + static_cast<int>(rng() % 4);
    for (int h = 0; h < hits; ++h) {
      std::string& victim = parts[rng() % 3];
      // A file already cut to nothing is skipped, which keeps the modulo below from dividing by
      // zero.
      if (victim.empty()) continue;
      size_t at = rng() % victim.size();
      if (rng() % 8 == 0) {
        victim.resize(at);  // cut short
      } else {
        victim[at] = static_cast<char>(rng());
      }
    }
    test::WriteFileBytes(base_ + ".idx", parts[0]);
    test::WriteFileBytes(base_ + ".nam", parts[1]);
    test::WriteFileBytes(base_ + ".dat", parts[2]);
    PackageReader r;
    ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
    // A refused load must report a corrupt status and leave no records.
    if (Status s = r.LoadIndex(); !s.ok()) {
      EXPECT_TRUE(s.IsCorrupt()) << s.ToString();
      EXPECT_EQ(r.RecordCount(), 0);
      continue;
    }
    ++loaded;
    r.SetKeyString(kKey);
    for (int32_t i = 0; i < r.RecordCount(); ++i) {
      const IndexRecord& rec = r.Record(i);
      if (rec.IsDirStart()) {
        DirIterator* it = r.OpenDirAt(i);
        ASSERT_NE(it, nullptr);
        uint32_t n = 0;
        while (it->Next()) ++n;
        // In a loaded index, each directory's child count matches what its listing yields.
        EXPECT_EQ(n, rec.dataOrCount);
        delete it;
      } else if (rec.IsFile()) {
        Stream* st = r.OpenFileAt(i);
        // A damaged entry may refuse to open; that is allowed.
        if (!st) continue;
        std::string got = ReadAll(st);
        // A read may stop short but never delivers more than the size its record announces.
        EXPECT_LE(got.size(), rec.sizeOrSpan);
        delete st;
      }
    }
  }
  EXPECT_GT(loaded, 0);  // some damage (in the data file) leaves the index loadable
}

}  // namespace
}  // namespace pw
