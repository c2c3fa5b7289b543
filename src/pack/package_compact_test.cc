/*
 * Exercises CompactPackage on package triples built byte by byte and on packages written by
 * PackageWriter. Builder lays a Node tree out as index records, length-prefixed names and entries
 * of stored blocks, and can put a dead copy before a file's live entry; ParseIndex, NameAt and
 * EntryContent read the results back by hand. The tests check that a package without dead space
 * comes out byte-identical, that dead copies vanish while records keep their order and fields,
 * that gapped blocks are repacked, and which progress events the observer receives. Writer-made
 * packages must read back identically through PackageReader, and each entry of kCorruptions must
 * be refused as corrupt with the source left untouched.
 */
#include "pack/package_compact.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pack/format.h"
#include "pack/package_reader.h"
#include "pack/package_writer.h"
#include "pack/stream.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

using pw::test::TempDir;

// ---- a package triple built byte by byte ------------------------------------------------

// A node of the tree to store: a directory with children, or a file with its content.
struct Node {
  // Chooses which other fields Emit reads: `content` and `replaced` for files, `kids` for
  // directories.
  bool dir = false;
  std::string name;
  std::string content;
  std::vector<Node> kids;
  // Leave an older copy of this file's entry (and an older copy of its name) in front
  // of the live one, as a replacement does.
  bool replaced = false;
};

Node File(std::string name, std::string content, bool replaced = false) {
  Node n;
  n.name = std::move(name);
  n.content = std::move(content);
  n.replaced = replaced;
  return n;
}
Node Dir(std::string name, std::vector<Node> kids) {
  Node n;
  n.dir = true;
  n.name = std::move(name);
  n.kids = std::move(kids);
  return n;
}

// Appends v as the four bytes PutU32 produces, the form every offset and length word in the data
// file takes here.
void PutU32Str(std::string* s, uint32_t v) {
  uint8_t b[4];
  PutU32(b, v);
  s->append(reinterpret_cast<char*>(b), 4);
}

// Writes the index, name table and data file of a tree, in index order, with blocks
// stored unchanged (method 0).  The bytes stay available for tests to damage.
class Builder {
 public:
  // Sixteen-byte blocks by default, so the 40-byte a.bmp of SampleTree spans three blocks (16, 16,
  // 8), which the corruption cases rely on.
  explicit Builder(uint32_t blockSize = 16) { header.blockSize = blockSize; }

  // Only the records are reset; `nam` and `dat` keep what earlier calls appended, so a second
  // Build would place its names and entries after the first tree's.
  void Build(const Node& root) {
    records.clear();
    Emit(root);
  }

  // A name is a length byte counting the characters plus the terminator, the characters, then NUL:
  // "last" takes 6 bytes beginning with 5, and the root's "" is "\x01\x00". Returns the name's
  // offset in the table.
  uint32_t AddName(const std::string& name) {
    uint32_t off = static_cast<uint32_t>(nam.size());
    nam += static_cast<char>(name.size() + 1);
    nam += name;
    nam += '\0';
    return off;
  }

  // Lays out one entry at the end of `dat`: a 16-byte header whose bytes 1..4 hold the block
  // count, one table word per block giving that block's offset from the table's end, then each
  // block as method byte 0, a length word and the bytes. For 40 bytes at block size 16 the words
  // are 0, 21 and 42, and the entry takes 16+12+21+21+13 = 83 bytes.
  uint32_t AddEntry(const std::string& content) {
    uint32_t off = static_cast<uint32_t>(dat.size());
    int32_t b = BlockCount(static_cast<uint32_t>(content.size()), header.blockSize);
    std::string eh(16, '\0');
    PutU32(reinterpret_cast<uint8_t*>(&eh[1]), static_cast<uint32_t>(b));
    dat += eh;
    uint32_t rel = 0;
    for (int32_t k = 0; k < b; ++k) {
      // The final block takes what is left, e.g. 40 - 2*16 = 8.
      size_t len = std::min<size_t>(header.blockSize, content.size() - k * header.blockSize);
      PutU32Str(&dat, rel);
      // Each stored block costs 5 bytes of method and length beyond its content.
      rel += 5 + static_cast<uint32_t>(len);
    }
    for (int32_t k = 0; k < b; ++k) {
      size_t len = std::min<size_t>(header.blockSize, content.size() - k * header.blockSize);
      dat += '\0';
      PutU32Str(&dat, static_cast<uint32_t>(len));
      dat += content.substr(k * header.blockSize, len);
    }
    return off;
  }

