// The directory scan: the manifest it builds from plain files and packages, its progress
// reports, the files it leaves out, and how it stops.
#include "manifest/ver_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "manifest/file_ver_mgr.h"
#include "pack/package_writer.h"
#include "pack/stream.h"
#include "support/md5.h"
#include "support/report.h"
#include "tests/support/package_fixtures.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

using pw::test::TempDir;
namespace fs = std::filesystem;

const char kKey[] = "scan test key 0123456789";

std::string Md5Of(const std::string& s) {
  uint8_t d[16];
  Md5Buffer(s.data(), static_cast<int32_t>(s.size()), d);
  return std::string(reinterpret_cast<const char*>(d), 16);
}

std::string DigestOf(const FileVerInfo& info) {
  return std::string(reinterpret_cast<const char*>(info.md5), 16);
}

// Content that differs per file and is longer than one 64 KiB read for some files.
std::string Content(int i, size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(i + 1);
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Records every host report of the current test.
struct Reports {
  std::vector<std::pair<uint32_t, uint32_t>> progress;  // code 402: {hashed, total}
  int otherCodes = 0;  // anything else the scan told its reporter
  std::vector<std::string> logs;  // the lines it logged
  // Answer to give to the n-th progress report (1-based); 0 answers 0 always.
  size_t stopAt = 0;
  FileVerMgr* stopThrough = nullptr;  // when set, stop by StopScan and answer 0
};
Reports* g_reports = nullptr;

// The scan's reporter: records progress, counts anything else it is told.
class Recorder : public RunReporter {
 public:
  int ScanProgress(uint32_t hashed, uint32_t total) override {
    g_reports->progress.emplace_back(hashed, total);
    if (g_reports->stopAt != 0 && g_reports->progress.size() == g_reports->stopAt) {
      if (g_reports->stopThrough) {
        EXPECT_TRUE(g_reports->stopThrough->StopScan());
        return 0;
      }
      return 1;
    }
    return 0;
  }
  int Message(int, const char*) override { return ++g_reports->otherCodes, 0; }
  void Log(const char* text) override {
    ++g_reports->otherCodes;
    g_reports->logs.emplace_back(text);
  }
  int DownloadProgress(const char*, const DownloadFigures&) override {
    return ++g_reports->otherCodes, 0;
  }
  void DownloadFailed() override { ++g_reports->otherCodes; }
  bool StopRequested() const override { return false; }
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports = &reports_;
  }
  void TearDown() override { g_reports = nullptr; }
  // A manager whose scans report to this test.
  void Listen(FileVerMgr& mgr) { mgr.SetReporter(&recorder_); }
  void Listen(VerScanner& scanner) { scanner.SetReporter(&recorder_); }

  // Writes a plain file and remembers its expected digest under its key.
  void Plain(const std::string& key, const std::string& content) {
    root_.Write(key, content);
    expected_[key] = {Md5Of(content), static_cast<uint32_t>(content.size())};
  }

  // A package triple <root>/<base>.idx/.nam/.dat holding `files` (inner path -> content),
  // enciphered with `key`; the files' expected keys are base + "/" + inner path.
  void Package(const std::string& base, const std::map<std::string, std::string>& files,
               const char* key = kKey) {
    std::string basePath = root_.file(base);
    PackageWriter w;
    ASSERT_TRUE(w.Create(basePath.c_str()).ok());
    ASSERT_TRUE(w.BeginDir("").ok());
    w.EndDir();
    ASSERT_TRUE(w.Close().ok());
    ASSERT_TRUE(w.OpenForUpdate(basePath.c_str()).ok());
    w.SetKeyString(key);
    for (const auto& [inner, content] : files) {
      std::string copy = content;
      Stream* s = OpenMemoryStream(copy.data(), static_cast<int32_t>(copy.size()));
      ASSERT_NE(s, nullptr);
      ASSERT_TRUE(w.AddFile(inner.c_str(), s, 1).ok()) << inner;
      CloseStream(s);
      expected_[base + "/" + inner] = {Md5Of(content), static_cast<uint32_t>(content.size())};
    }
    ASSERT_TRUE(w.Close().ok());
  }

  // The scanned manifest as key -> {digest, size}, checking that every entry is well
  // formed (name = key, state 1, zero 17th byte).
  std::map<std::string, std::pair<std::string, uint32_t>> Scanned(const FileVerMap& map) {
    std::map<std::string, std::pair<std::string, uint32_t>> out;
    for (const auto& [key, info] : map) {
      EXPECT_STREQ(info.name, key.c_str());
      EXPECT_EQ(info.state, kVerStateSame) << key;
      EXPECT_EQ(info.md5[16], 0) << key;
      out[key] = {DigestOf(info), info.size};
    }
    return out;
  }

  TempDir root_;
  Reports reports_;
  Recorder recorder_;
  std::map<std::string, std::pair<std::string, uint32_t>> expected_;
};

