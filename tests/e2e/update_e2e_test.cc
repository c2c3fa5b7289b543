// Whole update runs against a real nginx on loopback.  A release tree is built from a
// small game tree with the tool's release builder, served by nginx, and a launcher
// program (e2e_host: the native one, or the Windows one under Wine) runs UpdateGame into
// a game directory.  Every scenario runs in both download modes.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/file_ver_mgr.h"
#include "pack/file_manager.h"
#include "pack/format.h"
#include "pack/package_compact.h"
#include "pack/package_writer.h"
#include "pack/stream.h"
#include "patchwell/patchwell.h"
#include "platform/platform.h"
#include "support/md5.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/content.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/shaping_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/windows_build.h"
#include "tools/patchwell/release.h"
#include "tools/patchwell/signing.h"
#include "update/package_dirs.h"

namespace pw {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;

using test::E2ESite;
using test::HostParam;
using test::Md5Hex;
using test::RunResult;
using test::Text;
using test::WindowsHost;

class UpdateE2E : public ::testing::TestWithParam<HostParam> {
 protected:
  void SetUp() override {
    if (GetParam().wine) PW_NEED_WINDOWS_PROGRAM(WindowsHost());
    std::string error;
    ASSERT_TRUE(site_.StartServer(&error)) << error;
  }

  // A file of the game tree that the next release publishes.
  void Put(const std::string& key, const std::string& content) { site_.Put(key, content); }
  void Remove(const std::string& key) { site_.Remove(key); }

  // Publishes the game tree; files of at least `singleFileMin` bytes are served as
  // single-file packages.
  void Publish(int64_t singleFileMin = -1) {
    std::string error;
    ASSERT_TRUE(site_.Publish(singleFileMin, &error)) << error;
  }
  // Publishes the game tree signed with the private keys of MakeKey.
  void PublishSigned(const std::vector<std::string>& keyNames) {
    tool::ReleaseOptions options;
    for (const std::string& name : keyNames) options.signKeyFiles.push_back(tmp_.file(name + ".pem"));
    std::string error;
    ASSERT_TRUE(tool::BuildRelease(src_, srv_, options, &error)) << error;
  }
  // A new key pair: "<name>.pem" and "<name>.pub" beside the game.
  void MakeKey(const std::string& name) {
    std::string error;
    ASSERT_TRUE(tool::GenerateKeyFiles(tmp_.file(name + ".pem"), tmp_.file(name + ".pub"), &error)) << error;
  }
  // The launcher options that make it trust the public keys of MakeKey.
  std::vector<std::string> Trust(const std::vector<std::string>& keyNames) {
    std::vector<std::string> options;
    for (const std::string& name : keyNames) {
      options.push_back("--trust-key");
      options.push_back(HostPath(tmp_.file(name + ".pub")));
    }
    return options;
  }
  // A path as the launcher under test names it.
  std::string HostPath(const std::string& path) const {
    if (!GetParam().wine) return path;
    std::string dir = "Z:" + path;
    std::replace(dir.begin(), dir.end(), '/', '\\');
    return dir;
  }
  // The paths the server was asked for since the access log held `before` requests.
  std::vector<std::string> RequestsSince(size_t before);

  RunResult Run(const std::vector<std::string>& options = {}) {
    RunResult r = site_.Run(GetParam(), options);
    EXPECT_EQ(0, r.status) << r.Dump();
    EXPECT_TRUE(r.Has("end")) << "the launcher did not come back from UpdateGame:\n" << r.Dump();
    return r;
  }

  // The content of an installed file, read the way the updater reads it back: through
  // its packages with the built-in key, else as a plain file.  "<missing>" when absent.
  std::string Installed(const std::string& key) { return site_.Installed(key); }

  // Every published file is installed with its content (the executables as ".new"), and
  // "Ver.dat" is byte for byte the server manifest.
  void ExpectInstallationEqualsRelease() {
    for (const std::string& difference : site_.ReleaseDifferences()) ADD_FAILURE() << difference;
  }

  std::string Log() const { return site_.Log(); }
  // A log text as the library under test puts it on disk (text mode on Windows).
  std::string LogText(const std::string& text) const {
    if (!GetParam().wine) return text;
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  }
  bool GameFileExists(const std::string& rel) const { return fs::exists(fs::path(game_) / rel); }