  // The 64-byte header followed by each record's 33-byte encoding, in vector order.
  std::string IndexBytes() const {
    std::string s(kPackageHeaderSize, '\0');
    header.EncodeTo(reinterpret_cast<uint8_t*>(&s[0]));
    for (const IndexRecord& r : records) {
      uint8_t b[kIndexRecordSize];
      r.EncodeTo(b);
      s.append(reinterpret_cast<char*>(b), sizeof b);
    }
    return s;
  }

  void WriteTo(const TempDir& dir, const std::string& base) const {
    dir.Write(base + ".idx", IndexBytes());
    dir.Write(base + ".nam", nam);
    dir.Write(base + ".dat", dat);
  }

  PackageHeader header;
  std::vector<IndexRecord> records;
  std::string nam, dat;

 private:
  // Returns the number of records the node occupies.
  uint32_t Emit(const Node& n) {
    // Records come out depth-first: a directory's start, its children's records, then its end.
    IndexRecord r;
    if (!n.dir) {
      // The dead copy is seven bytes longer than the live content and filled with 'x', so a
      // compaction that kept it could not reproduce `live.dat`. deadBytes grows by that content
      // length, the same measure the writer test expects of the package writer.
      if (n.replaced) {
        AddEntry(std::string(n.content.size() + 7, 'x'));
        AddName(n.name);
        header.deadBytes += static_cast<uint32_t>(n.content.size() + 7);
      }
      r.type = kRecordFile;
      r.nameOffset = AddName(n.name);
      // A fixed time and a marked digest byte let the tests check that compaction carries these
      // fields over unchanged.
      r.time = 1000;
      r.digest[0] = 0xab;
      // For a file, dataOrCount is the entry's offset in `dat` and sizeOrSpan its content length.
      r.dataOrCount = AddEntry(n.content);
      r.sizeOrSpan = static_cast<uint32_t>(n.content.size());
      records.push_back(r);
      return 1;
    }
    r.type = kRecordDirStart;
    r.nameOffset = AddName(n.name);
    // For a directory, dataOrCount counts direct children only, while sizeOrSpan, patched once the
    // children are emitted, counts every record between start and end: gfx in SampleTree has 3
    // children and a span of 5.
    r.dataOrCount = static_cast<uint32_t>(n.kids.size());
    // An index is kept rather than a reference, since push_back in the recursion may reallocate
    // `records`.
    size_t at = records.size();
    records.push_back(r);
    uint32_t span = 0;
    for (const Node& k : n.kids) span += Emit(k);
    records[at].sizeOrSpan = span;
    IndexRecord end;
    end.type = kRecordDirEnd;
    records.push_back(end);
    // The span plus the start and end records themselves.
    return span + 2;
  }
};

// ---- reading a triple back by hand ----------------------------------------------------

struct Parsed {
  PackageHeader header;
  std::vector<IndexRecord> records;
};

// Uses EXPECT rather than ASSERT, so a malformed index is reported yet still parsed as far as
// whole 33-byte records go.
Parsed ParseIndex(const std::string& idx) {
  Parsed p;
  EXPECT_GE(idx.size(), 64u);
  EXPECT_EQ((idx.size() - 64) % 33, 0u);
  p.header.DecodeFrom(reinterpret_cast<const uint8_t*>(idx.data()));
  for (size_t o = 64; o + 33 <= idx.size(); o += 33) {
    IndexRecord r;
    r.DecodeFrom(reinterpret_cast<const uint8_t*>(idx.data() + o));
    p.records.push_back(r);
  }
  return p;
}

// NameAtOffset returns null for an offset or name it rejects; "<bad>" makes that show up as a
// mismatch.
std::string NameAt(const std::string& nam, uint32_t off) {
  const char* n = NameAtOffset(nam.data(), nam.size(), off);
  return n ? n : "<bad>";
}