TEST_F(ScanTest, ThreeFilesGiveKeysDigestsAndOrderedProgress) {
  Plain("a.txt", "alpha");
  Plain("sub/b.bin", Content(1, 70000));  // two 64 KiB reads
  Plain("sub/deeper/c", "");
  FileVerMgr mgr;
  Listen(mgr);
  mgr.m_mapLocal.try_emplace("stale.txt", FileVerInfo{});
  mgr.ScanDir(root_.str().c_str(), kKey);
  EXPECT_EQ(Scanned(mgr.m_mapLocal), expected_);
  EXPECT_EQ(reports_.progress,
            (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(reports_.otherCodes, 0);
  EXPECT_EQ(mgr.RootDir(), root_.str());
}

TEST_F(ScanTest, TrailingSeparatorsOfTheRootDoNotChangeTheKeys) {
  Plain("x/y.txt", "why");
  FileVerMgr mgr;
  Listen(mgr);
  mgr.ScanDir((root_.str() + "/").c_str(), kKey);
  EXPECT_EQ(Scanned(mgr.m_mapLocal), expected_);
  mgr.ScanDir((root_.str() + "\\\\").c_str(), kKey);
  EXPECT_EQ(Scanned(mgr.m_mapLocal), expected_);
}

TEST_F(ScanTest, ThumbsDbIsCountedButNeverRecorded) {
  Plain("a.txt", "a");
  Plain("pics/b.jpg", "b");
  root_.Write("pics/thumbs.DB", "thumbnail cache");
  FileVerMgr mgr;
  Listen(mgr);
  mgr.ScanDir(root_.str().c_str(), kKey);
  EXPECT_EQ(Scanned(mgr.m_mapLocal), expected_);
  EXPECT_EQ(mgr.Scanner().TotalFiles(), 3u);
  EXPECT_EQ(mgr.Scanner().HashedFiles(), 2u);
  EXPECT_EQ(reports_.progress, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {2, 3}}));
}

TEST_F(ScanTest, EmptyRootGivesAnEmptyManifestAndNoProgress) {
  FileVerMgr mgr;
  Listen(mgr);
  mgr.m_mapLocal.try_emplace("stale.txt", FileVerInfo{});
  mgr.ScanDir(root_.str().c_str(), kKey);
  EXPECT_TRUE(mgr.m_mapLocal.empty());
  EXPECT_TRUE(reports_.progress.empty());
}

TEST_F(ScanTest, MissingRootEndsWithAnEmptyManifest) {
  FileVerMgr mgr;
  Listen(mgr);
  mgr.ScanDir(root_.file("does-not-exist").c_str(), kKey);
  EXPECT_TRUE(mgr.m_mapLocal.empty());
  EXPECT_TRUE(reports_.progress.empty());
}

TEST_F(ScanTest, ExcludedNamesAreScannedAndOnlyDroppedByTheWriter) {
  for (const char* name : {"Ver.dat", "NewVer.dat", "Update.txt", "VerManager.exe", "game.exe"})
    Plain(name, name);
  FileVerMgr mgr;
  Listen(mgr);
  mgr.ScanDir(root_.str().c_str(), kKey);
  EXPECT_EQ(Scanned(mgr.m_mapLocal), expected_);
  ASSERT_TRUE(mgr.WriteVerFile(root_.file("TempVer.dat").c_str()).ok());
  EXPECT_EQ(mgr.m_mapLocal.size(), 1u);
  EXPECT_EQ(mgr.m_mapLocal.count("game.exe"), 1u);
}

