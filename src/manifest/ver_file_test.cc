// Manifest files: the writer's records byte for byte, the reader's tolerance of odd
// input, the key order, and the safe replacement of the file on disk.
#include "manifest/ver_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pw {
namespace {

using pw::test::TempDir;

// ---- record builders, written from the file layout (independent of the encoder) -------

std::string Sig() { return std::string("FileVer 2004 Quill"); }

// Builds an enter-directory record from the layout: type byte 0, one length byte, then the name.
// For example, Enter("a") is the three bytes 00 01 'a', and Enter("") is the two bytes 00 00.
std::string Enter(const std::string& name) {
  return std::string(1, '\x00') + static_cast<char>(name.size()) + name;
}

// A leave-directory record is the type byte 2 alone, so every Leave() adds exactly one byte.
std::string Leave() { return std::string(1, '\x02'); }

// A digest whose bytes are seed, seed+1, ... (distinct per entry).
std::string Digest(uint8_t seed) {
  // The bytes run seed, seed+1, …, seed+15 and keep only their low 8 bits. Seed 0x10 gives
  // 0x10..0x1F, and seed 0xF8 wraps to 0x00 after 0xFF.
  std::string d;
  for (int i = 0; i < 16; ++i) d.push_back(static_cast<char>(seed + i));
  return d;
}

// The record is type 1, a length byte, the name, the four size bytes lowest first, then the 16
// digest bytes, which makes 22 bytes plus the name. File("b.txt", 3, 0x10) is therefore 27 bytes,
// with size bytes 03 00 00 00.
std::string File(const std::string& name, uint32_t size, uint8_t seed) {
  std::string r(1, '\x01');
  r.push_back(static_cast<char>(name.size()));
  r += name;
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  return r + Digest(seed);
}

// Builds an entry the way the reader stores one. The state defaults to 1 (kVerStateSame) so the
// writer includes it; tests pass 0 to have it left out.
FileVerInfo Entry(const std::string& key, uint32_t size, uint8_t seed, uint8_t state = 1) {
  FileVerInfo info;
  info.SetName(key);
  std::string d = Digest(seed);
  info.SetDigest(reinterpret_cast<const uint8_t*>(d.data()));
  info.size = size;
  info.state = state;
  return info;
}

// insert_or_assign replaces the value when an equivalent key is present. In this order that means
// any key differing only in ASCII letter case, and the stored key keeps its first spelling.
void Put(FileVerMap* map, const std::string& key, uint32_t size, uint8_t seed, uint8_t state = 1) {
  map->insert_or_assign(key, Entry(key, size, seed, state));
}

// A false return from EncodeVerFile fails the test but does not stop it, and whatever was appended
// is still returned.
std::string Encode(const FileVerMap& map) {
  std::string out;
  EXPECT_TRUE(EncodeVerFile(map, &out));
  return out;
}

// Feeds bytes that follow the signature straight to ParseVerRecords from memory, with the default
// entry limit. The boolean result is ignored; the tests read only the map.
FileVerMap Parse(const std::string& records) {
  FileVerMap map;
  VerByteSource in(records.data(), records.size());
  ParseVerRecords(&in, &map);
  return map;
}

// Keys with their sizes, in map order.
std::vector<std::pair<std::string, uint32_t>> KeysOf(const FileVerMap& map) {
  // Pairs come out in map order, which is CompareVerKeys order, so expected lists must be sorted
  // that way.
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& [k, v] : map) out.emplace_back(k, v.size);
  return out;
}

// ---- writer ------------------------------------------------------------------------

TEST(VerFileWriter, TwoEntryExampleIs76Bytes) {
  // Byte count: signature 18 + Enter("a") 3 + File("b.txt") 27 + Leave 1 + File("c.txt") 27 = 76.
  // "a/b.txt" comes first because 'A' (0x41) < 'C' (0x43).
  FileVerMap map;
  Put(&map, "a/b.txt", 3, 0x10);
  Put(&map, "c.txt", 10, 0x40);
  std::string out = Encode(map);
  EXPECT_EQ(out.size(), 76u);
  EXPECT_EQ(out, Sig() + Enter("a") + File("b.txt", 3, 0x10) + Leave() + File("c.txt", 10, 0x40));
}

