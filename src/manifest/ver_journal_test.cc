/*
 * Tests the journal through real files in a temporary directory. The fixture binds a journal to
 * base_ and appends two records, the second one re-verifying a/one.txt with a new size and digest.
 * Each test therefore starts from a 180-byte journal of four entries. Tests replay it, rewrite it
 * cut short or with one byte flipped, or start it afresh.
 */
#include "manifest/ver_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/md5.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

using pw::test::TempDir;

// All 16 digest bytes equal fill, so the digest can be checked through its first byte alone.
FileVerInfo Entry(const std::string& key, uint32_t size, uint8_t fill) {
  FileVerInfo info;
  info.SetName(key);
  uint8_t digest[16];
  std::memset(digest, fill, sizeof digest);
  info.SetDigest(digest);
  info.size = size;
  info.state = kVerStateSame;
  return info;
}

// "key:size:first digest byte" of every entry, in key order.
std::vector<std::string> Listing(const FileVerMap& map) {
  std::vector<std::string> out;
  for (const auto& [key, info] : map) {
    // The trailing state field shows 1 for entries the journal applied.
    out.push_back(key + ":" + std::to_string(info.size) + ":" + std::to_string(info.md5[0]) + ":" +
                  std::to_string(info.state));
  }
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Md5Buffer("the Ver.dat it extends", 22, base_);
    verified_["a/one.txt"] = Entry("a/one.txt", 10, 1);
    verified_["a/two.txt"] = Entry("a/two.txt", 20, 2);
    verified_["b.txt"] = Entry("b.txt", 30, 3);
    ASSERT_TRUE(StartVerJournal(path_.c_str(), base_).ok());
    ASSERT_TRUE(AppendVerJournal(path_.c_str(), verified_, {"a/one.txt", "a/two.txt"}).ok());
    verified_["a/one.txt"] = Entry("a/one.txt", 11, 4);  // verified again, later
    // The second record holds b.txt then a/one.txt (26 + 30 = 56 payload bytes); replay applies it
    // after the first, so 11 and 4 win.
    ASSERT_TRUE(AppendVerJournal(path_.c_str(), verified_, {"b.txt", "a/one.txt"}).ok());
  }
  // "Ver.dat" as read: one entry the journal replaces, one it leaves alone.
  FileVerMap Installed() const {
    FileVerMap map;
    map["A/ONE.TXT"] = Entry("A/ONE.TXT", 5, 9);
    map["c.txt"] = Entry("c.txt", 7, 7);
    // State 2 left in place shows that the journal did not touch this entry.
    map["c.txt"].state = kVerStateChanged;
    return map;
  }

  TempDir dir_;
  std::string path_ = dir_.file("Ver.journal");
  uint8_t base_[16];
  FileVerMap verified_;
};

TEST_F(JournalTest, ReplayAppliesTheRecordsInTheOrderAppended) {
  FileVerMap map = Installed();
  // Two entries from each record, with a/one.txt counted twice.
  EXPECT_EQ(4, ReplayVerJournal(path_.c_str(), base_, &map));
  // Keys compare ignoring letter case: the journal's entry replaces the installed one.
  EXPECT_EQ(Listing(map), (std::vector<std::string>{"A/ONE.TXT:11:4:1", "a/two.txt:20:2:1", "b.txt:30:3:1",
                                                     "c.txt:7:7:2"}));
}

TEST_F(JournalTest, AJournalOfAnotherManifestOrNoneIsNotUsed) {
  FileVerMap map = Installed();
  uint8_t other[16];
  Md5Buffer("another Ver.dat", 15, other);
  EXPECT_EQ(-1, ReplayVerJournal(path_.c_str(), other, &map));
  EXPECT_EQ(-1, ReplayVerJournal(dir_.file("missing").c_str(), base_, &map));
  dir_.Write("not-a-journal", "PWVX and more bytes than a header holds");
  EXPECT_EQ(-1, ReplayVerJournal(dir_.file("not-a-journal").c_str(), base_, &map));
  EXPECT_EQ(Listing(map), Listing(Installed()));
  // A fresh start drops the records of the journal it replaces.
  ASSERT_TRUE(StartVerJournal(path_.c_str(), base_).ok());
  // The new header alone gives 0 rather than -1: the journal matches but holds no records.
  EXPECT_EQ(0, ReplayVerJournal(path_.c_str(), base_, &map));
}

// An append that a crash cut short, or bytes that changed, end the journal there: the
// whole records before are applied, nothing after.
TEST_F(JournalTest, ReadingStopsAtARecordCutShortOrDamaged) {
  const std::string whole = TempDir::ReadFile(path_);
  // The header is 24 bytes, the length 4, two 30-byte entries 60 and the digest 16, which makes
  // 104 of the 180 bytes.
  const size_t firstRecordEnd = 24 + 4 + (1 + 9 + 20) * 2 + 16;
  ASSERT_GT(whole.size(), firstRecordEnd);
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    dir_.Write("Ver.journal", whole.substr(0, cut));
    FileVerMap map;
    const int applied = ReplayVerJournal(path_.c_str(), base_, &map);
    // Below 24 bytes the header fails, and up to byte 103 the first record is incomplete. From 104
    // on, only the second record is cut, because cut never reaches the full size.
    EXPECT_EQ(cut < 24 ? -1 : cut < firstRecordEnd ? 0 : 2, applied);
    EXPECT_EQ(static_cast<size_t>(applied < 0 ? 0 : applied), map.size());
  }
  for (size_t at = 24; at < whole.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at) + " changed");
    std::string damaged = whole;
    // Flipping bit 0x20 in the length, payload or digest fails either the bounds or the MD5 check,
    // so damage in the first record gives 0 and damage later keeps the first record's 2.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    dir_.Write("Ver.journal", damaged);
    FileVerMap map;
    EXPECT_EQ(at < firstRecordEnd ? 0 : 2, ReplayVerJournal(path_.c_str(), base_, &map));
  }
  // A length that promises more than the file holds allocates nothing for it.
  std::string huge = whole.substr(0, firstRecordEnd) + std::string("\xff\xff\xff\x7f", 4) + "x";
  dir_.Write("Ver.journal", huge);
  FileVerMap map;
  EXPECT_EQ(2, ReplayVerJournal(path_.c_str(), base_, &map));
}

TEST_F(JournalTest, KeysAManifestCannotCarryAreLeftOut) {
  FileVerMap odd;
  odd[""] = Entry("", 1, 1);
  odd[std::string(255, 'k')] = Entry("long", 2, 2);
  odd["fine.txt"] = Entry("fine.txt", 3, 3);
  ASSERT_TRUE(StartVerJournal(path_.c_str(), base_).ok());
  // The empty key and the 255-byte key fail FitsManifest, and "missing" is absent from odd, so
  // only fine.txt is written.
  ASSERT_TRUE(AppendVerJournal(path_.c_str(), odd, {"", std::string(255, 'k'), "fine.txt", "missing"}).ok());
  FileVerMap map;
  EXPECT_EQ(1, ReplayVerJournal(path_.c_str(), base_, &map));
  EXPECT_EQ(Listing(map), (std::vector<std::string>{"fine.txt:3:3:1"}));
}

}  // namespace
}  // namespace pw