  using TempDir = test::TempDir;
  E2ESite site_;
  TempDir& tmp_ = site_.tmp;
  const std::string& src_ = site_.src;
  const std::string& srv_ = site_.srv;
  const std::string& game_ = site_.game;
  std::map<std::string, std::string>& published_ = site_.published;
  test::NginxServer& nginx_ = site_.nginx;
  std::string& baseUrl_ = site_.baseUrl;  // where runs fetch from ("": nginx itself)
};

// A small game: plain files, files in two package directories, a configuration file
// that is fetched last, and the game executable.
void MakeGame(std::map<std::string, std::string>* files) {
  (*files)["readme.txt"] = Text(3000, "readme");
  (*files)["data/level1.map"] = RandomBytes(70000, 1);
  (*files)["bld/ui/button.tga"] = Text(150000, "pixels");
  (*files)["bld/ui/logo.tga"] = RandomBytes(5000, 2);
  (*files)["RESOURCE/map/town.dat"] = Text(20000, "town");
  (*files)["cfg/client/VOZ_cfg.txt"] = "server=1\n";
  (*files)["DuRedida.exe"] = RandomBytes(40000, 3);
}

TEST_P(UpdateE2E, FreshInstallThenUpToDate) {
  std::map<std::string, std::string> files;
  MakeGame(&files);
  for (auto& [k, v] : files) Put(k, v);
  Publish();
  // Two files are already there before the first run: the scan hashes them, and the one
  // that matches the release is not fetched again.
  tmp_.Write("game/readme.txt", files["readme.txt"]);
  tmp_.Write("game/data/level1.map", "old level");

  RunResult first = Run();
  std::vector<int> codes = first.Codes();
  ASSERT_GE(codes.size(), 4u) << first.Dump();
  EXPECT_EQ(101, codes.front());
  EXPECT_EQ(401, codes[1]) << first.Dump();
  // One report per file hashed: the two files and the log.  The new digest file is not
  // stored before a manifest with its digest is in place, so the scan does not see it.
  EXPECT_TRUE(first.Has("402 1 3") && first.Has("402 3 3")) << first.Dump();
  EXPECT_EQ(3, first.Count("402 ")) << first.Dump();
  EXPECT_EQ(207, codes.back()) << first.Dump();
  EXPECT_EQ(1, std::count(codes.begin(), codes.end(), 403));
  EXPECT_EQ(0, first.Count("202 readme.txt")) << "an unchanged file was fetched again";
  EXPECT_GT(first.Count("202 level1.map"), 0);
  EXPECT_GT(first.Count("202 VOZ_cfg.txt"), 0);
  ExpectInstallationEqualsRelease();
  EXPECT_NE(std::string::npos, Log().find("Update Exit Code:3"));
  EXPECT_FALSE(GameFileExists("Update.tmp"));

  // Nothing changed: only the digest file is fetched.  The server manifest kept on disk
  // still matches it, so the (empty) comparison and the tidy pass run once more.
  RunResult second = Run();
  EXPECT_EQ((std::vector<int>{101, 201, 203, 204, 206, 207}), second.Codes()) << second.Dump();
  EXPECT_TRUE(second.Has("201 0"));
  for (const std::string& l : second.lines) {
    if (l.rfind("202 ", 0) == 0) {
      EXPECT_EQ(0u, l.rfind("202 Update.txt ", 0)) << l;
    }
  }
  // Without the server manifest on disk, "Ver.dat" itself matches the digest file: the
  // run goes from 101 straight to 207.
  fs::remove(fs::path(game_) / "NewVer.dat");
  RunResult third = Run();
  EXPECT_EQ((std::vector<int>{101, 207}), third.Codes()) << third.Dump();
  EXPECT_EQ(third.Count("202 "), third.Count("202 Update.txt ")) << third.Dump();
  const std::string log = Log();
  size_t runs = 0;
  for (size_t at = log.find(std::string(35, '*') + "\r"); at != std::string::npos;
       at = log.find(std::string(35, '*') + "\r", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(3u, runs);
  // An up-to-date run logs its star line, the digest file it applied, and the exit code.
  const std::string stars(35, '*');
  const std::string tail = log.substr(log.rfind(stars));
  EXPECT_EQ(LogText(stars + "\r\nFile : Update.txt ,MD5 : " +
                    Md5Hex(TempDir::ReadFile(srv_ + "/Update.txt")) + ",Size : 33\nUpdate Exit Code:3\n"),
            tail);
}

TEST_P(UpdateE2E, OneConnectionServesTheWholeRun) {
  std::map<std::string, std::string> files;
  MakeGame(&files);
  for (auto& [k, v] : files) Put(k, v);
  Publish();
  // A proxy without delays between the launcher and nginx, to count connections.
  test::ShapingProxy proxy(nginx_.port(), 0, 0);
  ASSERT_TRUE(proxy.ok());
  baseUrl_ = proxy.BaseUrl();
  RunResult first = Run();
  EXPECT_EQ(207, first.Codes().back()) << first.Dump();
  ExpectInstallationEqualsRelease();
  // The digest file, the manifest and the seven files over one connection; the Windows
  // URL downloader keeps its connections out of sight.
  const bool counted = GetParam().mode == 1 || !GetParam().wine;
  if (counted) {
    EXPECT_EQ(1, proxy.ConnectionCount());
  }
  // The next run (another launcher process) has one connection of its own.
  Put("readme.txt", Text(4000, "new readme"));
  Publish();
  RunResult second = Run();
  EXPECT_EQ(207, second.Codes().back()) << second.Dump();
  ExpectInstallationEqualsRelease();
  if (counted) {
    EXPECT_EQ(2, proxy.ConnectionCount());
  }
}

TEST_P(UpdateE2E, ChangesInPackagesAndPlainFilesWithSingleFileDownloads) {
  std::map<std::string, std::string> files;
  MakeGame(&files);
  for (auto& [k, v] : files) Put(k, v);
  Publish(60000);
  RunResult first = Run();
  ASSERT_EQ(207, first.Codes().back()) << first.Dump();
  ExpectInstallationEqualsRelease();
  // Package directories became packages; the executable waits beside its old self.
  EXPECT_TRUE(GameFileExists("bld.idx") && GameFileExists("bld.nam") && GameFileExists("bld.dat"));
  EXPECT_TRUE(GameFileExists("RESOURCE.idx"));
  EXPECT_FALSE(GameFileExists("bld/ui/button.tga"));
  EXPECT_TRUE(GameFileExists("DuRedida.new"));
  EXPECT_FALSE(GameFileExists("DuRedida.exe"));

  // The next release changes files inside both packages, a plain file, and adds one;
  // big files travel as single-file packages.
  Put("bld/ui/button.tga", Text(160000, "new pixels"));
  Put("RESOURCE/map/town.dat", Text(21000, "city"));
  Put("bld/fx/spark.tga", RandomBytes(65537, 9));
  Put("readme.txt", Text(3100, "readme v2"));
  Put("XelOnline.exe", RandomBytes(1000, 4));
  Put("DuRedidaD.exe", RandomBytes(1000, 5));
  Publish(60000);
  RunResult second = Run();
  std::vector<int> codes = second.Codes();
  EXPECT_EQ(207, codes.back()) << second.Dump();
  EXPECT_EQ(0, second.Count("301")) << second.Dump();
  // The debug build of the executable comes first, the client configuration is untouched.
  std::vector<std::string> fetched;
  for (const std::string& l : second.lines) {
    if (l.rfind("202 ", 0) != 0) continue;
    std::string name = l.substr(4, l.find(' ', 4) - 4);
    if (fetched.empty() || fetched.back() != name) fetched.push_back(name);
  }
  ASSERT_GE(fetched.size(), 3u) << second.Dump();
  EXPECT_EQ("Update.txt", fetched[0]);
  EXPECT_EQ("NewVer.dat", fetched[1]);
  EXPECT_EQ("DuRedidaD.exe", fetched[2]);
  EXPECT_EQ(fetched.end(), std::find(fetched.begin(), fetched.end(), "VOZ_cfg.txt"));
  ExpectInstallationEqualsRelease();
  EXPECT_TRUE(GameFileExists("XelOnline.new"));
  EXPECT_TRUE(GameFileExists("DuRedidaD.exe"));
  EXPECT_NE(std::string::npos, Log().find("File : bld/ui/button.tga ,MD5 : " + Md5Hex(published_["bld/ui/button.tga"])));
}

TEST_P(UpdateE2E, StoppedRunResumesWithWhatIsLeft) {
  for (int i = 0; i < 6; ++i) Put("bld/part" + std::to_string(i) + ".bin", RandomBytes(30000, 20 + i));
  Put("notes.txt", Text(5000, "notes"));
  Publish();

  // The host stops the run at the third listed file.
  RunResult stopped = Run({"--stop-at-file", "3"});
  std::vector<int> codes = stopped.Codes();
  EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 207)) << stopped.Dump();
  EXPECT_NE(std::string::npos, Log().find("Update Exit Code:4")) << Log();
  EXPECT_FALSE(GameFileExists("Update.tmp"));

  // The next run fetches only what is still missing and ends current.
  RunResult resumed = Run();
  EXPECT_EQ(207, resumed.Codes().back()) << resumed.Dump();
  EXPECT_EQ(0, resumed.Count("202 NewVer.dat")) << "the server manifest on disk was current";
  int refetched = 0;
  for (int i = 0; i < 6; ++i) refetched += resumed.Count("202 part" + std::to_string(i) + ".bin ") > 0;
  // The first two files were verified and recorded before the stop.
  EXPECT_EQ(0, resumed.Count("202 part0.bin ")) << resumed.Dump();
  EXPECT_EQ(0, resumed.Count("202 part1.bin ")) << resumed.Dump();
  EXPECT_EQ(4, refetched) << resumed.Dump();
  ExpectInstallationEqualsRelease();
}

TEST_P(UpdateE2E, MissingAndCorruptServerFilesAreReported) {
  Put("good.txt", Text(4000, "good"));
  Put("bld/bad.bin", RandomBytes(9000, 7));
  Put("gone.txt", Text(100, "gone"));
  Publish();
  // The server lost one file and serves wrong bytes for another.
  fs::remove(fs::path(srv_) / "gone.txt");
  std::ofstream(fs::path(srv_) / "bld/bad.bin", std::ios::binary) << RandomBytes(9000, 8);

  RunResult r = Run();
  // The download order is key order: bld/bad.bin, gone.txt, good.txt.
  const std::string bad = "File : bld/bad.bin ,Dest MD5 : " + Md5Hex(published_["bld/bad.bin"]);
  bool mismatchReported = false;
  for (const std::string& l : r.lines) {
    if (l.rfind("301 202 " + bad, 0) == 0) mismatchReported = true;
  }
  EXPECT_TRUE(mismatchReported) << r.Dump();
  EXPECT_NE(std::string::npos, Log().find(bad)) << Log();
  // The missing file fails its download: a message, then 302, and the run stops.
  EXPECT_TRUE(r.Has("302")) << r.Dump();
  if (GetParam().mode == 1) {
    EXPECT_TRUE(r.Has("301 102 Can't find file : " + nginx_.BaseUrl().substr(nginx_.BaseUrl().find('/', 7)) +
                      "gone.txt on Server.\\n"))
        << r.Dump();
    EXPECT_TRUE(r.Has("301 301 Error on update file : gone.txt, Code : 404.")) << r.Dump();
  } else {
    EXPECT_TRUE(r.Has("301 102 Can't find file : " + nginx_.BaseUrl() + "gone.txt.\\n")) << r.Dump();
    EXPECT_TRUE(r.Has("301 301 Error on update file : gone.txt, Code : 800C0006.")) << r.Dump();
  }
  std::vector<int> codes = r.Codes();
  EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 207));
  EXPECT_NE(std::string::npos, Log().find("Update Exit Code:4"));
  // Neither file is recorded, so the next run tries both again.
  FileVerMgr mgr;
  mgr.ReadVerFile((game_ + "/Ver.dat").c_str(), true);
  EXPECT_EQ(mgr.m_mapLocal.end(), mgr.m_mapLocal.find("bld/bad.bin"));
  EXPECT_EQ(mgr.m_mapLocal.end(), mgr.m_mapLocal.find("gone.txt"));
}