// One writer scenario: the keys with the state each gets, and the exact records expected after the
// signature.
struct WriterCase {
  const char* title;
  std::vector<std::pair<std::string, uint8_t>> keys;  // key, state
  std::string expected;                               // records after the signature
};

// The expectations show that the writer opens at most one directory per entry and puts the rest of
// the path into the file name. For example, "d/e/f.txt" writes Enter("d") + File("e/f.txt"), and
// only the next entry opens "e".
TEST(VerFileWriter, RecordStructureMatchesServerManifests) {
  // Every entry gets size = its index + 1 and digest seed = 16 * index.
  const std::vector<WriterCase> cases = {
      {"one directory per entry, common prefix reused",
       {{"d/e/f.txt", 1}, {"d/e/g.txt", 1}, {"d/e/h.txt", 1}},
       Enter("d") + File("e/f.txt", 1, 0) + Enter("e") + File("g.txt", 2, 16) +
           File("h.txt", 3, 32)},
      {"a contained but not leading prefix closes the directory",
       {{"data/x.txt", 1}, {"map/data/y.txt", 1}},
       Enter("data") + File("x.txt", 1, 0) + Leave() + Enter("map") + File("data/y.txt", 2, 16)},
      {"state 0 entries are left out, directory records included",
       {{"a/gone.txt", 0}, {"a/kept.txt", 1}, {"b/gone.txt", 0}, {"z.txt", 0}},
       Enter("a") + File("kept.txt", 2, 16)},
      {"backslash splits like a slash",
       {{"a\\b.txt", 1}},
       Enter("a") + File("b.txt", 1, 0)},
      {"the earlier of slash and backslash splits",
       {{"a\\b/c.txt", 1}},
       Enter("a") + File("b/c.txt", 1, 0)},
      {"a leading separator does not split",
       {{"/lead.txt", 1}},
       File("/lead.txt", 1, 0)},
      {"prefix test is case-sensitive although the order is not",
       {{"Dir/a.txt", 1}, {"dir/b.txt", 1}},
       Enter("Dir") + File("a.txt", 1, 0) + Leave() + Enter("dir") + File("b.txt", 2, 16)},
      {"key ending in a separator writes its directory only",
       {{"q/", 1}, {"q/r.txt", 1}},
       Enter("q") + File("r.txt", 2, 16)},
  };
  // SCOPED_TRACE labels any failure inside the loop with the case title.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    FileVerMap map;
    uint32_t i = 0;
    for (const auto& [key, state] : c.keys) {
      // The index drives both size and seed, so the i-th key gets size i+1 and digest seed 16*i,
      // matching the File() arguments in the expectations.
      Put(&map, key, i + 1, static_cast<uint8_t>(16 * i), state);
      ++i;
    }
    // The whole output is compared, signature included, so any stray or reordered record fails.
    EXPECT_EQ(Encode(map), Sig() + c.expected);
  }
}

// Only the 254-byte key is written. The 255-byte key, the key with an embedded NUL and the empty
// key produce no bytes at all. The 254-byte key contains no separator, so no directory records
// come before it.
TEST(VerFileWriter, RefusesKeysNoRecordCanCarry) {
  FileVerMap map;
  Put(&map, std::string(255, 'k'), 1, 0);       // one byte too long
  Put(&map, std::string("nul\0x", 5), 2, 16);    // a NUL inside
  Put(&map, "", 3, 32);                          // empty
  Put(&map, std::string(254, 'm'), 4, 48);       // the longest key that fits
  EXPECT_EQ(Encode(map), Sig() + File(std::string(254, 'm'), 4, 48));
}