TEST_F(ScanTest, PackagesAreWalkedAsDirectoriesAndHashedByTheirContent) {
  Plain("plain.txt", "beside the package");
  Package("data", {{"x.txt", "inside the package"},
                   {"sub/deeper/y.bin", Content(7, 150000)},
                   {"sub/z.txt", std::string(5000, 'z')}});
  Package("gfx", {{"ui/a.tga", Content(8, 3000)}});
  FileVerMgr mgr;
  Listen(mgr);
  mgr.ScanDir(root_.str().c_str(), kKey);
  // The triples' own files are hidden; entries are keyed below the package's name.
  EXPECT_EQ(Scanned(mgr.m_mapLocal), expected_);
  EXPECT_EQ(mgr.Scanner().TotalFiles(), 5u);
  EXPECT_EQ(reports_.progress.size(), 5u);
  EXPECT_EQ(reports_.progress.back(), (std::pair<uint32_t, uint32_t>{5, 5}));
}

TEST_F(ScanTest, PackageEntriesNeedTheKeyToBeDeciphered) {
  const std::string content = "enciphered entry content, long enough to matter";
  Package("data", {{"x.txt", content}});
  FileVerMgr mgr;
  Listen(mgr);
  mgr.ScanDir(root_.str().c_str(), "some other key");
  ASSERT_EQ(mgr.m_mapLocal.count("data/x.txt"), 1u);
  EXPECT_NE(DigestOf(mgr.m_mapLocal.at("data/x.txt")), Md5Of(content));
  // SetKey before the scan is replaced by the scan's own key.
  mgr.SetKey("some other key");
  mgr.ScanDir(root_.str().c_str(), kKey);
  EXPECT_EQ(DigestOf(mgr.m_mapLocal.at("data/x.txt")), Md5Of(content));
}

TEST_F(ScanTest, OverlongKeysAreSkippedAndTheScanGoesOn) {
  // Inside a package, so that no platform path limit gets in the way.
  const std::string longName(200, 'n');
  const std::string longDir(60, 'd');
  std::string deep;  // nested directories whose path alone exceeds 252 bytes
  for (int i = 0; i < 6; ++i) deep += std::string(45, static_cast<char>('p' + i)) + "/";
  Package("data", {{"ok.txt", "fits"},
                   {longDir + "/" + longName, "key of 266 bytes"},
                   {deep + "f", "below a directory too deep"},
                   {longDir + "/" + std::string(254 - 5 - 61, 'm'), "exactly 254"}});
  expected_.erase("data/" + longDir + "/" + longName);
  expected_.erase("data/" + deep + "f");
  FileVerMgr mgr;
  Listen(mgr);
  mgr.ScanDir(root_.str().c_str(), kKey);
  EXPECT_EQ(Scanned(mgr.m_mapLocal), expected_);
  for (const auto& [key, info] : mgr.m_mapLocal) EXPECT_LE(key.size(), kMaxVerKeyLength);
}

TEST_F(ScanTest, AScanLeavesNoPackageOpen) {
  // The update client installs into the packages after a scan while its manifest manager
  // lives on: nothing of the scan may keep a package's files open (on Windows an open
  // index cannot be replaced).
  Package("data", {{"x.txt", "old content"}});
  FileVerMgr mgr;
  Listen(mgr);
  mgr.ScanDir(root_.str().c_str(), kKey);
  ASSERT_EQ(mgr.m_mapLocal.count("data/x.txt"), 1u);
  const std::string fresh = "new content, written after the scan";
  {
    FileInstaller installer;
    installer.SetKey(kKey);
    std::string copy = fresh;
    Stream* s = OpenMemoryStream(copy.data(), static_cast<int32_t>(copy.size()));
    ASSERT_TRUE(installer.PutFile(root_.file("data/x.txt").c_str(), s, false, 1).ok());
    CloseStream(s);
    ASSERT_TRUE(installer.FlushAll().ok());
  }
  mgr.ScanDir(root_.str().c_str(), kKey);
  ASSERT_EQ(mgr.m_mapLocal.count("data/x.txt"), 1u);
  EXPECT_EQ(DigestOf(mgr.m_mapLocal.at("data/x.txt")), Md5Of(fresh));
}

TEST_F(ScanTest, KeysThatDifferOnlyInCaseKeepTheLastFileSeen) {
  root_.Write("dup/A.txt", "upper");
  root_.Write("dup/a.txt", "lower");
  int files = 0;
  for (const auto& e : fs::directory_iterator(root_.path() / "dup")) {
    (void)e;
    ++files;
  }
  if (files != 2) GTEST_SKIP() << "the file system ignores letter case";
  FileVerMgr mgr;
  Listen(mgr);
  mgr.ScanDir(root_.str().c_str(), kKey);
  ASSERT_EQ(mgr.m_mapLocal.size(), 1u);
  const auto& [key, info] = *mgr.m_mapLocal.begin();
  // Whichever came last, key spelling and digest belong to the same file.
  EXPECT_EQ(DigestOf(info), Md5Of(key == "dup/A.txt" ? "upper" : "lower")) << key;
  EXPECT_EQ(mgr.Scanner().HashedFiles(), 2u);
}