TEST_P(UpdateE2E, FileThatCannotBeStoredIsReportedToTheHost) {
  Put("a.txt", Text(100, "a"));
  Put("blocked.txt", Text(100, "blocked"));
  Put("z.txt", Text(100, "z"));
  Publish();
  fs::create_directories(fs::path(game_) / "blocked.txt" / "inner");  // a directory in its place

  // The host stops the run at the message: nothing after it is fetched.
  RunResult r = Run({"--answer-messages", "1"});
  EXPECT_TRUE(r.Has("301 202 Write File : blocked.txt Fail. ErrNo : -1 !!!!!!\\n")) << r.Dump();
  EXPECT_NE(std::string::npos, Log().find(LogText("Write File : blocked.txt Fail. ErrNo : -1 !!!!!!\n")));
  EXPECT_EQ(0, r.Count("202 z.txt")) << r.Dump();
  EXPECT_NE(std::string::npos, Log().find("Update Exit Code:4"));
  FileVerMgr local;
  local.ReadVerFile((game_ + "/Ver.dat").c_str(), true);
  EXPECT_EQ(local.m_mapLocal.end(), local.m_mapLocal.find("blocked.txt"));
  EXPECT_NE(local.m_mapLocal.end(), local.m_mapLocal.find("a.txt"));
}

