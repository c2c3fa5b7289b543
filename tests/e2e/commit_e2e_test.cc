// Group commits end to end, in this process: the update client (UpdateClient2, what
// UpdateGame runs) against a release served by nginx, with a commit policy that makes
// the groups a fixed number of files, so that what a crash between two commits costs
// can be checked exactly.
//
// A kill leaves on disk what the process had handed to the system; a copy of the game
// directory taken from inside the host callback is that state (the writers' buffered
// bytes have not reached the system either).  Each copy is checked as a killed run's
// directory is: every package opens, "Ver.dat" lists nothing that is not stored and
// verified, it lists exactly the files of the groups committed so far, and a run started
// from it fetches exactly the files of the group that was lost and ends current.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/key_rules.h"
#include "manifest/ver_file.h"
#include "manifest/ver_journal.h"
#include "patchwell/patchwell.h"
#include "support/md5.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/content.h"
#include "update/update_client.h"

namespace pw {
namespace {

namespace fs = std::filesystem;
using test::E2ESite;
using test::Md5Hex;
using test::RandomBytes;
using test::Text;

// The host of the in-process runs: answers 101, remembers the listed files in the order
// their first progress report came, the messages and the codes, snapshots the game
// directory at the first report of each listed file, and stops the run there if asked.
struct Host {
  static inline std::string gameDir, baseUrl, snapDir;
  static inline std::vector<std::string> files;     // listed files, in download order
  static inline std::vector<std::string> events;    // "202 <name>" once per file, "301 <text>"
  static inline std::vector<int> codes;             // every code but 202
  static inline int stopAtFile = -1;                // answer the first 202 of this file with 1

  static void Reset(const std::string& game, const std::string& url) {
    gameDir = game;
    baseUrl = url;
    snapDir.clear();
    files.clear();
    events.clear();
    codes.clear();
    stopAtFile = -1;
  }
  static int Callback(int code, char* a, char* b) {
    if (code != PW_CODE_DOWNLOAD_PROGRESS) codes.push_back(code);
    switch (code) {
      case PW_CODE_GET_SETTINGS:
        std::snprintf(a, 255, "%s", gameDir.c_str());
        std::snprintf(b, 255, "%s", baseUrl.c_str());
        return 0;
      case PW_CODE_MESSAGE:
        events.push_back(std::string("301 ") + b);
        return 0;
      case PW_CODE_DOWNLOAD_PROGRESS: {
        const std::string name = a;
        if (name == "Update.txt" || name == "NewVer.dat") return 0;
        if (!files.empty() && files.back() == name) return 0;
        const int index = static_cast<int>(files.size());
        files.push_back(name);
        events.push_back("202 " + name);
        if (!snapDir.empty()) {
          // The state a kill at this instant leaves: every earlier file applied.
          fs::copy(gameDir, snapDir + "/" + std::to_string(index), fs::copy_options::recursive);
        }
        return index == stopAtFile ? 1 : 0;
      }
      default:
        return 0;
    }
  }
};

class CommitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(site_.StartServer(&error)) << error;
  }
  void Publish(int64_t singleFileMin = -1) {
    std::string error;
    ASSERT_TRUE(site_.Publish(singleFileMin, &error)) << error;
  }
  // One run in this process; `maxFiles` files per group (0: the product's policy).
  void RunUpdate(uint32_t maxFiles) {
    Host::Reset(site_.game, site_.nginx.BaseUrl());
    Host::snapDir = snapDir_;
    Host::stopAtFile = stopAtFile_;
    UpdateClient2 client;
    if (maxFiles != 0) {
      UpdateClient2::CommitPolicy policy;
      policy.intervalMs = 0xffffffffu;  // never by time
      policy.costFactor = 0;
      policy.maxFiles = maxFiles;
      client.SetCommitPolicy(policy);
    }
    client.Run(&Host::Callback, 1);
  }
  bool EndedCurrent() const { return !Host::codes.empty() && Host::codes.back() == PW_CODE_UP_TO_DATE; }
  // The keys "Ver.dat" in `dir`, with the journal beside it when it extends it, lists
  // with the digest the release gives them; `journaled` counts those of the journal.
  std::vector<std::string> ListedAsReleased(const std::string& dir, size_t* journaled = nullptr) const {
    FileVerMap local;
    ReadVerMap((dir + "/Ver.dat").c_str(), &local);
    uint8_t base[16];
    const int replayed = Md5File((dir + "/Ver.dat").c_str(), base)
                             ? ReplayVerJournal((dir + "/" + kLocalManifestJournal).c_str(), base, &local)
                             : -1;
    if (journaled) *journaled = replayed < 0 ? 0 : static_cast<size_t>(replayed);
    std::vector<std::string> keys;
    for (const auto& [key, content] : site_.published) {
      auto it = local.find(key);
      uint8_t digest[16];
      Md5Buffer(content.data(), static_cast<int32_t>(content.size()), digest);
      if (it != local.end() && std::memcmp(it->second.md5, digest, 16) == 0) keys.push_back(key);
    }
    return keys;
  }
  // The key of a published file from the short name its progress reports carry.
  std::string KeyOf(const std::string& shortName) const {
    for (const auto& [key, content] : site_.published) {
      if (fs::path(key).filename().string() == shortName) return key;
    }
    return "<unknown " + shortName + ">";
  }
  void ExpectInstallationEqualsRelease() {
    for (const std::string& difference : site_.ReleaseDifferences()) ADD_FAILURE() << difference;
    for (const std::string& left : test::Leftovers(site_.game)) ADD_FAILURE() << left;
  }

