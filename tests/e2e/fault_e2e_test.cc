// Whole runs on a machine that gets in the way: a package whose index does not read, a
// tidy swap whose rename fails, a full disk, a file the system refuses to write, and
// (under Wine) a file another program holds open.  Each run must fail cleanly or heal:
// no 207 while the installation is not current, a clear message, "Ver.dat" listing only
// files that are stored and verified, every package opening; and once the obstacle is
// gone, the next run converges to the release.
//
// The full-disk and read-only cases mount a small tmpfs or bind a file read-only: they
// need root and skip, saying why, where mounting is not permitted.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/content.h"
#include "tests/support/mounts.h"
#include "tests/support/process.h"
#include "tests/support/windows_build.h"

namespace pw::test {
namespace {

namespace fs = std::filesystem;

class FaultE2E : public ::testing::TestWithParam<HostParam> {
 protected:
  void SetUp() override {
    if (GetParam().wine) PW_NEED_WINDOWS_PROGRAM(WindowsHost());
    std::string error;
    ASSERT_TRUE(site_.StartServer(&error)) << error;
  }

  void Publish() {
    std::string error;
    ASSERT_TRUE(site_.Publish(-1, &error)) << error;
  }

  RunResult Run(const std::vector<std::string>& options = {}) {
    RunResult r = site_.Run(GetParam(), options);
    EXPECT_EQ(0, r.status) << r.Dump();
    EXPECT_TRUE(r.Ended()) << "the launcher did not come back from UpdateGame:\n" << r.Dump();
    return r;
  }

  static bool EndsCurrent(const RunResult& r) {
    const std::vector<int> codes = r.Codes();
    return !codes.empty() && codes.back() == 207;
  }
  static bool Sent207(const RunResult& r) {
    const std::vector<int> codes = r.Codes();
    return std::find(codes.begin(), codes.end(), 207) != codes.end();
  }

  // Whatever stopped the run: every package opens and "Ver.dat" lists only files that
  // are stored and verified.
  void ExpectInvariants() {
    for (const std::string& v : UnreadablePackages(site_.game)) ADD_FAILURE() << v;
    for (const std::string& v : UnverifiedListings(site_.game, site_.srv + "/NewVer.dat")) ADD_FAILURE() << v;
  }
  // The run converged: 207, the release installed byte for byte, "Ver.dat" equal to
  // "NewVer.dat", every package opening, nothing left behind.
  void ExpectConverged(const RunResult& r) {
    EXPECT_TRUE(EndsCurrent(r)) << r.Dump();
    for (const std::string& d : site_.ReleaseDifferences()) ADD_FAILURE() << d;
    for (const std::string& v : UnreadablePackages(site_.game)) ADD_FAILURE() << v;
    for (const std::string& v : Leftovers(site_.game)) ADD_FAILURE() << v;
  }
  bool GameFileExists(const std::string& rel) const { return fs::exists(fs::path(site_.game) / rel); }