using test::DeadBytes;
using test::SetDeadSpace;

TEST_P(UpdateE2E, StopDuringTheDigestFileEndsTheRun) {
  Put("a.txt", Text(500, "a"));
  Publish();
  RunResult r = Run({"--stop-at", "Update.txt"});
  std::vector<int> codes = r.Codes();
  EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 207)) << r.Dump();
  EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 401)) << r.Dump();
  EXPECT_EQ(0, r.Count("202 NewVer.dat")) << r.Dump();
  EXPECT_FALSE(GameFileExists("Ver.dat"));
  EXPECT_EQ("<missing>", Installed("a.txt"));
  // The next run is a whole one.
  EXPECT_EQ(207, Run().Codes().back());
  ExpectInstallationEqualsRelease();
}

TEST_P(UpdateE2E, StopDuringTheTidyPassStillEndsCurrent) {
  Put("bld/a.bin", RandomBytes(20000, 19));
  Publish();
  ASSERT_EQ(207, Run().Codes().back());
  SetDeadSpace(game_ + "/bld", 100000, 90000);
  RunResult r = Run({"--stop-at-tidy"});
  EXPECT_EQ((std::vector<int>{101, 201, 203, 204, 205, 206, 207}), r.Codes()) << r.Dump();
  EXPECT_EQ(90000u, DeadBytes(game_ + "/bld"));  // not compacted
  EXPECT_NE(std::string::npos, Log().find("Update Exit Code:3"));
  ExpectInstallationEqualsRelease();
}

TEST_P(UpdateE2E, TidyPassCompactsAboveFortyPercentOnly) {
  Put("bld/a.bin", RandomBytes(20000, 11));
  Put("RESOURCE/b.bin", RandomBytes(20000, 12));
  Put("sy/c.bin", RandomBytes(20000, 13));
  Publish();
  ASSERT_EQ(207, Run().Codes().back());

  // bld: exactly 40 percent dead, RESOURCE: one byte more, sy: 90 percent but never tidied.
  SetDeadSpace(game_ + "/bld", 100000, 40000);
  SetDeadSpace(game_ + "/RESOURCE", 100000, 40001);
  SetDeadSpace(game_ + "/sy", 100000, 90000);
  RunResult r = Run();  // nothing to fetch: the run goes straight to the tidy pass
  EXPECT_EQ((std::vector<int>{101, 201, 203, 204, 205, 206, 207}), r.Codes()) << r.Dump();
  EXPECT_TRUE(r.Has("205 RESOURCE.dat 100 100")) << r.Dump();
  EXPECT_EQ(40000u, DeadBytes(game_ + "/bld"));
  EXPECT_EQ(100000u, fs::file_size(game_ + "/bld.dat"));
  EXPECT_EQ(0u, DeadBytes(game_ + "/RESOURCE"));
  EXPECT_LT(fs::file_size(game_ + "/RESOURCE.dat"), 30000u);
  EXPECT_EQ(90000u, DeadBytes(game_ + "/sy"));
  for (const char* f : {"tmp.idx", "tmp.nam", "tmp.dat", "tmp.swap"}) EXPECT_FALSE(GameFileExists(f)) << f;
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find(LogText(" Tidy Packet : RESOURCE.dat\n"))) << log;
  EXPECT_NE(std::string::npos, log.find(LogText(" Tidy Done\n"))) << log;
  EXPECT_EQ(std::string::npos, log.find("Tidy Packet : bld.dat")) << log;
  ExpectInstallationEqualsRelease();
}

TEST_P(UpdateE2E, ReadOnlyPackageEndsTheTidyPass) {
  Put("cj/a.bin", RandomBytes(20000, 14));
  Put("mb/b.bin", RandomBytes(20000, 15));
  Publish();
  ASSERT_EQ(207, Run().Codes().back());
  SetDeadSpace(game_ + "/cj", 100000, 90000);
  SetDeadSpace(game_ + "/mb", 100000, 90000);
  ASSERT_TRUE(plat::SetReadOnly((game_ + "/cj.nam").c_str()));

  RunResult r = Run();
  EXPECT_TRUE(r.Has("301 402 Access Files Error,Plese restart the Update App.\\n")) << r.Dump();
  // The pass ended at cj: mb was not looked at, and nothing of cj changed.
  EXPECT_TRUE(r.Has("205 cj.dat 100 100"));
  EXPECT_FALSE(r.Has("205 mb.dat 100 100")) << r.Dump();
  EXPECT_EQ(90000u, DeadBytes(game_ + "/cj"));
  EXPECT_EQ(90000u, DeadBytes(game_ + "/mb"));
  for (const char* f : {"tmp.idx", "tmp.nam", "tmp.dat", "tmp.swap"}) EXPECT_FALSE(GameFileExists(f)) << f;
  // The host answered 0, so the run still ends current.
  EXPECT_EQ(207, r.Codes().back()) << r.Dump();
  plat::SetNormalAttributes((game_ + "/cj.nam").c_str());
  ExpectInstallationEqualsRelease();
}