// The content of the entry at `off`, following its block table (method 0 blocks).
std::string EntryContent(const std::string& dat, uint32_t off, uint32_t blockSize,
                         uint32_t size) {
  // Checks only that the header's block count matches the size. It then follows each table word
  // from the table's end and reads the length word one byte past the method byte. Returns "<bad>"
  // when the header or a block start lies outside `dat`.
  const auto* d = reinterpret_cast<const uint8_t*>(dat.data());
  int32_t b = BlockCount(size, blockSize);
  if (off + 16 > dat.size() || GetU32(d + off + 1) != static_cast<uint32_t>(b)) return "<bad>";
  size_t tableEnd = off + 16 + 4 * static_cast<size_t>(b);
  std::string out;
  for (int32_t k = 0; k < b; ++k) {
    size_t at = tableEnd + GetU32(d + off + 16 + 4 * k);
    if (at + 5 > dat.size()) return "<bad>";
    uint32_t len = GetU32(d + at + 1);
    // substr stops at the end of `dat`, so a block cut short yields shorter content rather than a
    // read past the string.
    out += dat.substr(at + 5, len);
  }
  return out;
}

struct Event {
  int code;
  std::string path;
  bool operator==(const Event&) const = default;
};

class Recorder : public CompactObserver {
 public:
  // `path` is valid only during the call, so it is copied into a std::string here.
  void OnCompactProgress(int code, const char* path) override { events.push_back({code, path}); }
  std::vector<Event> events;
};

// A tree with nested directories, an empty file and a multi-block file.
Node SampleTree(bool withDeadSpace) {
  // Depth-first this gives 11 records: 0 root, 1 readme.txt, 2 gfx, 3 a.bmp, 4 empty, 5 ui, 6
  // b.tga, 7 end ui, 8 end gfx, 9 last, 10 end root. withDeadSpace puts dead copies before
  // readme.txt at top level and before b.tga two directories down.
  return Dir("", {File("readme.txt", "hello, world", withDeadSpace),
                  Dir("gfx", {File("a.bmp", std::string(40, 'A')), File("empty", ""),
                              Dir("ui", {File("b.tga", "0123456789abcdef", withDeadSpace)})}),
                  File("last", "z")});
}

class CompactTest : public ::testing::Test {
 protected:
  // The base path without extension; CompactPackage adds .idx, .nam and .dat itself.
  std::string Src() const { return dir.file("src"); }
  std::string Dst() const { return dir.file("dst"); }
  TempDir dir;
};

TEST_F(CompactTest, PackageWithoutDeadSpaceComesOutByteIdentical) {
  Builder b;
  b.Build(SampleTree(false));
  b.WriteTo(dir, "src");
  ASSERT_TRUE(CompactPackage(Src().c_str(), Dst().c_str()).ok());
  // Entries and names were already in index order, so even the offsets are unchanged.
  EXPECT_EQ(dir.Read("dst.idx"), dir.Read("src.idx"));
  EXPECT_EQ(dir.Read("dst.nam"), dir.Read("src.nam"));
  EXPECT_EQ(dir.Read("dst.dat"), dir.Read("src.dat"));
}

TEST_F(CompactTest, EmptyPackage) {
  Builder b;
  b.Build(Dir("", {}));
  b.WriteTo(dir, "src");
  ASSERT_TRUE(CompactPackage(Src().c_str(), Dst().c_str()).ok());
  // An empty root is just its start and end records after the 64-byte header, and the name table
  // holds only the root's empty name.
  EXPECT_EQ(dir.Read("dst.idx").size(), 64u + 2 * 33);
  EXPECT_EQ(dir.Read("dst.nam"), std::string("\x01\x00", 2));
  EXPECT_EQ(dir.Read("dst.dat"), "");
}