// An empty map writes only the 18 signature bytes. The "stale" entry added before reading shows
// that ReadVerMap empties the map even though the file adds nothing.
TEST(VerFileWriter, EmptyManifestIsTheSignatureAndReadsBackEmpty) {
  TempDir dir;
  std::string path = dir.file("Ver.dat");
  FileVerMap map;
  ASSERT_TRUE(WriteVerMap(path.c_str(), map).ok());
  EXPECT_EQ(TempDir::ReadFile(path), Sig());
  Put(&map, "stale", 1, 1);
  EXPECT_TRUE(ReadVerMap(path.c_str(), &map));
  EXPECT_TRUE(map.empty());
}

// ---- reader ------------------------------------------------------------------------

struct ReaderCase {
  // One reader scenario: records without the signature, and the (key, size) pairs expected in map
  // order.
  const char* title;
  std::string records;
  std::vector<std::pair<std::string, uint32_t>> expected;
};

TEST(VerFileReader, RecordQuirks) {
  // 200 + "/" + 53 = 254 bytes, the longest key kept; with 54 bytes the key reaches 255 and is
  // dropped.
  const std::string longDir(200, 'd');
  const std::vector<ReaderCase> cases = {
      {"a record name may hold a slash", Enter("a") + File("b/c.txt", 5, 1), {{"a/b/c.txt", 5}}},
      {"leave on an empty stack is ignored",
       Enter("a") + Leave() + Leave() + File("x", 7, 1), {{"x", 7}}},
      {"empty file name ends its record at once",
       Enter("a") + std::string("\x01\x00", 2) + File("y", 9, 1), {{"a/y", 9}}},
      {"empty directory name makes a leading slash",
       Enter("") + File("x", 1, 1), {{"/x", 1}}},
      {"unknown types are single bytes",
       std::string("\x07\xff\x03", 3) + File("u", 2, 1) + "\x09", {{"u", 2}}},
      {"a key already present in another case keeps the first",
       File("Readme.txt", 1, 1) + File("README.TXT", 2, 2), {{"Readme.txt", 1}}},
      {"the same key twice keeps the first",
       Enter("d") + File("k", 1, 1) + Leave() + File("D/K", 2, 2), {{"d/k", 1}}},
      {"directories left open are abandoned",
       Enter("a") + Enter("b") + File("c", 3, 1), {{"a/b/c", 3}}},
      {"records may arrive out of order",
       File("z", 1, 1) + File("a", 2, 2), {{"a", 2}, {"z", 1}}},
      {"file record cut inside the digest is dropped",
       File("ok", 1, 1) + File("cut", 2, 2).substr(0, 12), {{"ok", 1}}},
      {"file record cut inside the size is dropped",
       File("ok", 1, 1) + File("cut", 2, 2).substr(0, 7), {{"ok", 1}}},
      {"file record cut inside the name is dropped",
       File("ok", 1, 1) + File("cut", 2, 2).substr(0, 3), {{"ok", 1}}},
      {"file record cut after its type byte", File("ok", 1, 1) + "\x01", {{"ok", 1}}},
      {"directory record cut short", File("ok", 1, 1) + Enter("abc").substr(0, 3), {{"ok", 1}}},
      {"key of exactly 254 bytes is kept",
       Enter(longDir) + File(std::string(53, 'f'), 4, 1), {{longDir + "/" + std::string(53, 'f'), 4}}},
      {"key of 255 bytes is dropped, the next one kept",
       Enter(longDir) + File(std::string(54, 'f'), 4, 1) + File("g", 5, 2),
       {{longDir + "/g", 5}}},
      {"a 255-byte name alone is too long", File(std::string(255, 'n'), 1, 1), {}},
      {"NUL in a file name drops the entry",
       File(std::string("a\0b", 3), 1, 1) + File("c", 2, 2), {{"c", 2}}},
      {"NUL in a directory name drops what lies below it",
       Enter(std::string("d\0x", 3)) + File("f", 1, 1) + Leave() + File("g", 2, 2), {{"g", 2}}},
  };
  // Each case parses into a fresh map, so one case's entries cannot leak into another's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(KeysOf(Parse(c.records)), c.expected);
  }
}