TEST_P(UpdateE2E, InterruptedTidySwapIsFinishedByTheNextRun) {
  Put("bld/a.bin", RandomBytes(30000, 16));
  Put("bld/ui/b.bin", Text(30000, "b"));
  Put("bld/c.bin", RandomBytes(100000, 18));
  Publish();
  ASSERT_EQ(207, Run().Codes().back());
  // Replacing the text file leaves dead space below the threshold: no tidy yet.
  Put("bld/ui/b.bin", Text(30000, "b2"));
  Publish();
  ASSERT_EQ(207, Run().Codes().back());
  ASSERT_GT(DeadBytes(game_ + "/bld"), 0u);

  // A crash in the middle of the swap: the compacted triple was complete, the marker
  // written, and the index already renamed over the old one.
  ASSERT_TRUE(CompactPackage((game_ + "/bld").c_str(), (game_ + "/tmp").c_str(), nullptr).ok());
  fs::rename(game_ + "/tmp.idx", game_ + "/bld.idx");
  std::ofstream(game_ + "/tmp.swap") << "bld";
  // The half-swapped package does not read: the old data file no longer fits the index.
  int readable = 0;
  for (const char* key : {"bld/a.bin", "bld/ui/b.bin", "bld/c.bin"}) {
    readable += Md5Hex(published_[key]) == Md5Hex(Installed(key));
  }
  EXPECT_LT(readable, 3);

  RunResult r = Run();
  EXPECT_EQ(207, r.Codes().back()) << r.Dump();
  for (const char* f : {"tmp.idx", "tmp.nam", "tmp.dat", "tmp.swap"}) EXPECT_FALSE(GameFileExists(f)) << f;
  EXPECT_LT(fs::file_size(game_ + "/bld.dat"), 200000u);
  EXPECT_NE(std::string::npos, Log().find(LogText(" Tidy Packet : bld.dat Recovered\n"))) << Log();
  ExpectInstallationEqualsRelease();
}

TEST_P(UpdateE2E, IncompleteTidyTemporariesAreDiscarded) {
  Put("bld/a.bin", RandomBytes(30000, 17));
  Publish();
  ASSERT_EQ(207, Run().Codes().back());
  // A marker whose temporaries are not a tail of the swap order: not a swap in progress.
  ASSERT_TRUE(CompactPackage((game_ + "/bld").c_str(), (game_ + "/tmp").c_str(), nullptr).ok());
  fs::remove(game_ + "/tmp.nam");
  std::ofstream(game_ + "/tmp.swap") << "bld";
  const std::string idxBefore = TempDir::ReadFile(game_ + "/bld.idx");

  RunResult r = Run();
  EXPECT_EQ(207, r.Codes().back()) << r.Dump();
  for (const char* f : {"tmp.idx", "tmp.nam", "tmp.dat", "tmp.swap"}) EXPECT_FALSE(GameFileExists(f)) << f;
  EXPECT_EQ(idxBefore, TempDir::ReadFile(game_ + "/bld.idx"));
  ExpectInstallationEqualsRelease();
}

// Lists `keys` in the server manifest as well, each with the size and digest of
// `content`, and publishes the digest file that goes with it: what a hostile or broken
// server could send.
void ListOnServer(const std::string& srv, const std::vector<std::string>& keys, const std::string& content) {
  FileVerMgr mgr;
  ASSERT_TRUE(mgr.ReadVerFile((srv + "/NewVer.dat").c_str(), true));
  for (const std::string& key : keys) {
    FileVerInfo& e = mgr.m_mapLocal[key];
    e.SetName(key);
    uint8_t digest[16];
    Md5Buffer(content.data(), static_cast<int32_t>(content.size()), digest);
    e.SetDigest(digest);
    e.size = static_cast<uint32_t>(content.size());
    e.state = 1;
  }
  ASSERT_TRUE(mgr.WriteVerFile((srv + "/NewVer.dat").c_str()).ok());
  std::ofstream(srv + "/Update.txt", std::ios::binary) << Md5Hex(test::TempDir::ReadFile(srv + "/NewVer.dat"));
}