  E2ESite site_;
};

// ---- a package whose index does not read ----------------------------------------------------

// An index left empty (what an interrupted package creation used to leave) or cut short:
// the package is set aside, made afresh with the file being installed, and every other
// file it held is fetched again in the same run, which then ends current.
TEST_P(FaultE2E, DamagedPackageIsSetAsideAndRebuiltInTheSameRun) {
  struct Case {
    const char* what;
    size_t keep;  // bytes of the index kept
  } cases[] = {{"empty index", 0}, {"index cut inside a record", 64 + 33 * 3 + 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(site_.game);
    fs::create_directories(site_.game);
    for (int i = 0; i < 4; ++i) site_.Put("bld/ui/t" + std::to_string(i) + ".tga", RandomBytes(20000, 200 + i));
    site_.Put("RESOURCE/r.dat", Text(9000, "r"));
    site_.Put("readme.txt", Text(1000, "readme"));
    Publish();
    ASSERT_TRUE(EndsCurrent(Run()));
    fs::resize_file(site_.game + "/bld.idx", c.keep);
    site_.Put("bld/ui/t1.tga", RandomBytes(21000, 210));
    Publish();

    RunResult r = Run();
    ExpectConverged(r);
    EXPECT_EQ(0, r.Count("301 ")) << r.Dump();
    // Every file of the package came again, in this run.
    for (int i = 0; i < 4; ++i) EXPECT_GT(r.Count("202 t" + std::to_string(i) + ".tga "), 0) << i << "\n" << r.Dump();
    EXPECT_EQ(0, r.Count("202 r.dat ")) << "a sound package was fetched again";
    EXPECT_NE(std::string::npos, site_.Log().find("Damaged package : bld")) << site_.Log();
    EXPECT_TRUE(GameFileExists("bld.idx.damaged"));
    EXPECT_TRUE(GameFileExists("bld.dat.damaged"));
  }
}

// ---- a tidy swap that cannot be finished --------------------------------------------------

// The data file cannot be replaced (a file bound over it: no rename may replace a mount
// point) after the index and the name table were: the package is half swapped.  The run
// says so and ends stopped, without 207; the next run's recovery finishes the swap.
TEST_P(FaultE2E, HalfSwappedPackageEndsTheRunStoppedAndTheNextRunFinishesIt) {
  for (int i = 0; i < 3; ++i) site_.Put("bld/b" + std::to_string(i) + ".bin", RandomBytes(30000, 220 + i));
  Publish();
  ASSERT_TRUE(EndsCurrent(Run()));
  SetDeadSpace(site_.game + "/bld", 400000, 300000);
  // The data file reads as itself, but no rename may replace it.
  const std::string copy = site_.tmp.file("scratch/bld.dat");
  fs::copy_file(site_.game + "/bld.dat", copy);
  ScopedMount mount;
  std::string why;
  if (!mount.BindFile(copy, site_.game + "/bld.dat", false, &why)) GTEST_SKIP() << why;

  RunResult r = Run();
  EXPECT_FALSE(Sent207(r)) << r.Dump();
  EXPECT_TRUE(r.Has("205 bld.dat 100 100")) << r.Dump();
  bool tidyError = false;
  for (const std::string& l : r.lines) tidyError = tidyError || (l.rfind("301 401 ", 0) == 0 && l.find("Tidy Packet : bld.dat Error") != std::string::npos);
  EXPECT_TRUE(tidyError) << r.Dump();
  EXPECT_TRUE(r.Has("301 402 Access Files Error,Plese restart the Update App.\\n")) << r.Dump();
  EXPECT_TRUE(r.Has("206")) << r.Dump();
  EXPECT_NE(std::string::npos, site_.Log().find("Update Exit Code:4")) << site_.Log();
  EXPECT_NE(std::string::npos, site_.Log().find("half swapped")) << site_.Log();
  EXPECT_TRUE(GameFileExists("tmp.swap"));

  mount.Unmount();
  RunResult next = Run();
  ExpectConverged(next);
  EXPECT_NE(std::string::npos, site_.Log().find("Tidy Packet : bld.dat Recovered")) << site_.Log();
  EXPECT_EQ(0u, DeadBytes(site_.game + "/bld"));
}

// ---- a full disk ------------------------------------------------------------------------------

// The game directory is a small tmpfs, filled so that the update runs out of space at
// different moments: at the digest file, in a download, while a file is stored in a
// package or as a plain file.  The run fails with a message, "Ver.dat" lists only what
// is stored and verified, every package opens; once space is freed the next run
// converges.
TEST_P(FaultE2E, FullDiskFailsCleanlyAndTheNextRunConverges) {
  ScopedMount disk;
  std::string why;
  if (!disk.Tmpfs(site_.game, 8 << 20, &why)) GTEST_SKIP() << why;
  for (int i = 0; i < 3; ++i) site_.Put("bld/big" + std::to_string(i) + ".bin", RandomBytes(120000, 240 + i));
  site_.Put("data/plain.bin", RandomBytes(150000, 245));
  site_.Put("readme.txt", Text(2000, "readme"));
  Publish();
  ASSERT_TRUE(EndsCurrent(Run()));
  // Every run starts from the same installed state.
  const std::string start = site_.tmp.file("start");
  fs::copy(site_.game, start, fs::copy_options::recursive);
  for (int i = 0; i < 3; ++i) site_.Put("bld/big" + std::to_string(i) + ".bin", RandomBytes(300000, 250 + i));
  site_.Put("data/plain.bin", RandomBytes(400000, 255));
  Publish();

  const std::string filler = site_.game + "/filler.bin";
  for (uintmax_t freeBytes : {uintmax_t(0), uintmax_t(200000), uintmax_t(500000), uintmax_t(900000),
                              uintmax_t(1400000)}) {
    SCOPED_TRACE("free bytes: " + std::to_string(freeBytes));
    for (const auto& e : fs::directory_iterator(site_.game)) fs::remove_all(e.path());
    fs::copy(start, site_.game, fs::copy_options::recursive);
    {
      const uintmax_t available = fs::space(site_.game).available;
      std::ofstream fill(filler, std::ios::binary);
      const std::string block(65536, 'f');
      for (uintmax_t left = available > freeBytes ? available - freeBytes : 0; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uintmax_t>(left, block.size()));
        fill.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }

    RunResult r = Run();
    EXPECT_FALSE(Sent207(r)) << r.Dump();
    EXPECT_GT(r.Count("301 "), 0) << "no message says why the run failed\n" << r.Dump();
    // A file that could not be stored is followed by what to do about it.
    if (r.Count("301 202 Write File : ") > 0) {
      bool told = false;
      for (const std::string& l : r.lines) told = told || l.rfind("301 402 Disk full : ", 0) == 0;
      EXPECT_TRUE(told) << r.Dump();
    }
    ExpectInvariants();

    fs::remove(filler);
    ExpectConverged(Run());
  }
}

// ---- a file the system refuses to write ------------------------------------------------------

// A package file, or a plain file the update replaces, bound read-only: the run fails
// with a message, and once the file may be written again the next run converges.
TEST_P(FaultE2E, ReadOnlyFileFailsCleanlyAndTheNextRunConverges) {
  site_.Put("bld/a.bin", RandomBytes(30000, 260));
  site_.Put("readme.txt", Text(2000, "readme"));
  Publish();
  ASSERT_TRUE(EndsCurrent(Run()));
  struct Case {
    const char* file;    // bound read-only
    const char* change;  // the key the next release changes
  } cases[] = {{"bld.dat", "bld/a.bin"}, {"readme.txt", "readme.txt"}};
  int release = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    site_.Put(c.change, Text(3000 + 100 * ++release, "changed"));
    Publish();
    const std::string copy = site_.tmp.file(std::string("scratch/") + c.file);
    fs::copy_file(site_.game + "/" + c.file, copy, fs::copy_options::overwrite_existing);
    ScopedMount mount;
    std::string why;
    if (!mount.BindFile(copy, site_.game + "/" + c.file, true, &why)) GTEST_SKIP() << why;

    RunResult r = Run();
    EXPECT_FALSE(Sent207(r)) << r.Dump();
    EXPECT_TRUE(r.Has(std::string("301 202 Write File : ") + c.change + " Fail. ErrNo : -1 !!!!!!\\n")) << r.Dump();
    EXPECT_TRUE(r.Has("301 402 Access Files Error,Plese restart the Update App.\\n")) << r.Dump();
    EXPECT_NE(std::string::npos, site_.Log().find("Update Exit Code:4")) << site_.Log();
    ExpectInvariants();

    mount.Unmount();
    ExpectConverged(Run());
  }
}

// ---- a file another program holds open (Windows) ---------------------------------------------

// hold_file.exe holds a file open: without sharing, a plain file the update replaces or
// a package it writes into; sharing reading only (as a running game does), a package
// the tidy pass would compact.  Storing fails
// cleanly (no 207); a package held open is not swapped at all, so it stays whole and the
// run ends current; once the file is released the next run converges.
TEST_P(FaultE2E, FileHeldOpenByAnotherProgram) {
  if (!GetParam().wine) GTEST_SKIP() << "only Windows keeps a file that is held open from being replaced";
  const std::string holder = WindowsProgram("hold_file.exe");
  PW_NEED_WINDOWS_PROGRAM(holder);
  site_.Put("bld/a.bin", RandomBytes(30000, 270));
  site_.Put("readme.txt", Text(2000, "readme"));
  Publish();
  ASSERT_TRUE(EndsCurrent(Run()));

  struct Case {
    const char* file;    // held open
    const char* change;  // the key the next release changes ("" for none: a tidy pass)
  } cases[] = {{"readme.txt", "readme.txt"}, {"bld.dat", "bld/a.bin"}, {"bld.dat", ""}};
  int release = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (*c.change ? " changed" : " tidied"));
    const bool tidy = *c.change == '\0';
    if (tidy) {
      SetDeadSpace(site_.game + "/bld", 400000, 300000);
    } else {
      site_.Put(c.change, Text(3000 + 100 * ++release, "changed"));
      Publish();
    }
    const std::string released = site_.tmp.file("scratch/release-" + std::to_string(release) + (tidy ? "t" : ""));
    std::string winPath = "Z:" + site_.game + "/" + c.file;
    std::replace(winPath.begin(), winPath.end(), '/', '\\');
    std::string winRelease = "Z:" + released;
    std::replace(winRelease.begin(), winRelease.end(), '/', '\\');
    const std::string holdLog = site_.tmp.file("scratch/hold.log");
    BackgroundProcess hold;
    // A running game lets others read its packages; anything else holds the file whole.
    std::vector<std::string> argv = {"wine", holder, winPath, winRelease};
    if (tidy) argv.push_back("read");
    ASSERT_TRUE(hold.Start(argv, holdLog));
    // Wine may take a while to start a program.
    for (int i = 0; i < 6000 && hold.Running() && TempDir::ReadFile(holdLog).find("held") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(std::string::npos, TempDir::ReadFile(holdLog).find("held")) << TempDir::ReadFile(holdLog);

    RunResult r = Run();
    EXPECT_TRUE(r.Has("301 402 Access Files Error,Plese restart the Update App.\\n")) << r.Dump();
    if (tidy) {
      // Not one file of the package was replaced: it is whole, and the run is current.
      EXPECT_TRUE(EndsCurrent(r)) << r.Dump();
      EXPECT_EQ(300000u, DeadBytes(site_.game + "/bld"));
      for (const std::string& d : site_.ReleaseDifferences()) ADD_FAILURE() << d;
    } else {
      EXPECT_FALSE(Sent207(r)) << r.Dump();
      EXPECT_TRUE(r.Has(std::string("301 202 Write File : ") + c.change + " Fail. ErrNo : -1 !!!!!!\\n")) << r.Dump();
    }
    ExpectInvariants();

    std::ofstream(released) << "go";
    EXPECT_EQ(0, hold.Wait());
    RunResult next = Run();
    ExpectConverged(next);
    if (tidy) {
      EXPECT_EQ(0u, DeadBytes(site_.game + "/bld"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Native, FaultE2E, ::testing::Values(HostParam{false, 1}, HostParam{false, 0}),
                         HostParamName);
INSTANTIATE_TEST_SUITE_P(Wine, FaultE2E, ::testing::Values(HostParam{true, 1}, HostParam{true, 0}),
                         HostParamName);

}  // namespace
}  // namespace pw::test