TEST_F(ScanTest, HostAnswerStopsTheHashingPassAfterTheCurrentFile) {
  for (int i = 0; i < 6; ++i) Plain("f" + std::to_string(i), Content(i, 100));
  reports_.stopAt = 2;
  FileVerMgr mgr;
  Listen(mgr);
  mgr.ScanDir(root_.str().c_str(), kKey);
  EXPECT_EQ(mgr.m_mapLocal.size(), 2u);
  EXPECT_EQ(reports_.progress, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 6}, {2, 6}}));
  EXPECT_TRUE(mgr.Scanner().ScanStopped());
  // What was hashed before the stop is right.
  for (const auto& [key, info] : mgr.m_mapLocal) EXPECT_EQ(DigestOf(info), expected_.at(key).first);

  // A later scan starts afresh and completes.
  reports_ = Reports{};
  mgr.ScanDir(root_.str().c_str(), kKey);
  EXPECT_EQ(Scanned(mgr.m_mapLocal), expected_);
  EXPECT_FALSE(mgr.Scanner().ScanStopped());
}

TEST_F(ScanTest, StopScanFromTheHostStopsLikeANonzeroAnswer) {
  for (int i = 0; i < 5; ++i) Plain("d" + std::to_string(i % 2) + "/f" + std::to_string(i), "x");
  FileVerMgr mgr;
  Listen(mgr);
  reports_.stopAt = 3;
  reports_.stopThrough = &mgr;
  mgr.ScanDir(root_.str().c_str(), kKey);
  EXPECT_EQ(mgr.m_mapLocal.size(), 3u);
  EXPECT_EQ(reports_.progress.size(), 3u);
}

// A scanner that asks to stop while it counts, as the host's window procedure would
// through StopScan while the scan pumps messages.
class StopWhileCounting : public VerScanner {
 public:
  int32_t OnFile(const char* name) override {
    int32_t r = VerScanner::OnFile(name);
    if (!Hashing() && TotalFiles() == 2) RequestStop();
    return r;
  }
};

TEST_F(ScanTest, StopDuringTheCountingPassSkipsHashing) {
  for (int i = 0; i < 5; ++i) Plain("f" + std::to_string(i), "x");
  FileVerMap map;
  StopWhileCounting scanner;
  Listen(scanner);
  scanner.SetTarget(&map);
  scanner.Scan(root_.str().c_str());
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(scanner.TotalFiles(), 2u);
  EXPECT_TRUE(reports_.progress.empty());
}

// A scanner whose third file disappears between the listing and its opening.
class LosesAFile : public VerScanner {
 public:
  int32_t OnFile(const char* name) override {
    if (Hashing() && HashedFiles() == 2 && SkippedFiles() == 0) {
      std::error_code ec;
      lost = CurrentDir() + "/" + name;  // as the scanner joins it, on every platform
      fs::remove(lost, ec);
    }
    return VerScanner::OnFile(name);
  }
  std::string lost;
};

// The lines logged that name `what`.
size_t LogsNaming(const std::vector<std::string>& logs, const std::string& what) {
  size_t n = 0;
  for (const std::string& line : logs) n += line.find(what) != std::string::npos ? 1 : 0;
  return n;
}

// Once, a file that could not be opened ended the whole scan, and every file after it
// was fetched again.  It is logged and left out; the scan goes on.
TEST_F(ScanTest, AFileThatCannotBeOpenedIsLoggedAndSkipped) {
  for (int i = 0; i < 3; ++i) Plain("a/f" + std::to_string(i), "a" + std::to_string(i));
  for (int i = 0; i < 3; ++i) Plain("b/g" + std::to_string(i), "b" + std::to_string(i));
  FileVerMap map;
  LosesAFile scanner;
  Listen(scanner);
  scanner.SetTarget(&map);
  scanner.Scan(root_.str().c_str());
  EXPECT_EQ(scanner.TotalFiles(), 6u);
  EXPECT_EQ(scanner.HashedFiles(), 5u);
  EXPECT_EQ(scanner.SkippedFiles(), 1u);
  ASSERT_FALSE(scanner.lost.empty());
  const std::string lostKey = scanner.lost.substr(root_.str().size() + 1);
  expected_.erase(lostKey);
  EXPECT_EQ(Scanned(map), expected_);
  EXPECT_EQ(reports_.progress.size(), 5u);
  ASSERT_EQ(reports_.logs.size(), 1u);
  EXPECT_EQ(LogsNaming(reports_.logs, lostKey), 1u) << reports_.logs[0];
}