// The size 0x01020304 has four different bytes, so the expected value only matches if the four
// bytes are read least significant first.
TEST(VerFileReader, EntriesCarryDigestNameAndState) {
  FileVerMap map = Parse(Enter("sub") + File("f.bin", 0x01020304, 0x33));
  ASSERT_EQ(map.size(), 1u);
  const FileVerInfo& e = map.begin()->second;
  EXPECT_STREQ(e.name, "sub/f.bin");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.md5), 16), Digest(0x33));
  EXPECT_EQ(e.md5[16], 0);
  EXPECT_EQ(e.size, 0x01020304u);
  EXPECT_EQ(e.state, kVerStateSame);
}

// Each bad file is read into a map that already holds "stale". The map must end empty as well as
// the call returning false, for short, empty, wrongly cased and off-by-one-byte signatures.
TEST(VerFileReader, SignatureMustMatchExactly) {
  TempDir dir;
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty file", ""},
      {"short file", Sig().substr(0, 17)},
      {"lower case", "filever 2004 quill" + File("a", 1, 1)},
      {"last byte differs", Sig().substr(0, 17) + "m" + File("a", 1, 1)},
  };
  for (const auto& [title, content] : bad) {
    SCOPED_TRACE(title);
    std::string path = dir.Write("m.dat", content);
    FileVerMap map;
    Put(&map, "stale", 1, 1);
    EXPECT_FALSE(ReadVerMap(path.c_str(), &map));
    EXPECT_TRUE(map.empty());
  }
  // Same check for a path that does not exist: the open fails and the map is still emptied.
  FileVerMap map;
  Put(&map, "stale", 1, 1);
  EXPECT_FALSE(ReadVerMap(dir.file("missing.dat").c_str(), &map));
  EXPECT_TRUE(map.empty());
}

// The writer splits "a\\b.txt" at the backslash into Enter("a") + File("b.txt"). The reader joins
// with "/", so the key reads back as "a/b.txt". Reading into the same map also replaces the
// original entry.
TEST(VerFileReader, BackslashKeyComesBackWithSlash) {
  TempDir dir;
  std::string path = dir.file("Ver.dat");
  FileVerMap map;
  Put(&map, "a\\b.txt", 3, 1);
  ASSERT_TRUE(WriteVerMap(path.c_str(), map).ok());
  ASSERT_TRUE(ReadVerMap(path.c_str(), &map));
  EXPECT_EQ(KeysOf(map), (std::vector<std::pair<std::string, uint32_t>>{{"a/b.txt", 3}}));
}

TEST(VerFileReader, LargeFileReadAcrossBufferPieces) {
  // More than one 64 KiB read piece, so records straddle the refills.
  FileVerMap map;
  // i % 37 and i % 5 spread the files over many directories, so the stream mixes enter, leave and
  // file records.
  for (int i = 0; i < 6000; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "dir%02d/sub%d/file%05d.bin", i % 37, i % 5, i);
    Put(&map, key, static_cast<uint32_t>(i * 7919), static_cast<uint8_t>(i));
  }
  TempDir dir;
  std::string path = dir.file("Ver.dat");
  ASSERT_TRUE(WriteVerMap(path.c_str(), map).ok());
  // 3 × 65536 bytes guarantees at least three refills of the 64 KiB read piece.
  ASSERT_GT(TempDir::ReadFile(path).size(), 3u * 65536);
  FileVerMap back;
  ASSERT_TRUE(ReadVerMap(path.c_str(), &back));
  ASSERT_EQ(back.size(), map.size());
  // This lockstep walk works only because the sizes were checked equal and both maps use the same
  // order.
  for (auto a = map.begin(), b = back.begin(); a != map.end(); ++a, ++b) {
    ASSERT_EQ(a->first, b->first);
    EXPECT_EQ(a->second.size, b->second.size);
    // All 17 bytes are compared, so the zero byte after the digest must also survive the round
    // trip.
    EXPECT_EQ(std::memcmp(a->second.md5, b->second.md5, 17), 0);
  }
}