TEST_F(CompactTest, DeadSpaceIsDroppedAndNamesReappended) {
  // Block size 8 gives readme.txt two blocks and a.bmp five.
  Builder b(8);
  b.Build(SampleTree(true));
  ASSERT_GT(b.header.deadBytes, 0u);
  b.WriteTo(dir, "src");
  const std::string srcIdx = dir.Read("src.idx");

  ASSERT_TRUE(CompactPackage(Src().c_str(), Dst().c_str()).ok());
  const std::string idx = dir.Read("dst.idx"), nam = dir.Read("dst.nam"),
                    dat = dir.Read("dst.dat");
  Parsed src = ParseIndex(srcIdx), out = ParseIndex(idx);
  EXPECT_EQ(out.header.deadBytes, 0u);
  EXPECT_EQ(out.header.blockSize, 8u);
  // Signature and reserved bytes must be copied over verbatim.
  EXPECT_EQ(0, std::memcmp(out.header.signature, src.header.signature, 16));
  EXPECT_EQ(0, std::memcmp(out.header.reserved, src.header.reserved, 36));
  ASSERT_EQ(out.records.size(), src.records.size());

  // Without the dead copies, entries and names follow one another in index order.
  Builder live(8);
  live.Build(SampleTree(false));
  // A Builder without dead copies writes exactly the layout a compaction is expected to produce.
  EXPECT_EQ(nam, live.nam);
  EXPECT_EQ(dat, live.dat);
  EXPECT_LT(dat.size(), b.dat.size());

  uint32_t expectData = 0, expectName = 0;
  for (size_t i = 0; i < out.records.size(); ++i) {
    SCOPED_TRACE(i);
    const IndexRecord &s = src.records[i], &o = out.records[i];
    EXPECT_EQ(o.type, s.type);
    EXPECT_EQ(o.time, s.time);
    EXPECT_EQ(0, std::memcmp(o.digest, s.digest, 16));
    EXPECT_EQ(o.sizeOrSpan, s.sizeOrSpan);
    // End records carry no name or entry, so only the common fields above are compared.
    if (o.IsDirEnd()) continue;
    EXPECT_EQ(o.nameOffset, expectName);
    EXPECT_EQ(NameAt(nam, o.nameOffset), NameAt(b.nam, s.nameOffset));
    // Each name takes its length byte and terminator besides its characters.
    expectName += static_cast<uint32_t>(NameAt(nam, o.nameOffset).size()) + 2;
    if (o.IsDirStart()) {
      EXPECT_EQ(o.dataOrCount, s.dataOrCount);
      continue;
    }
    EXPECT_EQ(o.dataOrCount, expectData);
    EXPECT_EQ(EntryContent(dat, o.dataOrCount, 8, o.sizeOrSpan),
              EntryContent(b.dat, s.dataOrCount, 8, s.sizeOrSpan));
    const int32_t blocks = BlockCount(o.sizeOrSpan, 8);
    // Header, then a table word and a 5-byte block prefix per block, then the content: readme.txt
    // at block size 8 is 16 + 8 + 10 + 12 = 46.
    expectData += 16 + 4 * blocks + 5 * blocks + o.sizeOrSpan;
  }
  EXPECT_EQ(expectData, dat.size());
}

TEST_F(CompactTest, EmptyFileIsItsEntryHeaderAlone) {
  Builder b;
  b.Build(Dir("", {File("e", "")}));
  b.WriteTo(dir, "src");
  ASSERT_TRUE(CompactPackage(Src().c_str(), Dst().c_str()).ok());
  // A zero-length file has no blocks, so its entry is the header alone with a block count of 0.
  EXPECT_EQ(dir.Read("dst.dat"), std::string(16, '\0'));
}

// Blocks found away from the table (a gap in front of each) are accepted and get a
// table for their new, back-to-back places.
TEST_F(CompactTest, BlocksWithGapsAreRepacked) {
  Builder b(4);
  // Records and the entry are laid out by hand; names still go through AddName, so the name table
  // is ordinary.
  b.records.clear();
  IndexRecord root;
  root.type = kRecordDirStart;
  root.nameOffset = b.AddName("");
  root.dataOrCount = 1;
  // The root has one child and one record inside it.
  root.sizeOrSpan = 1;
  IndexRecord f;
  f.type = kRecordFile;
  f.nameOffset = b.AddName("f");
  f.sizeOrSpan = 6;
  // Entry by hand: two blocks "abcd" and "ef", each behind a 3-byte gap.
  std::string eh(16, '\0');
  // Block count 2 in the header.
  eh[1] = 2;
  b.dat = eh;
  // Table words count from the table's end at byte 24: the first block starts after a 3-byte gap,
  // and the second after that block's 9 bytes and another 3-byte gap, at 15.
  PutU32Str(&b.dat, 3);
  PutU32Str(&b.dat, 3 + 9 + 3);
  b.dat += "GAP";
  b.dat += '\0';
  PutU32Str(&b.dat, 4);
  b.dat += "abcdGAP";
  b.dat += '\0';
  PutU32Str(&b.dat, 2);
  b.dat += "ef";
  IndexRecord end;
  end.type = kRecordDirEnd;
  b.records = {root, f, end};
  b.WriteTo(dir, "src");

  ASSERT_TRUE(CompactPackage(Src().c_str(), Dst().c_str()).ok());
  const std::string dat = dir.Read("dst.dat");
  // Header 16, two table words 8, blocks of 5+4 and 5+2: the gaps are gone, and the table is
  // rewritten for back-to-back blocks.
  EXPECT_EQ(dat.size(), 16u + 8 + 9 + 7);
  EXPECT_EQ(EntryContent(dat, 0, 4, 6), "abcdef");
}