// The paths the server was asked for (from the access log, %XX decoded).
std::vector<std::string> RequestedPaths(const std::string& accessLog) {
  std::vector<std::string> paths;
  for (size_t at = accessLog.find("\"GET /"); at != std::string::npos; at = accessLog.find("\"GET /", at + 1)) {
    const size_t begin = at + 6;
    const size_t end = accessLog.find(" HTTP/", begin);
    if (end == std::string::npos) break;
    std::string path;
    for (size_t i = begin; i < end; ++i) {
      if (accessLog[i] == '%' && i + 2 < end) {
        path += static_cast<char>(std::stoi(accessLog.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        path += accessLog[i];
      }
    }
    paths.push_back(path);
  }
  return paths;
}

std::vector<std::string> UpdateE2E::RequestsSince(size_t before) {
  const std::vector<std::string> all = RequestedPaths(nginx_.AccessLog());
  return before < all.size() ? std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())
                             : std::vector<std::string>();
}

TEST_P(UpdateE2E, UnsafeKeysAreNeverWritten) {
  Put("good.txt", Text(1000, "good"));
  Publish();
  // The server manifest also lists keys that point outside the game directory.
  const std::vector<std::string> unsafe = {"../evil.txt", "bld/../../evil2.txt", "/abs.txt",
                                           "C:\\evil3.txt", "sub\\..\\..\\evil4.txt"};
  ASSERT_NO_FATAL_FAILURE(ListOnServer(srv_, unsafe, "x"));
  std::ofstream(tmp_.file("evil.txt")) << "x";  // what a traversal would fetch
  std::vector<std::string> listingBefore;
  for (auto& e : fs::directory_iterator(tmp_.path())) listingBefore.push_back(e.path().filename().string());

  RunResult r = Run();
  for (const std::string& key : {std::string("../evil.txt"), std::string("/abs.txt")}) {
    EXPECT_TRUE(r.Has("301 202 Skip unsafe file : " + key + "\\n")) << r.Dump();
    EXPECT_NE(std::string::npos, Log().find(LogText("Skip unsafe file : " + key + "\n")));
  }
  EXPECT_EQ(5, r.Count("301 202 Skip unsafe file : ")) << r.Dump();
  EXPECT_EQ(207, r.Codes().back()) << r.Dump();
  EXPECT_EQ(Text(1000, "good"), Installed("good.txt"));
  std::vector<std::string> listingAfter;
  for (auto& e : fs::directory_iterator(tmp_.path())) listingAfter.push_back(e.path().filename().string());
  std::sort(listingBefore.begin(), listingBefore.end());
  std::sort(listingAfter.begin(), listingAfter.end());
  EXPECT_EQ(listingBefore, listingAfter) << "something was written beside the game directory";
  EXPECT_EQ("x", TempDir::ReadFile(tmp_.file("evil.txt")));
  FileVerMgr local;
  local.ReadVerFile((game_ + "/Ver.dat").c_str(), true);
  for (const std::string& key : unsafe) EXPECT_EQ(local.m_mapLocal.end(), local.m_mapLocal.find(key)) << key;
}

TEST_P(UpdateE2E, KeysThatNameOtherFilesOnWindowsAreNeverFetched) {
  Put("readme.txt", Text(1000, "readme"));
  Put("data/level.map", Text(2000, "level"));
  Publish();
  ASSERT_EQ(207, Run().Codes().back());
  const std::string logBefore = Log();
  ASSERT_FALSE(logBefore.empty());

  // Windows drops trailing dots and spaces, so the first four name "readme.txt", the log,
  // "Ver.dat" and "data/level.map" there; the rest are device names.  The server really
  // holds every one of them: a client that asked would get them.
  const std::string hostile = "bytes a hostile server sends\n";
  const std::vector<std::string> keys = {"readme.txt.", "UpdateLog.txt.", "Ver.dat ", "data./level.map",
                                         "CON",         "aux.txt",        "data/nul.dat", "Com1",
                                         "lpt9.log",    "prn/x.txt"};
  for (const std::string& key : keys) {
    fs::path p = fs::path(srv_) / key;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << hostile;
  }
  ASSERT_NO_FATAL_FAILURE(ListOnServer(srv_, keys, hostile));
  const size_t requestsBefore = RequestedPaths(nginx_.AccessLog()).size();

  RunResult r = Run();
  for (const std::string& key : keys) {
    EXPECT_TRUE(r.Has("301 202 Skip unsafe file : " + key + "\\n")) << key << "\n" << r.Dump();
    EXPECT_NE(std::string::npos, Log().find(LogText("Skip unsafe file : " + key + "\n"))) << key;
  }
  EXPECT_EQ(static_cast<int>(keys.size()), r.Count("301 202 Skip unsafe file : ")) << r.Dump();
  EXPECT_EQ(207, r.Codes().back()) << r.Dump();

  // The server was asked for the digest file and the manifest, and for none of them.
  const std::vector<std::string> requests = RequestedPaths(nginx_.AccessLog());
  ASSERT_GT(requests.size(), requestsBefore);
  const std::vector<std::string> thisRun(requests.begin() + static_cast<std::ptrdiff_t>(requestsBefore), requests.end());
  EXPECT_NE(thisRun.end(), std::find(thisRun.begin(), thisRun.end(), "Update.txt"));
  for (const std::string& key : keys) {
    EXPECT_EQ(thisRun.end(), std::find(thisRun.begin(), thisRun.end(), key)) << "the server was asked for " << key;
  }

  // Nothing was written: the files they name keep their content, the log only grew, and
  // no file of the game directory holds the server's bytes.
  EXPECT_EQ(Text(1000, "readme"), Installed("readme.txt"));
  EXPECT_EQ(Text(2000, "level"), Installed("data/level.map"));
  const std::string log = Log();
  EXPECT_EQ(0u, log.rfind(logBefore, 0)) << "the log was not appended to";
  EXPECT_EQ(std::string::npos, log.find(hostile));
  for (const auto& e : fs::recursive_directory_iterator(game_)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(std::string::npos, TempDir::ReadFile(e.path().string()).find(hostile)) << e.path();
  }
  for (const std::string& key : keys) EXPECT_FALSE(GameFileExists(key)) << key;
  FileVerMgr local;
  local.ReadVerFile((game_ + "/Ver.dat").c_str(), true);
  EXPECT_EQ(2u, local.m_mapLocal.size());
  for (const std::string& key : keys) EXPECT_EQ(local.m_mapLocal.end(), local.m_mapLocal.find(key)) << key;
}

TEST_P(UpdateE2E, UnreadableServerManifestIsAFailure) {
  Put("a.txt", Text(500, "a"));
  Publish();
  // A captive portal answers every request with its own page.
  const std::string page = "<html><body>Please log in</body></html>\n";
  std::ofstream(srv_ + "/NewVer.dat", std::ios::binary) << page;

  RunResult r = Run();
  EXPECT_TRUE(r.Has("301 103 Download fail on : NewVer.dat.\\n")) << r.Dump();
  std::vector<int> codes = r.Codes();
  EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 207)) << r.Dump();
  EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 201)) << r.Dump();
  EXPECT_NE(std::string::npos, Log().find("Update Exit Code:4"));
  EXPECT_EQ("<missing>", Installed("a.txt"));
}

// The files that decide what an update does, as they are on disk.
struct ManifestFiles {
  std::string digest, server, local;
  bool operator==(const ManifestFiles& o) const {
    return digest == o.digest && server == o.server && local == o.local;
  }
};

TEST_P(UpdateE2E, PageInsteadOfTheDigestFileChangesNothing) {
  Put("a.txt", Text(500, "a"));
  Publish();
  ASSERT_EQ(207, Run().Codes().back());
  const auto snapshot = [&] {
    return ManifestFiles{TempDir::ReadFile(game_ + "/Update.txt"), TempDir::ReadFile(game_ + "/NewVer.dat"),
                         TempDir::ReadFile(game_ + "/Ver.dat")};
  };
  const ManifestFiles before = snapshot();
  // A new release, but a captive portal answers every request with its own page.
  Put("a.txt", Text(600, "a2"));
  Publish();
  const std::string page = "<html><body>Please log in to the hotel network</body></html>\n";
  std::ofstream(srv_ + "/Update.txt", std::ios::binary) << page;
  std::ofstream(srv_ + "/NewVer.dat", std::ios::binary) << page;

  RunResult r = Run();
  EXPECT_TRUE(r.Has("301 103 Download fail on : Update.txt.\\n")) << r.Dump();
  std::vector<int> codes = r.Codes();
  EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 207)) << r.Dump();
  EXPECT_EQ(r.Count("202 "), r.Count("202 Update.txt ")) << "nothing but the digest file was fetched";
  EXPECT_TRUE(before == snapshot()) << "the page replaced a manifest file";
  EXPECT_EQ(Text(500, "a"), Installed("a.txt"));
  EXPECT_FALSE(GameFileExists("Update.tmp"));
}