  E2ESite site_;
  std::string snapDir_;
  int stopAtFile_ = -1;
};

// A release of files in two packages, plain files and a single-file download or two.
void MakeRelease(E2ESite* site, const std::string& version) {
  for (int i = 0; i < 4; ++i) site->Put("bld/ui/b" + std::to_string(i) + ".tga", Text(9000 + 700 * i, version + "b"));
  for (int i = 0; i < 3; ++i) site->Put("RESOURCE/m" + std::to_string(i) + ".dat", RandomBytes(30000 + i, 40 + i + (version == "v2" ? 10 : 0)));
  for (int i = 0; i < 3; ++i) site->Put("data/p" + std::to_string(i) + ".txt", Text(4000 + i, version + "p"));
  site->Put("readme.txt", Text(2500, version + "readme"));
}

TEST_F(CommitE2E, KillBetweenCommitsLosesAtMostTheGroup) {
  // The installation holds the first release; the second changes every file and adds
  // two, one in a new package.
  MakeRelease(&site_, "v1");
  Publish(20000);
  RunUpdate(0);
  ASSERT_TRUE(EndedCurrent());
  MakeRelease(&site_, "v2");
  site_.Put("bld/fx/new.tga", Text(12000, "new"));
  site_.Put("sy/new/one.bin", RandomBytes(3000, 77));
  Publish(20000);
  const std::string start = site_.tmp.file("start");
  fs::copy(site_.game, start, fs::copy_options::recursive);
  ASSERT_TRUE(ListedAsReleased(start).size() < site_.published.size());

  // Groups of three files, the game directory copied at the start of every download.
  snapDir_ = site_.tmp.file("snaps");
  fs::create_directories(snapDir_);
  const uint32_t kGroup = 3;
  RunUpdate(kGroup);
  ASSERT_TRUE(EndedCurrent());
  ExpectInstallationEqualsRelease();
  const std::vector<std::string> order = Host::files;
  const size_t n = order.size();
  ASSERT_EQ(13u, n);
  snapDir_.clear();

  const size_t unchanged = ListedAsReleased(start).size();
  for (size_t k = 0; k < n; ++k) {
    SCOPED_TRACE("killed at the download of file " + std::to_string(k) + " (" + order[k] + ")");
    const std::string snap = site_.tmp.file("snaps/" + std::to_string(k));
    for (const std::string& bad : test::UnreadablePackages(snap)) ADD_FAILURE() << bad;
    for (const std::string& bad : test::UnverifiedListings(snap, site_.srv + "/NewVer.dat")) ADD_FAILURE() << bad;
    // Exactly the files of the groups committed before this download are listed, in
    // the journal: "Ver.dat" itself is written whole at the end of the run.
    const size_t committed = k / kGroup * kGroup;
    size_t journaled = 0;
    std::vector<std::string> listed = ListedAsReleased(snap, &journaled);
    EXPECT_EQ(unchanged + committed, listed.size());
    EXPECT_EQ(committed, journaled);
    for (size_t i = 0; i < committed; ++i) {
      EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), KeyOf(order[i]))) << order[i];
    }

    // The next run fetches the lost group and what was never fetched, and ends current.
    fs::remove_all(site_.game);
    fs::copy(snap, site_.game, fs::copy_options::recursive);
    RunUpdate(0);
    EXPECT_TRUE(EndedCurrent());
    EXPECT_EQ(n - committed, Host::files.size());
    ExpectInstallationEqualsRelease();
  }

  // A journal is applied only to the "Ver.dat" it extends: beside another one (here the
  // same entries but one) it is removed unread, and its files are fetched again.
  const std::string snap = site_.tmp.file("snaps/7");
  size_t journaled = 0;
  ASSERT_EQ(6u, ListedAsReleased(snap, &journaled).size());
  ASSERT_EQ(6u, journaled);
  FileVerMap local;
  ASSERT_TRUE(ReadVerMap((snap + "/Ver.dat").c_str(), &local));
  ASSERT_FALSE(local.empty());
  local.erase(local.begin());
  ASSERT_TRUE(WriteVerMap((snap + "/Ver.dat").c_str(), local).ok());
  EXPECT_EQ(0u, ListedAsReleased(snap).size());
  fs::remove_all(site_.game);
  fs::copy(snap, site_.game, fs::copy_options::recursive);
  RunUpdate(0);
  EXPECT_TRUE(EndedCurrent());
  EXPECT_EQ(n, Host::files.size());
  ExpectInstallationEqualsRelease();
}

