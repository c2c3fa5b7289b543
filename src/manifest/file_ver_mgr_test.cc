// The manifest manager: comparison states, the download order with its special names,
// the total size, and the excluded names that never reach a manifest file.
#include "manifest/file_ver_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pw {
namespace {

using pw::test::TempDir;

// Builds an entry whose 16 digest bytes run from digestSeed upward (seed 1 gives 1, 2, …, 16), so
// two entries made with the same seed have equal digests; the state starts as kVerStateSame.
FileVerInfo Entry(const std::string& key, uint32_t size, uint8_t digestSeed) {
  FileVerInfo info;
  info.SetName(key);
  uint8_t d[16];
  for (int i = 0; i < 16; ++i) d[i] = static_cast<uint8_t>(digestSeed + i);
  info.SetDigest(d);
  info.size = size;
  info.state = kVerStateSame;
  return info;
}

// insert_or_assign replaces an entry already under the key, so a second Put for the same key keeps
// only the last size and digest.
void Put(FileVerMap* map, const std::string& key, uint32_t size, uint8_t seed) {
  map->insert_or_assign(key, Entry(key, size, seed));
}

// Copies the list into a vector so that gtest can compare it with a braced vector and print both
// sides on failure.
std::vector<std::string> List(const std::list<std::string>& l) { return {l.begin(), l.end()}; }

TEST(CompareVer, IdenticalManifestsQueueNothing) {
  FileVerMgr mgr;
  for (const char* k : {"a.txt", "DuRedida.exe", "Zy.exe", "cfg/client/VOZ_cfg.txt", "sub/b"}) {
    Put(&mgr.m_mapLocal, k, 10, 1);
    Put(&mgr.m_mapServer, k, 10, 1);
    mgr.m_mapLocal[k].state = kVerStateChanged;  // whatever it was, the comparison resets it
  }
  mgr.CompareVer();
  EXPECT_TRUE(mgr.m_listDownload.empty());
  EXPECT_TRUE(mgr.m_listDeferred.empty());
  EXPECT_EQ(mgr.m_dwTotalSize, 0u);
  for (const auto& [k, v] : mgr.m_mapLocal) EXPECT_EQ(v.state, kVerStateSame) << k;
}

// The local keys and the server keys are matched with ASCII letter case ignored, and only the
// digest decides whether an entry changed: the local and server sizes play no part.
TEST(CompareVer, StatesFollowTheServer) {
  FileVerMgr mgr;
  Put(&mgr.m_mapLocal, "data/A.BIN", 5, 1);     // same digest, other case: unchanged
  Put(&mgr.m_mapLocal, "sized.txt", 5, 2);      // same digest, other size: unchanged
  Put(&mgr.m_mapLocal, "changed.txt", 5, 3);    // other digest
  Put(&mgr.m_mapLocal, "gone.txt", 5, 4);       // not on the server
  Put(&mgr.m_mapServer, "DATA/a.bin", 5, 1);
  Put(&mgr.m_mapServer, "sized.txt", 999, 2);
  Put(&mgr.m_mapServer, "changed.txt", 7, 30);
  Put(&mgr.m_mapServer, "new.txt", 11, 5);
  mgr.CompareVer();
  EXPECT_EQ(mgr.m_mapLocal.at("data/A.BIN").state, kVerStateSame);
  EXPECT_EQ(mgr.m_mapLocal.at("sized.txt").state, kVerStateSame);
  EXPECT_EQ(mgr.m_mapLocal.at("changed.txt").state, kVerStateChanged);
  EXPECT_EQ(mgr.m_mapLocal.at("gone.txt").state, kVerStateUnconfirmed);
  EXPECT_EQ(mgr.m_mapLocal.count("new.txt"), 0u);  // a missing local entry is not created
  EXPECT_EQ(List(mgr.m_listDownload), (std::vector<std::string>{"changed.txt", "new.txt"}));
  // 18 = 7 + 11, the server sizes of "changed.txt" and "new.txt"; the local size 5 of
  // "changed.txt" is not counted.
  EXPECT_EQ(mgr.m_dwTotalSize, 18u);
}

// md5 holds 17 bytes and SetDigest zeroes the last one; only the first 16 take part in the
// comparison.
TEST(CompareVer, DigestComparisonIgnoresTheSeventeenthByte) {
  FileVerMgr mgr;
  Put(&mgr.m_mapLocal, "f", 1, 9);
  Put(&mgr.m_mapServer, "f", 1, 9);
  mgr.m_mapServer.at("f").md5[16] = 0x55;
  mgr.CompareVer();
  EXPECT_TRUE(mgr.m_listDownload.empty());
  mgr.m_mapServer.at("f").md5[15] ^= 1;
  // The second call rebuilds the download list from scratch, so the flipped byte 15 alone puts "f"
  // on it.
  mgr.CompareVer();
  EXPECT_EQ(List(mgr.m_listDownload), (std::vector<std::string>{"f"}));
}

// Only the top-level "DuRedidaD.exe" and "DuRedida.exe" move to the front; "sub/DuRedida.exe" and
// "sub/Zy.exe" keep their key-order places. "Zy.exe" and the configuration file go to the end, and
// the same two names are also on m_listDeferred.
TEST(CompareVer, DownloadOrderPutsExecutablesFirstAndConfigurationLast) {
  FileVerMgr mgr;
  // Every server entry is new; local holds nothing.
  const std::vector<std::string> server = {
      "a.txt", "cfg/client/VOZ_cfg.txt", "DuRedida.exe", "DuRedidaD.exe",
      "m.dat", "sub/Zy.exe", "sub/DuRedida.exe", "Zy.exe", "zz.txt"};
  uint32_t size = 1;
  for (const auto& k : server) Put(&mgr.m_mapServer, k, size++, 1);
  mgr.CompareVer();
  EXPECT_EQ(List(mgr.m_listDownload),
            (std::vector<std::string>{"DuRedidaD.exe", "DuRedida.exe", "a.txt", "m.dat",
                                      "sub/DuRedida.exe", "sub/Zy.exe", "zz.txt", "Zy.exe",
                                      "cfg/client/VOZ_cfg.txt"}));
  EXPECT_EQ(List(mgr.m_listDeferred), (std::vector<std::string>{"Zy.exe", "cfg/client/VOZ_cfg.txt"}));
  // The sizes are 1 through 9 in the order of `server`, so every entry counts once: 1 + 2 + … + 9
  // = 45.
  EXPECT_EQ(mgr.m_dwTotalSize, 45u);
}

// Matching ignores letter case, but the queued names keep the server map's spelling.
TEST(CompareVer, SpecialNamesMatchInAnyCaseAndKeepTheServerSpelling) {
  FileVerMgr mgr;
  for (const char* k : {"CFG/Client/voz_CFG.TXT", "duredida.EXE", "b.txt", "ZY.EXE", "a.txt"})
    Put(&mgr.m_mapServer, k, 1, 1);
  mgr.CompareVer();
  EXPECT_EQ(List(mgr.m_listDownload),
            (std::vector<std::string>{"duredida.EXE", "a.txt", "b.txt", "ZY.EXE",
                                      "CFG/Client/voz_CFG.TXT"}));
}

TEST(CompareVer, ListsAreRebuiltAndTheTotalWraps) {
  FileVerMgr mgr;
  Put(&mgr.m_mapServer, "big1", 0xFFFFFFF0u, 1);
  Put(&mgr.m_mapServer, "big2", 0x20u, 2);
  Put(&mgr.m_mapServer, "Zy.exe", 0, 3);
  mgr.CompareVer();
  // The 32-bit total wraps: 0xFFFFFFF0 + 0x20 + 0 = 0x100000010, and the low 32 bits are 0x10.
  EXPECT_EQ(mgr.m_dwTotalSize, 0x10u);
  // Both lists and the total are reset at the start of each comparison, so running it again gives
  // the same result.
  mgr.CompareVer();  // again: nothing accumulates
  EXPECT_EQ(List(mgr.m_listDownload), (std::vector<std::string>{"big1", "big2", "Zy.exe"}));
  EXPECT_EQ(List(mgr.m_listDeferred), (std::vector<std::string>{"Zy.exe"}));
  EXPECT_EQ(mgr.m_dwTotalSize, 0x10u);
}

TEST(CompareVer, EmptyServerLeavesEveryLocalEntryUnconfirmed) {
  TempDir dir;
  FileVerMgr mgr;
  Put(&mgr.m_mapLocal, "d/a.txt", 1, 1);
  Put(&mgr.m_mapLocal, "b.txt", 1, 2);
  mgr.CompareVer();
  EXPECT_TRUE(mgr.m_listDownload.empty());
  for (const auto& [k, v] : mgr.m_mapLocal) EXPECT_EQ(v.state, kVerStateUnconfirmed) << k;
  // Unconfirmed entries are left out whole, their directory records included.
  std::string path = dir.file("Ver.dat");
  ASSERT_TRUE(mgr.WriteVerFile(path.c_str()).ok());
  // The written file holds only the signature, with no directory or file records after it.
  EXPECT_EQ(TempDir::ReadFile(path), std::string("FileVer 2004 Quill"));
}

// After the comparison "old.txt" is unconfirmed, so the written manifest leaves it out and reading
// the file back into the local map yields only "keep.txt".
TEST(FileVerMgr, EntriesTheServerDroppedVanishFromTheNextManifest) {
  TempDir dir;
  std::string path = dir.file("Ver.dat");
  FileVerMgr mgr;
  Put(&mgr.m_mapLocal, "keep.txt", 1, 1);
  Put(&mgr.m_mapLocal, "old.txt", 2, 2);
  Put(&mgr.m_mapServer, "keep.txt", 1, 1);
  mgr.CompareVer();
  ASSERT_TRUE(mgr.WriteVerFile(path.c_str()).ok());
  ASSERT_TRUE(mgr.ReadVerFile(path.c_str(), true));
  ASSERT_EQ(mgr.m_mapLocal.size(), 1u);
  EXPECT_EQ(mgr.m_mapLocal.begin()->first, "keep.txt");
}

TEST(FileVerMgr, WritingRemovesExcludedNamesForGood) {
  TempDir dir;
  FileVerMgr mgr;
  // The same five names, in the same order, as the own files marked kUpdaterNotInManifest.
  EXPECT_EQ(mgr.m_vecExclude, (std::vector<std::string>{"Ver.dat", "NewVer.dat", "NewVer.txt",
                                                        "Update.txt", "VerManager.exe"}));
  for (const char* k : {"Ver.dat", "NEWVER.DAT", "newver.txt", "update.TXT", "VerManager.exe",
                        "sub/Ver.dat", "other.txt"})
    Put(&mgr.m_mapLocal, k, 1, 1);
  // Even when the file cannot be written, the names are gone.
  EXPECT_FALSE(mgr.WriteVerFile(dir.file("missing/dir/Ver.dat").c_str()).ok());
  std::vector<std::string> left;
  for (const auto& [k, v] : mgr.m_mapLocal) left.push_back(k);
  // The excluded names are matched as whole keys in any letter case, so "sub/Ver.dat" stays. The
  // map's key order puts "other.txt" before "sub/Ver.dat".
  EXPECT_EQ(left, (std::vector<std::string>{"other.txt", "sub/Ver.dat"}));
  // A later comparison sees them as missing locally.
  Put(&mgr.m_mapServer, "Ver.dat", 4, 1);
  Put(&mgr.m_mapServer, "other.txt", 1, 1);
  mgr.CompareVer();
  // "Ver.dat" is no longer a local entry, so the comparison queues it as new. "other.txt" has the
  // same digest on both sides and is not queued.
  EXPECT_EQ(List(mgr.m_listDownload), (std::vector<std::string>{"Ver.dat"}));
}

TEST(FileVerMgr, ReadChoosesAndEmptiesTheTargetManifest) {
  TempDir dir;
  // After the signature comes one record: a type byte, a name length of 1, the name "x", the size
  // 5 in four little-endian bytes, and a 16-byte digest.
  std::string good = dir.Write("NewVer.dat", std::string("FileVer 2004 Quill") +
                                                 std::string("\x01\x01x\x05\x00\x00\x00", 7) +
                                                 std::string(16, '\x11'));
  std::string bad = dir.Write("bad.dat", "not a manifest at all");
  FileVerMgr mgr;
  Put(&mgr.m_mapLocal, "l", 1, 1);
  Put(&mgr.m_mapServer, "s", 1, 1);
  // false reads into m_mapServer and true into m_mapLocal. Only the chosen map is cleared, and it
  // stays empty when the file is missing or has the wrong signature.
  EXPECT_TRUE(mgr.ReadVerFile(good.c_str(), false));
  ASSERT_EQ(mgr.m_mapServer.size(), 1u);
  EXPECT_EQ(mgr.m_mapServer.at("x").size, 5u);
  EXPECT_EQ(mgr.m_mapLocal.count("l"), 1u);  // untouched
  EXPECT_FALSE(mgr.ReadVerFile(bad.c_str(), true));
  EXPECT_TRUE(mgr.m_mapLocal.empty());
  EXPECT_EQ(mgr.m_mapServer.size(), 1u);
  EXPECT_FALSE(mgr.ReadVerFile(dir.file("nothing.dat").c_str(), false));
  EXPECT_TRUE(mgr.m_mapServer.empty());
}

}  // namespace
}  // namespace pw