TEST_P(UpdateE2E, ManifestThatDoesNotMatchItsDigestIsNeverUsed) {
  Put("a.txt", Text(500, "a"));
  Put("b.txt", Text(500, "b"));
  Publish();
  ASSERT_EQ(207, Run().Codes().back());
  const std::string oldManifest = TempDir::ReadFile(srv_ + "/NewVer.dat");
  const std::string localBefore = TempDir::ReadFile(game_ + "/Ver.dat");
  const std::string digestBefore = TempDir::ReadFile(game_ + "/Update.txt");
  // The next release is announced, but a stale cache still serves the old manifest.
  Put("a.txt", Text(700, "a2"));
  Remove("b.txt");
  Put("c.txt", Text(100, "c"));
  Publish();
  std::ofstream(srv_ + "/NewVer.dat", std::ios::binary) << oldManifest;

  RunResult r = Run();
  EXPECT_TRUE(r.Has("301 103 Download fail on : NewVer.dat.\\n")) << r.Dump();
  EXPECT_EQ(r.Count("202 "), r.Count("202 Update.txt ") + r.Count("202 NewVer.dat ")) << r.Dump();
  size_t mismatches = 0;
  const std::string log = Log();
  for (size_t at = log.find("NewVer.dat does not match Update.txt"); at != std::string::npos;
       at = log.find("NewVer.dat does not match Update.txt", at + 1)) {
    ++mismatches;
  }
  EXPECT_EQ(2u, mismatches) << "the manifest is fetched once more before the run gives up\n" << log;
  EXPECT_NE(std::string::npos, log.find("Update Exit Code:4"));
  EXPECT_EQ(oldManifest, TempDir::ReadFile(game_ + "/NewVer.dat"));
  EXPECT_EQ(digestBefore, TempDir::ReadFile(game_ + "/Update.txt"));
  EXPECT_EQ(localBefore, TempDir::ReadFile(game_ + "/Ver.dat"));
  EXPECT_EQ(Text(500, "a"), Installed("a.txt"));
  EXPECT_EQ("<missing>", Installed("c.txt"));

  // Once the server serves the matching manifest, the next run converges.
  Publish();
  EXPECT_EQ(207, Run().Codes().back());
  ExpectInstallationEqualsRelease();
}

TEST_P(UpdateE2E, EmptyFilesConverge) {
  Put("empty.txt", "");
  Put("bld/empty.bin", "");
  Put("bld/full.bin", Text(2000, "full"));
  Publish();
  RunResult first = Run();
  ASSERT_EQ(207, first.Codes().back()) << first.Dump();
  EXPECT_EQ(0, first.Count("301 ")) << first.Dump();
  EXPECT_TRUE(GameFileExists("empty.txt"));  // a plain empty file exists; in a package it is absent
  ExpectInstallationEqualsRelease();
  // So the next run has nothing to do.
  fs::remove(fs::path(game_) / "NewVer.dat");
  EXPECT_EQ((std::vector<int>{101, 207}), Run().Codes());
}

// ---- signed releases ----------------------------------------------------------------

using Requests = std::vector<std::string>;

TEST_P(UpdateE2E, SignedReleaseInstallsOnlyWithATrustedKey) {
  ASSERT_NO_FATAL_FAILURE(MakeKey("release"));
  ASSERT_NO_FATAL_FAILURE(MakeKey("other"));
  std::map<std::string, std::string> files;
  MakeGame(&files);
  for (auto& [k, v] : files) Put(k, v);
  ASSERT_NO_FATAL_FAILURE(PublishSigned({"release"}));

  // A launcher that trusts another key: the manifest is fetched and refused, no game
  // file is asked for, nothing of the release is stored.
  size_t before = RequestedPaths(nginx_.AccessLog()).size();
  RunResult wrong = Run(Trust({"other"}));
  EXPECT_TRUE(wrong.Has("301 204 Release not trusted : NewVer.dat is not signed by a trusted key.\\n")) << wrong.Dump();
  EXPECT_EQ((Requests{"Update.txt", "NewVer.sig", "NewVer.dat"}), RequestsSince(before));
  std::vector<int> codes = wrong.Codes();
  EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 201)) << wrong.Dump();
  EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 207)) << wrong.Dump();
  for (const char* f : {"Update.txt", "NewVer.dat", "Update.tmp", "readme.txt", "DuRedida.new"}) {
    EXPECT_FALSE(GameFileExists(f)) << f;
  }
  EXPECT_NE(std::string::npos, Log().find(LogText("Release not trusted : NewVer.dat is not signed by a trusted key.\n")));
  EXPECT_NE(std::string::npos, Log().find("Update Exit Code:4"));

  // Trusting both keys (a launcher between an old and a new key) installs it.
  before = RequestedPaths(nginx_.AccessLog()).size();
  RunResult right = Run(Trust({"other", "release"}));
  EXPECT_EQ(207, right.Codes().back()) << right.Dump();
  EXPECT_EQ(0, right.Count("301 ")) << right.Dump();
  const Requests first = RequestsSince(before);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ((Requests{"Update.txt", "NewVer.sig", "NewVer.dat"}), Requests(first.begin(), first.begin() + 3));
  ExpectInstallationEqualsRelease();
  EXPECT_NE(std::string::npos, Log().find("Signature : NewVer.dat verified with trusted key 2"));

  // The manifest kept on disk is used again only with a signature that verifies; so is
  // "Ver.dat" when it alone matches the digest.
  before = RequestedPaths(nginx_.AccessLog()).size();
  EXPECT_EQ((std::vector<int>{101, 201, 203, 204, 206, 207}), Run(Trust({"release"})).Codes());
  EXPECT_EQ((Requests{"Update.txt", "NewVer.sig"}), RequestsSince(before));
  RunResult kept = Run(Trust({"other"}));
  EXPECT_TRUE(kept.Has("301 204 Release not trusted : NewVer.dat is not signed by a trusted key.\\n")) << kept.Dump();
  fs::remove(fs::path(game_) / "NewVer.dat");
  EXPECT_EQ((std::vector<int>{101, 207}), Run(Trust({"release"})).Codes());
  RunResult local = Run(Trust({"other"}));
  EXPECT_EQ((std::vector<int>{101, 301}), local.Codes()) << local.Dump();
  EXPECT_TRUE(local.Has("301 204 Release not trusted : NewVer.dat is not signed by a trusted key.\\n")) << local.Dump();
  ExpectInstallationEqualsRelease();
}