TEST_F(CompactTest, ObserverSeesEveryRecordWithItsPath) {
  Builder b;
  b.Build(Dir("", {File("a", "1"), Dir("d", {File("b", "2"), Dir("e", {})})}));
  b.WriteTo(dir, "src");
  Recorder rec;
  ASSERT_TRUE(CompactPackage(Src().c_str(), Dst().c_str(), &rec).ok());
  const std::string s = Src();
  // The root's empty name adds no path component, so its events carry the bare source base. The
  // empty directory e still gets a start and an end event, and each directory's end event follows
  // all of its children's events.
  const std::vector<Event> want = {
      {11, s},           {1, s + "/a"},       {2, s + "/a"},     {11, s + "/d"},
      {1, s + "/d/b"},   {2, s + "/d/b"},     {11, s + "/d/e"},  {12, s + "/d/e"},
      {12, s + "/d"},    {12, s},
  };
  EXPECT_EQ(rec.events, want);
}

TEST_F(CompactTest, MissingSourceFails) {
  Builder b;
  b.Build(SampleTree(false));
  b.WriteTo(dir, "src");
  std::filesystem::remove(dir.file("src.nam"));
  // A missing .nam alone makes the call report IsNotFound.
  EXPECT_TRUE(CompactPackage(Src().c_str(), Dst().c_str()).IsNotFound());
}