// Once, one package whose index did not load ended the scan: the rebuilt manifest held
// only the files hashed before it.  The package is logged and left out (its files are
// fetched again); every other file is hashed, before it and after it.
TEST_F(ScanTest, ABrokenPackageIsLoggedAndSkipped) {
  struct Damage {
    const char* name;
    void (*apply)(const std::string& idxPath);
  };
  const Damage damages[] = {
      {"an empty index", [](const std::string& p) { pw::test::WriteFileBytes(p, ""); }},
      {"a wrong header",
       [](const std::string& p) { pw::test::WriteFileBytes(p, std::string(64, 'x')); }},
      {"a cut record",
       [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 5); }},
      {"records that form no tree",
       [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - kIndexRecordSize); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    for (const auto& e : fs::directory_iterator(root_.path())) fs::remove_all(e.path());
    expected_.clear();
    reports_ = Reports{};
    Plain("a.txt", "before the packages");
    Package("good", {{"x.txt", "good x"}, {"sub/y.txt", "good y"}});
    Package("mid", {{"lost.txt", "in the damaged package"}, {"d/e.txt", "also lost"}});
    Plain("z/last.txt", "after the packages");
    Plain("zz.txt", "and at the very end");
    d.apply(root_.file("mid.idx"));
    expected_.erase("mid/lost.txt");
    expected_.erase("mid/d/e.txt");

    FileVerMgr mgr;
    Listen(mgr);
    mgr.ScanDir(root_.str().c_str(), kKey);
    EXPECT_EQ(Scanned(mgr.m_mapLocal), expected_);
    EXPECT_EQ(mgr.Scanner().TotalFiles(), 5u);
    EXPECT_EQ(mgr.Scanner().HashedFiles(), 5u);
    EXPECT_EQ(mgr.Scanner().SkippedDirs(), 1u);
    ASSERT_EQ(reports_.logs.size(), 1u);
    EXPECT_EQ(LogsNaming(reports_.logs, "mid"), 1u) << reports_.logs[0];
    EXPECT_EQ(LogsNaming(reports_.logs, "package"), 1u) << reports_.logs[0];
  }
}

// Entries that cannot be read in full are logged and left out; the rest of the package
// is hashed.  Once, an entry whose header disagreed with its record ended the scan, and
// an entry whose block did not decode was recorded with the digest of its readable part.
TEST_F(ScanTest, DamagedEntriesAreLoggedAndSkipped) {
  pw::test::RawPackage p;
  p.header.blockSize = 16;
  p.Dir("", 5, 5);
  const std::string good = "a good entry of several blocks";
  p.File("good.txt", good);
  const uint32_t headerOff = p.File("header.txt", "its entry header disagrees").dataOrCount;
  const uint32_t blockOff = p.File("block.txt", "its second block does not decode").dataOrCount;
  const uint32_t tableOff = p.File("table.txt", "its table points outside").dataOrCount;
  p.File("also_good.txt", "");
  p.End();
  // The block count of one entry header; the method of a stored block (now "zlib", which
  // the stored bytes are not); a table word past the end of the data file.
  p.data[headerOff + 1] = static_cast<char>(p.data[headerOff + 1] + 1);
  const uint32_t blocks = 2;  // 32 bytes in blocks of 16
  const uint32_t secondBlock = blockOff + kEntryHeaderSize + 4 * blocks + kBlockHeaderSize + 16;
  p.data[secondBlock] = static_cast<char>(kBlockZlib);
  p.data[tableOff + kEntryHeaderSize] = '\x7f';
  p.data[tableOff + kEntryHeaderSize + 3] = '\x7f';
  p.Save(root_.file("pk"));
  Plain("after.txt", "hashed after the damage");

  FileVerMap map;
  VerScanner scanner;  // no key: the raw entries are stored as they are
  Listen(scanner);
  scanner.SetTarget(&map);
  scanner.Scan(root_.str().c_str());
  expected_["pk/good.txt"] = {Md5Of(good), static_cast<uint32_t>(good.size())};
  expected_["pk/also_good.txt"] = {Md5Of(""), 0};
  EXPECT_EQ(Scanned(map), expected_);
  EXPECT_EQ(scanner.SkippedFiles(), 3u);
  ASSERT_EQ(reports_.logs.size(), 3u);
  for (const char* name : {"pk/header.txt", "pk/block.txt", "pk/table.txt"}) {
    EXPECT_EQ(LogsNaming(reports_.logs, name), 1u) << name;
  }
}