TEST_F(CommitE2E, StoppedRunRecordsEveryFileStoredBeforeTheStop) {
  MakeRelease(&site_, "v1");
  Publish();
  // One group for the whole run: the stop at the sixth file commits the five before it.
  stopAtFile_ = 5;
  RunUpdate(1000);
  EXPECT_FALSE(EndedCurrent());
  ASSERT_EQ(6u, Host::files.size());
  std::vector<std::string> listed = ListedAsReleased(site_.game);
  EXPECT_EQ(5u, listed.size());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), KeyOf(Host::files[i]))) << Host::files[i];
  }
  for (const std::string& bad : test::UnverifiedListings(site_.game, site_.srv + "/NewVer.dat")) ADD_FAILURE() << bad;

  stopAtFile_ = -1;
  RunUpdate(0);
  EXPECT_TRUE(EndedCurrent());
  EXPECT_EQ(site_.published.size() - 5, Host::files.size());
  ExpectInstallationEqualsRelease();
}

TEST_F(CommitE2E, FileFailingItsCheckIsReportedRightAfterItsDownload) {
  site_.Put("a.txt", Text(3000, "a"));
  site_.Put("bld/bad.bin", RandomBytes(9000, 7));
  site_.Put("bld/good.bin", RandomBytes(9000, 8));
  site_.Put("c.txt", Text(3000, "c"));
  Publish();
  // The server serves wrong bytes for one file.
  std::ofstream(fs::path(site_.srv) / "bld/bad.bin", std::ios::binary) << RandomBytes(9000, 9);

  // One group for the whole run, yet the mismatch is reported before the next download.
  RunUpdate(1000);
  const std::string bad = "301 File : bld/bad.bin ,Dest MD5 : " + Md5Hex(site_.published["bld/bad.bin"]) +
                          " and Calc MD5 : " + Md5Hex(RandomBytes(9000, 9)) + " Diff!!!\n";
  auto at = std::find(Host::events.begin(), Host::events.end(), bad);
  ASSERT_NE(Host::events.end(), at) << ::testing::PrintToString(Host::events);
  ASSERT_NE(Host::events.begin(), at);
  EXPECT_EQ("202 bad.bin", *(at - 1));
  ASSERT_NE(Host::events.end(), at + 1);
  EXPECT_EQ("202 good.bin", *(at + 1));
  // Every other file is verified and recorded; the bad one is not.
  std::vector<std::string> listed = ListedAsReleased(site_.game);
  EXPECT_EQ((std::vector<std::string>{"a.txt", "bld/good.bin", "c.txt"}), listed);
  FileVerMap local;
  ReadVerMap((site_.game + "/Ver.dat").c_str(), &local);
  EXPECT_EQ(local.end(), local.find("bld/bad.bin"));
  for (const std::string& bad : test::UnverifiedListings(site_.game, site_.srv + "/NewVer.dat")) ADD_FAILURE() << bad;
}

}  // namespace
}  // namespace pw