// The reader must accept any byte sequence: no crash, no hang, only keys a manifest can
// carry, and never more entries than file records could fit in the input.
TEST(VerFileReader, ArbitraryBytesNeverBreakTheReader) {
  // A fixed seed makes every run produce the same inputs, so any failure can be reproduced.
  std::mt19937 rng(20040);
  auto check = [](const std::string& records) {
    FileVerMap map = Parse(records);
    // This is a loose bound. A kept entry needs a complete file record of at least 23 bytes: type,
    // length, one name byte, four size bytes and 16 digest bytes.
    EXPECT_LE(map.size(), records.size() / 3);
    for (const auto& [k, v] : map) {
      ASSERT_FALSE(k.empty());
      ASSERT_LE(k.size(), kMaxVerKeyLength);
      ASSERT_EQ(k.find('\0'), std::string::npos);
      // name must equal the key exactly, which holds because every kept key fits the 254 bytes
      // SetName keeps.
      ASSERT_STREQ(v.name, k.c_str());
      ASSERT_EQ(v.md5[16], 0);
    }
  };
  // Biased random records: type bytes mostly 0..3, short names.
  for (int round = 0; round < 300; ++round) {
    std::string s;
    int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      // Directory names are 0–3 bytes and file names 0–4 bytes from a few letters. This makes
      // empty names, repeats and case-only duplicates ('A'–'D' against lower case) frequent. Cases
      // 3 and default insert random bytes and runs of 1–30 equal bytes, including unknown types.
      switch (rng() % 5) {
        case 0: s += Enter(std::string(rng() % 4, static_cast<char>('a' + rng() % 3))); break;
        case 1: s += File(std::string(rng() % 5, static_cast<char>('A' + rng() % 4)), rng(), 1); break;
        case 2: s += Leave(); break;
        case 3: s.push_back(static_cast<char>(rng())); break;
        default: s += std::string(1 + rng() % 30, static_cast<char>(rng())); break;
      }
    }
    check(s);
    // Every truncation of a valid-looking stream.
    if (round < 20) {
      // Parsing every prefix cuts the stream inside every kind of record at every offset.
      for (size_t cut = 0; cut <= s.size(); ++cut) check(s.substr(0, cut));
    }
  }
  // Pure noise.
  for (int round = 0; round < 200; ++round) {
    // Sizes run from 0 to 4095 bytes of uniformly random content.
    std::string s(rng() % 4096, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    check(s);
  }
}

TEST(VerFileReader, DeepNestingIsBoundedByTheInput) {
  // 400,000 nested directories (800 KB), then records below them and a file after the
  // directories are left again: the deep keys are too long and are dropped without
  // being built; the stack unwinds to the top.
  std::string s;
  // Enter("") is two bytes, so 400,000 of them are 800,000 bytes. reserve covers these, the
  // one-byte leaves and the 2000 file records of 23 bytes.
  const int depth = 400000;
  s.reserve(depth * 3 + 100000);
  // Each empty directory adds a "/" to the key. Below 254 of them even a one-byte name gives 255
  // bytes, so none of the 2000 "f" records can be kept.
  for (int i = 0; i < depth; ++i) s += Enter("");
  for (int i = 0; i < 2000; ++i) s += File("f", 1, 1);
  for (int i = 0; i < depth; ++i) s += Leave();
  // "top" is kept only if all 400,000 leaves bring the reader back to the top level.
  s += File("top", 2, 2);
  EXPECT_EQ(KeysOf(Parse(s)), (std::vector<std::pair<std::string, uint32_t>>{{"top", 2}}));
}