TEST_F(CompactTest, DestinationThatNamesTheSourceIsRefused) {
  Builder b;
  b.Build(SampleTree(true));
  b.WriteTo(dir, "src");
  const std::string idx = dir.Read("src.idx"), dat = dir.Read("src.dat");
  // The second call spells the base in upper case. Both calls must be refused, and the source
  // files must stay byte for byte as before.
  EXPECT_EQ(CompactPackage(Src().c_str(), Src().c_str()).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(CompactPackage(Src().c_str(), dir.file("SRC").c_str()).code(),
            Status::Code::kInvalidArgument);
  EXPECT_EQ(dir.Read("src.idx"), idx);
  EXPECT_EQ(dir.Read("src.dat"), dat);
}

// ---- packages written by the package writer -------------------------------------------

// Every file of a package as "path -> content|digest", read through the reader.
std::vector<std::string> ReadAllThroughReader(const std::string& base, const char* key) {
  // Rebuilds each file's path from a stack of the directory names seen so far, so the root's empty
  // name makes every path start with "/". A failure to open or read returns a one-element marker
  // vector, which makes the caller's comparison fail.
  PackageReader r;
  std::vector<std::string> out;
  if (!r.Open(base.c_str(), nullptr).ok() || !r.LoadIndex().ok()) return {"<unreadable>"};
  r.SetKeyString(key);
  std::vector<std::string> dirs;
  for (int32_t i = 0; i < r.RecordCount(); ++i) {
    const IndexRecord& rec = r.Record(i);
    if (rec.IsDirStart()) {
      dirs.push_back(r.NameOf(i));
      continue;
    }
    if (rec.IsDirEnd()) {
      dirs.pop_back();
      continue;
    }
    std::string path;
    for (const std::string& d : dirs) path += d + "/";
    path += r.NameOf(i);
    // Each opened stream is closed before the next record is read.
    Stream* s = r.OpenFileAt(i);
    if (!s) return {"<cannot open " + path + ">"};
    std::string content;
    char buf[4096];
    int32_t n;
    while ((n = s->Read(buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    uint8_t digest[16];
    // The digest bytes are appended raw, so a difference in the digest alone also makes the lists
    // differ.
    s->GetDigest(digest);
    CloseStream(s);
    out.push_back(path + " -> " + content + "|" +
                  std::string(reinterpret_cast<char*>(digest), 16));
  }
  return out;
}

void WriteEntry(PackageWriter* w, const char* path, const std::string& content, bool replace) {
  // The stream wraps `content`'s bytes, so `content` must outlive it; it is closed before the
  // helper returns.
  Stream* s = OpenMemoryStream(const_cast<char*>(content.data()),
                               static_cast<int32_t>(content.size()));
  // ASSERT_NE in a void helper returns only from this helper; the calling test carries on.
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE((replace ? w->ReplaceFile(path, s, 1) : w->AddFile(path, s, 1)).ok()) << path;
  CloseStream(s);
}

TEST_F(CompactTest, WriterPackageWithReplacementsReadsBackIdentically) {
  const char* key = "tobranekilvasume";
  std::string big, noise;
  for (int i = 0; i < 150000; ++i) big += static_cast<char>("compact "[i % 8] + (i / 9000));
  for (int i = 0; i < 70000; ++i) noise += static_cast<char>((i * 2654435761u) >> 13);
  {
    PackageWriter w;
    // The package is first created holding only an empty root, then reopened for update, so the
    // entries below are all added through the update path with the key set.
    ASSERT_TRUE(w.Create(Src().c_str(), 65536).ok());
    ASSERT_TRUE(w.BeginDir("").ok());
    w.EndDir();
    ASSERT_TRUE(w.Close().ok());
    ASSERT_TRUE(w.OpenForUpdate(Src().c_str()).ok());
    w.SetKeyString(key);
    WriteEntry(&w, "ui/big.txt", std::string(90000, 'o'), false);
    WriteEntry(&w, "ui/noise.bin", noise, false);
    WriteEntry(&w, "map/a/empty", "", false);
    WriteEntry(&w, "map/a/gone.txt", "to be deleted", false);
    // Replacing big.txt leaves its 90000-byte first copy as dead space, and deleting gone.txt
    // leaves 13 bytes more: the 90013 checked below.
    WriteEntry(&w, "ui/big.txt", big, true);
    WriteEntry(&w, "top.txt", "top", false);
    EXPECT_TRUE(w.Delete("map/a/gone.txt").ok());
    ASSERT_TRUE(w.Close().ok());
  }
  const std::vector<std::string> before = ReadAllThroughReader(Src(), key);
  // Four live files remain: big.txt, noise.bin, empty and top.txt.
  ASSERT_EQ(before.size(), 4u);
  PackageHeader srcHeader;
  {
    const std::string idx = dir.Read("src.idx");
    srcHeader.DecodeFrom(reinterpret_cast<const uint8_t*>(idx.data()));
  }
  EXPECT_EQ(srcHeader.deadBytes, 90000u + 13u);

  ASSERT_TRUE(CompactPackage(Src().c_str(), Dst().c_str()).ok());
  EXPECT_EQ(ReadAllThroughReader(Dst(), key), before);
  const Parsed out = ParseIndex(dir.Read("dst.idx"));
  EXPECT_EQ(out.header.deadBytes, 0u);
  // The record count is unchanged, so the index keeps its size; only offsets and the dead byte
  // count differ.
  EXPECT_EQ(dir.Read("dst.idx").size(), dir.Read("src.idx").size());
  // The first copy of big.txt and the deleted file are gone; every live entry is there
  // once, back to back.
  uint64_t live = 0;
  for (const IndexRecord& r : out.records) {
    if (!r.IsFile()) continue;
    const int32_t blocks = BlockCount(r.sizeOrSpan, 65536);
    const std::string dat = dir.Read("dst.dat");
    uint64_t entry = 16 + 4 * static_cast<uint64_t>(blocks);
    const auto* d = reinterpret_cast<const uint8_t*>(dat.data()) + r.dataOrCount;
    // Walks the blocks from the table's end, taking them to follow one another, to get the entry's
    // full length.
    for (int32_t k = 0; k < blocks; ++k) entry += 5 + GetU32(d + entry + 1);
    // Each entry must start where the previous one ended.
    EXPECT_EQ(r.dataOrCount, live);
    live += entry;
  }
  EXPECT_EQ(live, dir.Read("dst.dat").size());
  EXPECT_LT(dir.Read("dst.dat").size(), dir.Read("src.dat").size());
  EXPECT_LT(dir.Read("dst.nam").size(), dir.Read("src.nam").size());
  // Without the key the content does not come back (the blocks stay enciphered).
  EXPECT_NE(ReadAllThroughReader(Dst(), ""), before);
}

// An entry of more blocks than one piece of the block table (16384 words) is copied
// piece by piece: the table comes out whole and the content reads back.
TEST_F(CompactTest, AnEntryOfManyBlocksIsCopiedPieceByPiece) {
  std::string content;
  for (int i = 0; i < 40000; ++i) content += static_cast<char>((i * 2654435761u) >> 11);
  {
    PackageWriter w;
    // Block size 1 turns the 40000-byte file into 40000 blocks, more than two pieces of 16384
    // table words (2*16384 + 7232).
    ASSERT_TRUE(w.Create(Src().c_str(), 1).ok());
    ASSERT_TRUE(w.BeginDir("").ok());
    w.EndDir();
    ASSERT_TRUE(w.Close().ok());
    ASSERT_TRUE(w.OpenForUpdate(Src().c_str()).ok());
    // dead.bin is replaced after many.bin is added, so its dead first copy lies before the big
    // entry, and the big entry's offset moves on compaction.
    WriteEntry(&w, "dead.bin", "replaced at once", false);
    // Stored blocks: zlib gains nothing on one byte, and would take a while.
    MemoryStream many(content.data(), static_cast<int32_t>(content.size()));
    ASSERT_TRUE(w.AddFile("many.bin", &many, 0).ok());
    WriteEntry(&w, "dead.bin", "dead space before the big entry", true);
    ASSERT_TRUE(w.Close().ok());
  }
  const std::vector<std::string> before = ReadAllThroughReader(Src(), "");
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(CompactPackage(Src().c_str(), Dst().c_str()).ok());
  EXPECT_EQ(ReadAllThroughReader(Dst(), ""), before);
  EXPECT_LT(dir.Read("dst.dat").size(), dir.Read("src.dat").size());
}

// ---- corrupt sources -------------------------------------------------------------------

// Offset of field `byteOffset` of record i in the index bytes.
size_t RecAt(size_t i, size_t byteOffset) { return 64 + 33 * i + byteOffset; }

// Overwrites four bytes at `at` in place; the caller must leave four bytes there.
void SetU32(std::string* s, size_t at, uint32_t v) {
  PutU32(reinterpret_cast<uint8_t*>(&(*s)[at]), v);
}

struct Corruption {
  const char* what;
  // Damages the files of a package built from SampleTree(false) with block size 16:
  // records 0 root, 1 readme.txt (12 bytes), 2 gfx, 3 a.bmp (40 bytes, 3 blocks),
  // 4 empty, 5 ui, 6 b.tga, 7 end ui, 8 end gfx, 9 last, 10 end root.
  std::function<void(const Builder&, std::string* idx, std::string* nam, std::string* dat)>
      damage;
};

// Each case changes one thing about the sample; the baseline test at the end shows that the
// undamaged sample compacts.
const Corruption kCorruptions[] = {
    {"header shorter than 64 bytes",
     [](const Builder&, std::string* idx, std::string*, std::string*) { idx->resize(40); }},
    {"block size 0",
     [](const Builder&, std::string* idx, std::string*, std::string*) { SetU32(idx, 20, 0); }},
    {"block size beyond any reader",
     [](const Builder&, std::string* idx, std::string*, std::string*) {
       // Header byte 20 holds the block size.
       SetU32(idx, 20, kMaxBlockSize + 1);
     }},
    {"trailing partial record",
     [](const Builder&, std::string* idx, std::string*, std::string*) { *idx += "partial"; }},
    {"directory span that does not nest",
     [](const Builder&, std::string* idx, std::string*, std::string*) {
       // gfx (record 2) really spans 5 records; with a span of 4 its end would fall on record 7,
       // the end of ui.
       SetU32(idx, RecAt(2, 29), 4);
     }},
    {"directory child count wrong",
     [](const Builder&, std::string* idx, std::string*, std::string*) {
       // The root has three children: readme.txt, gfx and last.
       SetU32(idx, RecAt(0, 25), 2);
     }},
    {"record of unknown type",
     [](const Builder&, std::string* idx, std::string*, std::string*) { (*idx)[RecAt(4, 0)] = 7; }},
    {"root end missing",
     [](const Builder&, std::string* idx, std::string*, std::string*) { idx->resize(RecAt(10, 0)); }},
    {"name offset outside the name table",
     [](const Builder&, std::string* idx, std::string* nam, std::string*) {
       // Within a record, byte 1 holds the name offset, byte 25 dataOrCount and byte 29
       // sizeOrSpan.
       SetU32(idx, RecAt(3, 1), static_cast<uint32_t>(nam->size()) + 100);
     }},
    {"name running past the end of the name table",
     [](const Builder&, std::string*, std::string* nam, std::string*) {
       // The last name ("last") claims more bytes than the table has.
       uint32_t off = static_cast<uint32_t>(nam->size()) - 6;
       // ASSERT inside the lambda returns only from the lambda; it checks the layout the damage
       // assumes.
       ASSERT_EQ((*nam)[off], 5);
       (*nam)[off] = 20;
     }},
    {"name not terminated where its length says",
     [](const Builder&, std::string*, std::string* nam, std::string*) {
       (*nam)[nam->size() - 1] = 'x';
     }},
    {"entry header block count disagrees with the size",
     [](const Builder& b, std::string*, std::string*, std::string* dat) {
       // a.bmp needs 3 blocks; its header now says 2.
       SetU32(dat, b.records[3].dataOrCount + 1, 2);
     }},
    {"entry outside the data file",
     [](const Builder&, std::string* idx, std::string*, std::string* dat) {
       // readme.txt's entry would start 8 bytes before the end, too few for its 16-byte header.
       SetU32(idx, RecAt(1, 25), static_cast<uint32_t>(dat->size()) - 8);
     }},
    {"block longer than the block size",
     [](const Builder& b, std::string*, std::string*, std::string* dat) {
       // a.bmp: blocks of 16, 16 and 8 bytes; raise the last one's stored length to
       // 17 > 16.  The data file still holds that many bytes after it and no block
       // follows it, so nothing but its length is wrong.
       size_t lastBlock = b.records[3].dataOrCount + 16 + 12 + 2 * 21;
       ASSERT_EQ(GetU32(reinterpret_cast<const uint8_t*>(dat->data()) + lastBlock + 1), 8u);
       SetU32(dat, lastBlock + 1, 17);
     }},
    {"block table word pointing outside the data file",
     [](const Builder& b, std::string*, std::string*, std::string* dat) {
       // The second table word of a.bmp.
       SetU32(dat, b.records[3].dataOrCount + 16 + 4, 0x7ffffff0);
     }},
    {"overlapping blocks",
     [](const Builder& b, std::string*, std::string*, std::string* dat) {
       // Points the second block at the first block's bytes.
       SetU32(dat, b.records[3].dataOrCount + 16 + 4, 0);
     }},
    {"block data cut short by the end of the data file",
     [](const Builder&, std::string*, std::string*, std::string* dat) {
       dat->resize(dat->size() - 1);  // "last" is the final entry, one byte of content
     }},
    {"block count larger than the data file can hold",
     [](const Builder& b, std::string* idx, std::string*, std::string* dat) {
       // a.bmp claims 0x7fffffff bytes in blocks of 16 and its entry header agrees.
       SetU32(idx, RecAt(3, 29), 0x7fffffff);
       // 0x7fffffff bytes at 16 per block need 0x8000000 blocks, whose table alone would take 512
       // MiB, far more than the data file holds.
       SetU32(dat, b.records[3].dataOrCount + 1, 0x8000000);
     }},
};

class CorruptSourceTest : public ::testing::TestWithParam<Corruption> {};

// A fresh TempDir for each case, since this fixture has no member for one.
TEST_P(CorruptSourceTest, IsRefusedAndLeftUntouched) {
  TempDir dir;
  Builder b;
  b.Build(SampleTree(false));
  std::string idx = b.IndexBytes(), nam = b.nam, dat = b.dat;
  // The damage is applied to copies of the built bytes, which are then written and kept for the
  // untouched-source checks.
  GetParam().damage(b, &idx, &nam, &dat);
  dir.Write("src.idx", idx);
  dir.Write("src.nam", nam);
  dir.Write("src.dat", dat);
  Status s = CompactPackage(dir.file("src").c_str(), dir.file("dst").c_str());
  // Every case must fail as corrupt, not with some other code, and leave all three source files
  // exactly as written.
  EXPECT_TRUE(s.IsCorrupt()) << s.ToString();
  EXPECT_EQ(dir.Read("src.idx"), idx);
  EXPECT_EQ(dir.Read("src.nam"), nam);
  EXPECT_EQ(dir.Read("src.dat"), dat);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CorruptSourceTest, ::testing::ValuesIn(kCorruptions),
                         [](const ::testing::TestParamInfo<Corruption>& info) {
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so every other character of `what` becomes '_'.
                           std::string n;
                           for (const char* p = info.param.what; *p; ++p) {
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

// The undamaged sample compacts: the corruption cases above fail for their damage only.
TEST(CorruptSourceBaseline, UndamagedSampleCompacts) {
  TempDir dir;
  Builder b;
  b.Build(SampleTree(false));
  b.WriteTo(dir, "src");
  // Without this, a case could pass only because the sample itself was refused.
  EXPECT_TRUE(CompactPackage(dir.file("src").c_str(), dir.file("dst").c_str()).ok());
}

}  // namespace
}  // namespace pw