TEST_P(UpdateE2E, RewrittenOrUnsignedManifestIsRefusedBeforeAnyGameFile) {
  ASSERT_NO_FATAL_FAILURE(MakeKey("release"));
  Put("a.txt", Text(500, "a"));
  Put("bld/b.bin", RandomBytes(3000, 31));
  ASSERT_NO_FATAL_FAILURE(PublishSigned({"release"}));
  ASSERT_EQ(207, Run(Trust({"release"})).Codes().back());
  const auto snapshot = [&] {
    return ManifestFiles{TempDir::ReadFile(game_ + "/Update.txt"), TempDir::ReadFile(game_ + "/NewVer.dat"),
                         TempDir::ReadFile(game_ + "/Ver.dat")};
  };
  const ManifestFiles installed = snapshot();
  const std::string signature = TempDir::ReadFile(srv_ + "/NewVer.sig");

  // Whoever answers the requests lists a file of their own in the manifest and
  // announces it with a matching digest file; the signature is the release's.
  const std::string payload = "MZ the attacker's program";
  std::ofstream(srv_ + "/evil.exe", std::ios::binary) << payload;
  ASSERT_NO_FATAL_FAILURE(ListOnServer(srv_, {"evil.exe"}, payload));
  // A damaged signature file, and none at all, are refused the same way.
  struct Case {
    const char* what;
    std::string signatureFile;  // "<none>": the server has no NewVer.sig
    std::string message;        // the detail 204 text (escaped as the launcher prints it)
    Requests requests;
  } cases[] = {
      {"rewritten manifest", signature, "Release not trusted : NewVer.dat is not signed by a trusted key.\\n",
       {"Update.txt", "NewVer.sig", "NewVer.dat"}},
      {"damaged signature", signature.substr(0, signature.size() - 1),
       "Release not trusted : NewVer.sig is damaged (signature 1 (at byte 0) is not a DER-encoded ECDSA P-256 "
       "signature).\\n",
       {"Update.txt", "NewVer.sig"}},
      {"no signature", "<none>", "Release not trusted : NewVer.sig could not be downloaded.\\n",
       {"Update.txt", "NewVer.sig"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.signatureFile == "<none>") {
      fs::remove(srv_ + "/NewVer.sig");
    } else {
      std::ofstream(srv_ + "/NewVer.sig", std::ios::binary) << c.signatureFile;
    }
    const size_t before = RequestedPaths(nginx_.AccessLog()).size();
    RunResult r = Run(Trust({"release"}));
    EXPECT_TRUE(r.Has("301 204 " + c.message)) << r.Dump();
    EXPECT_EQ(c.requests, RequestsSince(before));
    std::vector<int> codes = r.Codes();
    EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 201)) << r.Dump();
    EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 207)) << r.Dump();
    if (c.signatureFile == "<none>") {
      EXPECT_TRUE(r.Has("302")) << r.Dump();
    }
    EXPECT_TRUE(installed == snapshot()) << "a manifest file changed";
    EXPECT_FALSE(GameFileExists("evil.exe"));
    EXPECT_FALSE(GameFileExists("Update.tmp"));
    EXPECT_EQ(Text(500, "a"), Installed("a.txt"));
    const std::string log = Log();
    EXPECT_EQ(log.size() - std::string("Update Exit Code:4\n").size() - (GetParam().wine ? 1 : 0),
              log.rfind("Update Exit Code:4"))
        << log;
  }

  // A launcher without keys is not protected: it installs what it is sent, as before.
  const size_t before = RequestedPaths(nginx_.AccessLog()).size();
  EXPECT_EQ(207, Run().Codes().back());
  EXPECT_EQ(payload, Installed("evil.exe"));
  const Requests plain = RequestsSince(before);
  EXPECT_EQ(plain.end(), std::find(plain.begin(), plain.end(), "NewVer.sig")) << "a run without keys asked for the signature";
}

TEST_P(UpdateE2E, WithoutKeysASignedReleaseIsFetchedAsAnyOther) {
  ASSERT_NO_FATAL_FAILURE(MakeKey("release"));
  Put("a.txt", Text(500, "a"));
  ASSERT_NO_FATAL_FAILURE(PublishSigned({"release"}));
  const size_t before = RequestedPaths(nginx_.AccessLog()).size();
  RunResult r = Run();
  EXPECT_EQ(207, r.Codes().back()) << r.Dump();
  EXPECT_EQ((Requests{"Update.txt", "NewVer.dat", "a.txt"}), RequestsSince(before));
  EXPECT_EQ("101", r.lines.at(0));
  EXPECT_EQ("102", r.lines.at(1));
  EXPECT_EQ(std::string::npos, Log().find("Signature")) << Log();
  ExpectInstallationEqualsRelease();
}

INSTANTIATE_TEST_SUITE_P(Native, UpdateE2E,
                         ::testing::Values(HostParam{false, 1}, HostParam{false, 0}), test::HostParamName);
INSTANTIATE_TEST_SUITE_P(Wine, UpdateE2E,
                         ::testing::Values(HostParam{true, 1}, HostParam{true, 0}), test::HostParamName);

}  // namespace
}  // namespace pw