TEST(VerFileReader, DirectoriesNoKeyCanReachAreCountedNotStacked) {
  // Four directories of 50 characters leave room for a file of 50 (a key of 254 bytes);
  // below a fifth no key fits, so it and the 100,000 directories inside it are only
  // counted.  Leaving them all returns to the fourth, whose files come back.
  const std::string d(50, 'd');
  // Four 50-byte directories give 4 × 51 = 204 bytes of prefix, and a 50-byte file makes 254.
  std::string s;
  for (int i = 0; i < 4; ++i) s += Enter(d);
  s += File(std::string(50, 'f'), 1, 1);
  // The fifth directory makes the prefix 255 bytes, so no key below it can fit.
  s += Enter(d);
  for (int i = 0; i < 100000; ++i) s += Enter("x");
  s += File("y", 2, 2);
  for (int i = 0; i < 100000; ++i) s += Leave();
  // 5 × 51 + 1 = 256 bytes, one past the fifth directory's prefix, so "z" is dropped.
  s += File("z", 3, 3);  // inside the fifth: a key of 256 bytes
  s += Leave();
  // After the one leave, "w" is at the fourth level: 204 + 1 = 205 bytes, kept.
  s += File("w", 4, 4);
  const std::string four = d + "/" + d + "/" + d + "/" + d + "/";
  EXPECT_EQ(KeysOf(Parse(s)), (std::vector<std::pair<std::string, uint32_t>>{
                                  {four + std::string(50, 'f'), 1}, {four + "w", 4}}));
}

TEST(VerFileReader, AManifestPastTheEntryLimitIsRefused) {
  // With a limit of 3, "a", "b" and "c" are counted. "A" matches "a" and adds nothing, so "d"
  // would be the fourth entry and is refused, with the three already parsed kept.
  const std::string s = File("a", 1, 1) + File("A", 2, 2) + File("b", 3, 3) + File("c", 4, 4) +
                        File("d", 5, 5);
  FileVerMap map;
  VerByteSource in(s.data(), s.size());
  // A key present already (in any letter case) does not count.
  EXPECT_FALSE(ParseVerRecords(&in, &map, 3));
  EXPECT_EQ(KeysOf(map), (std::vector<std::pair<std::string, uint32_t>>{{"a", 1}, {"b", 3}, {"c", 4}}));
  FileVerMap all;
  VerByteSource again(s.data(), s.size());
  // With a limit of 4, all four distinct keys fit and the parse succeeds.
  EXPECT_TRUE(ParseVerRecords(&again, &all, 4));
  EXPECT_EQ(all.size(), 4u);
}

// ---- round trip and disk ---------------------------------------------------------------

TEST(VerFile, RoundTripKeepsEveryConfirmedEntry) {
  std::mt19937 rng(7);
  // The parts mix letter cases, a space and two bytes above 0x7F. These exercise the signed-byte,
  // upper-cased order in both the writer's directory grouping and the reader.
  const char* parts[] = {"a", "B", "data", "Data2", "\xb0\xa1", "x y", "z.txt", "_u"};
  FileVerMap map;
  for (int i = 0; i < 400; ++i) {
    std::string key;
    int depth = 1 + static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) {
      if (d) key += "/";
      key += parts[rng() % 8];
    }
    // The index suffix makes keys that share their parts differ.
    key += std::to_string(i);
    // States are 1 or 2, never 0, so every entry is written and must come back.
    Put(&map, key, rng(), static_cast<uint8_t>(rng()), static_cast<uint8_t>(1 + rng() % 2));
  }
  std::string bytes = Encode(map);
  // Parse takes only the records, so the 18 signature bytes are checked here and then skipped.
  ASSERT_EQ(bytes.compare(0, 18, Sig()), 0);
  FileVerMap back = Parse(bytes.substr(18));
  ASSERT_EQ(back.size(), map.size());
  for (auto a = map.begin(), b = back.begin(); a != map.end(); ++a, ++b) {
    ASSERT_EQ(b->first, a->first);
    EXPECT_EQ(b->second.size, a->second.size);
    EXPECT_EQ(std::memcmp(b->second.md5, a->second.md5, 16), 0);
    // The reader gives state 1 to every entry, including those written from state 2.
    EXPECT_EQ(b->second.state, kVerStateSame);
  }
  // Writing what was read gives the same bytes again (states 2 read back as 1, and
  // both write file records).
  EXPECT_EQ(Encode(back), bytes);
}