// ---- the walker on its own -----------------------------------------------------------

class Recording : public DirWalker {
 public:
  std::vector<std::string> events;
  int32_t failOnFile = 0;
  int32_t OnFile(const char* name) override {
    events.push_back("file " + std::string(name));
    return name == failName ? failOnFile : 0;
  }
  int32_t OnDir(const char* name) override {
    events.push_back("dir " + std::string(name));
    return std::string(name) == skipName ? kSkipDir : 0;
  }
  int32_t OnEnterDir(const char* path) override {
    events.push_back("enter " + Rel(path));
    return 0;
  }
  int32_t OnLeaveDir(const char* path) override {
    events.push_back("leave " + Rel(path));
    return 0;
  }
  std::string Rel(const std::string& p) const { return p.size() > root.size() ? p.substr(root.size() + 1) : "."; }
  std::string root, failName, skipName;
};

TEST(DirWalker, VisitsEveryEntryAndSkipsOrFailsOnRequest) {
  TempDir dir;
  dir.Write("top/f1", "1");
  dir.Write("top/skip/f2", "2");
  FileManager lister;
  Recording w;
  w.root = dir.str() + "/top";
  w.skipName = "skip";
  w.SetLister(&lister);
  ASSERT_EQ(w.Walk(w.root.c_str(), true), 0);
  std::sort(w.events.begin() + 1, w.events.end() - 1);
  EXPECT_EQ(w.events, (std::vector<std::string>{"enter .", "dir skip", "file f1", "leave ."}));
  EXPECT_EQ(w.Depth(), 0u);

  dir.Write("top/sub/f3", "3");
  w.events.clear();
  w.skipName.clear();
  w.failName = "f3";
  w.failOnFile = -7;
  EXPECT_EQ(w.Walk(w.root.c_str(), true), -1);
  // The failing directory is not left, and neither are the ones around it.
  for (const auto& e : w.events) EXPECT_NE(e, "leave sub") << e;
  EXPECT_NE(w.events.back(), "leave .");
  EXPECT_EQ(w.Depth(), 0u);

  // Without a lister nothing can be listed.
  Recording none;
  EXPECT_EQ(none.Walk(dir.str().c_str(), true), -1);
}

// A walker that leaves out what it cannot list, and one that stops there (the default).
class SkipsUnlisted : public Recording {
 public:
  bool skip = true;
  int32_t OnListFailed(const char* path) override {
    events.push_back("unlisted " + Rel(path));
    return skip ? 0 : DirWalker::OnListFailed(path);
  }
};

TEST(DirWalker, ADirectoryThatCannotBeListedIsLeftOutOrEndsTheWalk) {
  TempDir dir;
  dir.Write("top/a/f1", "1");
  dir.Write("top/b/f2", "2");
  FileManager lister;
  SkipsUnlisted w;
  w.root = dir.str() + "/top";
  w.SetLister(&lister);
  // Removed between its parent's listing and its own, as another program might.
  struct RemovesB : public SkipsUnlisted {
    int32_t OnDir(const char* name) override {
      if (std::string(name) == "b") fs::remove_all(fs::path(root) / "b");
      return SkipsUnlisted::OnDir(name);
    }
  } removing;
  removing.root = w.root;
  removing.SetLister(&lister);
  ASSERT_EQ(removing.Walk(removing.root.c_str(), true), 0);
  EXPECT_NE(std::find(removing.events.begin(), removing.events.end(), "unlisted b"),
            removing.events.end());
  EXPECT_EQ(removing.events.back(), "leave .");  // the walk went on to its end

  dir.Write("top/b/f2", "2");
  RemovesB stopping;
  stopping.root = w.root;
  stopping.skip = false;
  stopping.SetLister(&lister);
  EXPECT_EQ(stopping.Walk(stopping.root.c_str(), true), -1);
  EXPECT_NE(stopping.events.back(), "leave .");
}

}  // namespace
}  // namespace pw