TEST(VerFile, WriteReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The old content is longer than the new manifest, so the exact-match check below also proves no
  // old tail remains.
  std::string path = dir.Write("Ver.dat", "old content that is longer than the new manifest....");
  FileVerMap map;
  Put(&map, "n.txt", 1, 1);
  ASSERT_TRUE(WriteVerMap(path.c_str(), map).ok());
  EXPECT_EQ(TempDir::ReadFile(path), Sig() + File("n.txt", 1, 1));
  // A single directory entry means the target exists and no temporary file was left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(VerFile, FailedWriteReportsFalseAndKeepsTheOldFile) {
  TempDir dir;
  FileVerMap map;
  Put(&map, "n.txt", 1, 1);
  // The directory does not exist: nothing can be created.
  EXPECT_FALSE(WriteVerMap(dir.file("no/such/dir/Ver.dat").c_str(), map).ok());
  // The target is a non-empty directory: the rename fails, the temporary file goes.
  dir.Write("Ver.dat/keep.txt", "x");
  // Here the temporary file can be written but the rename onto a non-empty directory fails. The
  // test then checks that "Ver.dat.pwtmp" is gone and that the directory's contents are untouched.
  EXPECT_FALSE(WriteVerMap(dir.file("Ver.dat").c_str(), map).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("Ver.dat.pwtmp")));
  EXPECT_EQ(dir.Read("Ver.dat/keep.txt"), "x");
}

// ---- key order -------------------------------------------------------------------------

TEST(VerKeyOrder, UpperCasesSignedBytes) {
  // sign is the expected result folded to -1, 0 or 1.
  struct Case {
    std::string a, b;
    int sign;
  };
  const std::vector<Case> cases = {
      {"Readme.txt", "README.TXT", 0},
      {"a", "B", -1},
      {"b", "A", 1},
      {"a", "_", -1},    // 'A' (0x41) < '_' (0x5F): upper-casing, not lower-casing
      {"_", "Z", 1},
      {"ab", "abc", -1},
      {"", "a", -1},
      {"\x80", "A", -1},  // bytes 0x80-0xFF are negative and sort first
      {"\xff", "\x80", 1},
      {"\xe0", "\xc0", 1},  // no case folding outside ASCII
      {"a.txt", "a/b", -1},  // '.' (0x2E) < '/' (0x2F)
      {"DuRedida.exe", "DuRedidaD.exe", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    int r = CompareVerKeys(c.a, c.b);
    // (r > 0) - (r < 0) folds any magnitude to -1, 0 or 1, since CompareVerKeys promises only the
    // sign.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    // Swapping the arguments must flip the sign, which checks that the order is antisymmetric.
    int back = CompareVerKeys(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(VerKeyOrder, MapKeepsTheFirstSpellingOfAKey) {
  FileVerMap map;
  // The first spelling inserted becomes the stored key.
  map.try_emplace("Readme.txt", Entry("Readme.txt", 1, 1));
  // "README.TXT" compares equal to "Readme.txt", so try_emplace finds it present and leaves the
  // map unchanged.
  EXPECT_FALSE(map.try_emplace("README.TXT", Entry("README.TXT", 2, 2)).second);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "Readme.txt");
  // Lookup works with any letter case because find uses the same comparison.
  EXPECT_NE(map.find("readme.TXT"), map.end());
}

}  // namespace
}  // namespace pw
