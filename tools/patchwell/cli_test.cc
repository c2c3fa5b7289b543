// The patchwell program as users meet it: run as a separate process, with real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "manifest/ver_file.h"
#include "pack/package_compact.h"
#include "pack/package_reader.h"
#include "support/md5.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/patchwell/system.h"

namespace pw::tool {
namespace {

namespace fs = std::filesystem;
using pw::test::TempDir;
using test::ProcessResult;

// The program under test: beside this test on Windows (bin/), else where the build put it.
std::string ToolPath() {
  std::string beside = ExecutableDir() + "/patchwell.exe";
  if (fs::exists(beside)) return beside;
  return PW_TOOL_EXE;
}

class CliTest : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> args) {
    bool binary = args.size() >= 2 && args[0] == "pack" && args[1] == "cat";
    args.insert(args.begin(), ToolPath());
    // An update whose server cannot be reached is tried again: counted, not waited for.
    ProcessResult r = test::RunProcess(args, scratch_.str(), {"PATCHWELL_RETRY_DELAYS_MS=0,0,0"});
    if (!binary) {
      // Text written on Windows ends its lines with CR LF.
      r.out = Unix(r.out);
      r.err = Unix(r.err);
    }
    return r;
  }
  static std::string Unix(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      out.push_back(s[i]);
    }
    return out;
  }
  static size_t Lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
  }

  TempDir scratch_;
  TempDir work_;
};

TEST_F(CliTest, UsageErrorsExitTwoWithOneLine) {
  std::string dir = work_.str();
  std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"update"},
      {"update", dir},
      {"update", dir, "http://127.0.0.1:1/", "--mode", "ftp"},
      {"update", dir, "not-a-url"},
      {"update", dir, "http://127.0.0.1:1/", "--bogus"},
      {"update", dir, "http://127.0.0.1:1/", "extra"},
      {"release"},
      {"release", dir},
      {"release", dir, dir + "/out", "--single-file-min", "lots"},
      {"release", dir, dir + "/out", "--single-file-min"},
      {"pack"},
      {"pack", "ls"},
      {"pack", "frobnicate", "x"},
      {"pack", "cat", dir + "/p"},
      {"pack", "ls", dir + "/p", "--key", "k", "--no-key"},
      {"manifest"},
      {"manifest", "show"},
      {"manifest", "diff", "a"},
      {"manifest", "frobnicate"},
      {"scan"},
      {"verify"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    ProcessResult r = Run(args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_EQ(0u, r.err.find("patchwell")) << r.err;
  }
}

TEST_F(CliTest, EveryCommandHasHelp) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--help"}, {"update", "--help"}, {"release", "-h"}, {"pack", "--help"}, {"pack", "ls", "--help"},
           {"manifest", "--help"}, {"scan", "--help"}, {"verify", "--help"}}) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = Run(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("Usage: patchwell")) << r.out;
    EXPECT_EQ("", r.err);
  }
}

TEST_F(CliTest, MissingAndDamagedInputFailWithOneLine) {
  work_.Write("short.dat", "FileVer 2004");
  std::string truncated = std::string("FileVer 2004 Quill") + '\x01' + '\x05' + "a.txt" + std::string(7, '\0');
  work_.Write("truncated.dat", truncated);
  work_.Write("bad.idx", "not an index at all");
  work_.Write("bad.nam", "");
  work_.Write("bad.dat", "");
  std::string dir = work_.str();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"manifest", "show", dir + "/missing.dat"}, "cannot open"},
      {{"manifest", "show", dir + "/short.dat"}, "not a version manifest"},
      {{"manifest", "show", dir + "/truncated.dat"}, "damaged"},
      {{"manifest", "show", dir}, "directory"},
      {{"manifest", "diff", dir + "/truncated.dat", dir + "/short.dat"}, "damaged"},
      {{"pack", "ls", dir + "/nothing"}, "no package"},
      {{"pack", "check", dir + "/bad"}, "damaged"},
      {{"pack", "rm", dir + "/bad", "x"}, "cannot be opened"},
      {{"pack", "compact", dir + "/bad"}, "cannot compact"},
      {{"update", dir + "/no-such-dir", "http://127.0.0.1:1/"}, "does not exist"},
      {{"release", dir + "/no-such-dir", dir + "/out"}, "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProcessResult r = Run(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find('\r'));
  }
  EXPECT_FALSE(fs::exists(work_.file("out")));
  EXPECT_FALSE(fs::exists(work_.file("bad.pwtmp.idx")));
}

TEST_F(CliTest, UpdateAgainstAnUnreachableServerFails) {
  fs::create_directories(work_.file("game"));
  for (const char* mode : {"socket", "url"}) {
    SCOPED_TRACE(mode);
    // Nothing listens on port 1 of the loopback interface.
    ProcessResult r = Run({"update", work_.file("game"), "http://127.0.0.1:1/demo/", "--mode", mode});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(0u, r.err.find("error: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Update failed")) << r.err;
    EXPECT_EQ(0u, r.out.find("Updating ")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Up to date")) << r.out;
  }
}

TEST_F(CliTest, PackLifecycle) {
  work_.Write("in/readme.txt", "hello package");
  work_.Write("in/sub/big.bin", std::string(200000, 'z'));
  work_.Write("in/sub/empty.txt", "");
  std::string base = work_.file("game/bld");
  fs::create_directories(work_.file("game"));

  ProcessResult r = Run({"pack", "add", base, work_.file("in"), "--to", "data"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Created")) << r.out;

  r = Run({"pack", "ls", base + ".idx"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("        13  data/in/readme.txt\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("    200000  data/in/sub/big.bin\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("     <dir>  data/in/sub/\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("3 files")) << r.out;

  r = Run({"pack", "cat", base, "DATA\\IN\\README.TXT"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("hello package", r.out);

  // Replace one file, remove another: dead space appears and compaction reclaims it.
  work_.Write("in2/big.bin", "small now");
  r = Run({"pack", "add", base, work_.file("in2/big.bin"), "--to", "data/in/sub"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("replaced 1")) << r.out;
  r = Run({"pack", "rm", base, "data/in/readme.txt"});
  ASSERT_EQ(0, r.status) << r.err;
  uintmax_t before = fs::file_size(base + ".dat");
  r = Run({"pack", "compact", base});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_LT(fs::file_size(base + ".dat"), before);
  EXPECT_FALSE(fs::exists(base + ".pwtmp.idx"));

  r = Run({"pack", "check", base});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("2 entries checked, all sound")) << r.out;

  r = Run({"pack", "extract", base, "data/in/sub", "-C", work_.file("x")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("small now", work_.Read("x/data/in/sub/big.bin"));
  EXPECT_TRUE(fs::exists(work_.file("x/data/in/sub/empty.txt")));

  // The wrong key cannot read the blocks, and check says so.
  r = Run({"pack", "check", base, "--no-key"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("BAD  data/in/sub/big.bin")) << r.out;

  // A flipped byte in the data file is found.  After compaction the first entry is
  // big.bin: entry header (16), block table (4), block header (5), then its 9 bytes.
  {
    std::fstream f(base + ".dat", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(27);
    char c = static_cast<char>(f.get());
    f.seekp(27);
    f.put(static_cast<char>(c ^ 0x5A));
  }
  r = Run({"pack", "check", base});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("1 damaged")) << r.out;
  r = Run({"pack", "cat", base, "data/in/sub/big.bin"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
}

// A compaction that a crash interrupted in the middle of its swap is finished by the next
// `pack compact`, which finds the marker; one that left temporary files that are not a
// swap in progress has them discarded.
TEST_F(CliTest, PackCompactFinishesAnInterruptedCompaction) {
  work_.Write("in/a.txt", std::string(50000, 'a'));
  work_.Write("in/b.txt", "bee");
  const std::string base = work_.file("bld");
  ASSERT_EQ(0, Run({"pack", "add", base, work_.file("in/a.txt"), work_.file("in/b.txt")}).status);
  work_.Write("in2/a.txt", "small");
  ASSERT_EQ(0, Run({"pack", "add", base, work_.file("in2/a.txt")}).status);

  // The crash: the compacted triple complete, its marker written, the index swapped in.
  const std::string tmp = base + ".pwtmp";
  ASSERT_TRUE(CompactPackage(base.c_str(), tmp.c_str()).ok());
  const std::string compactedDat = TempDir::ReadFile(tmp + ".dat");
  fs::rename(tmp + ".idx", base + ".idx");
  work_.Write("bld.pwtmp.swap", "bld");
  EXPECT_EQ(1, Run({"pack", "check", base}).status);  // half swapped: does not read

  ProcessResult r = Run({"pack", "compact", base});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Finished the interrupted compaction of " + base)) << r.out;
  for (const char* f : {"bld.pwtmp.idx", "bld.pwtmp.nam", "bld.pwtmp.dat", "bld.pwtmp.swap"}) {
    EXPECT_FALSE(fs::exists(work_.file(f))) << f;
  }
  EXPECT_EQ(compactedDat, TempDir::ReadFile(base + ".dat"));
  r = Run({"pack", "check", base});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("2 entries checked, all sound")) << r.out;

  // Temporary files that are not what a swap leaves go, and the package stays.
  ASSERT_TRUE(CompactPackage(base.c_str(), tmp.c_str()).ok());
  fs::remove(tmp + ".nam");
  work_.Write("bld.pwtmp.swap", "bld");
  r = Run({"pack", "compact", base});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("interrupted")) << r.out;
  EXPECT_FALSE(fs::exists(tmp + ".swap"));
  EXPECT_EQ(0, Run({"pack", "check", base}).status);
}

TEST_F(CliTest, ReleaseThenManifestShowAndDiff) {
  work_.Write("src/a.txt", "alpha");
  work_.Write("src/dir/b.bin", std::string(100000, 'b'));
  ProcessResult r = Run({"release", work_.file("src"), work_.file("out"), "--single-file-min", "64k"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Published 2 files")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("1 as single-file packages")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find('\r'));  // not a terminal: no bar

  r = Run({"manifest", "show", work_.file("out/NewVer.dat")});
  ASSERT_EQ(0, r.status) << r.err;
  char hex[33];
  EXPECT_NE(std::string::npos, r.out.find(std::string(Md5BufferHex("alpha", 5, hex)) + "           5  a.txt\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("    100000  dir/b.bin\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("2 files")) << r.out;

  // An installation that has a.txt already needs dir/b.bin only.
  work_.Write("old/a.txt", "alpha");
  r = Run({"release", work_.file("old"), work_.file("oldrel")});
  ASSERT_EQ(0, r.status) << r.err;
  r = Run({"manifest", "diff", work_.file("oldrel/NewVer.dat"), work_.file("out/NewVer.dat")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("new      ")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("a.txt")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("1 file to fetch, 97.7 KiB (100000 bytes)")) << r.out;
}

TEST_F(CliTest, FailedReleaseLeavesNoOutput) {
  work_.Write("src/ok.txt", "fine");
  work_.Write("src/50%.txt", "a name the client cannot request");
  ProcessResult r = Run({"release", work_.file("src"), work_.file("out")});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("50%.txt")) << r.err;
  EXPECT_FALSE(fs::exists(work_.file("out")));
}

TEST_F(CliTest, ScanOfATreeIsTheManifestItsReleasePublishes) {
  work_.Write("in/m1.txt", "inside a package");
  work_.Write("in/deep/m2.bin", std::string(90000, 'm'));
  fs::create_directories(work_.file("src"));
  ASSERT_EQ(0, Run({"pack", "add", work_.file("src/cj"), work_.file("in")}).status);
  work_.Write("src/readme.txt", "plain");
  work_.Write("src/sub/Thumbs.db", "never recorded");
  work_.Write("src/Ver.dat", "the updater's own");
  ProcessResult r = Run({"release", work_.file("src"), work_.file("www")});
  ASSERT_EQ(0, r.status) << r.err;
  r = Run({"scan", work_.file("src"), "-o", work_.file("scanned.dat")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(work_.Read("www/NewVer.dat"), work_.Read("scanned.dat"));
  EXPECT_EQ("inside a package", work_.Read("www/cj/in/m1.txt"));
  r = Run({"scan", work_.file("src")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("  cj/in/deep/m2.bin\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Ver.dat")) << r.out;
  EXPECT_EQ(1, Run({"scan", work_.file("nowhere")}).status);
}

TEST_F(CliTest, VerifyListsMissingChangedAndPendingFiles) {
  for (const char* dir : {"src/", "game/"}) {
    work_.Write(std::string(dir) + "a.txt", "a");
    work_.Write(std::string(dir) + "sub/b.txt", "b");
    work_.Write(std::string(dir) + "c.txt", "c");
  }
  work_.Write("src/DuRedida.exe", "new game");
  work_.Write("game/DuRedida.exe", "old game");
  ASSERT_EQ(0, Run({"release", work_.file("src"), work_.file("www")}).status);
  std::string manifest = work_.file("www/NewVer.dat");

  fs::remove(work_.file("src/DuRedida.exe"));
  ASSERT_EQ(0, Run({"release", work_.file("src"), work_.file("www2")}).status);
  ProcessResult r = Run({"verify", work_.file("game"), work_.file("www2/NewVer.dat")});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("3 files: 3 ok, 0 missing, 0 changed")) << r.out;

  work_.Write("game/DuRedida.new", "new game");
  work_.Write("game/c.txt", "C");
  fs::remove(work_.file("game/sub/b.txt"));
  r = Run({"verify", work_.file("game"), manifest});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("pending  DuRedida.exe (the new version waits in DuRedida.new)")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("changed  c.txt\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("missing  sub/b.txt\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("4 files: 1 ok, 1 missing, 1 changed, 1 pending")) << r.out;

  // The default manifest is the game directory's NewVer.dat.
  r = Run({"verify", work_.file("game")});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("no NewVer.dat")) << r.err;
  fs::copy_file(work_.file("www2/NewVer.dat"), work_.file("game/NewVer.dat"));
  r = Run({"verify", work_.file("game")});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("3 files: 1 ok, 1 missing, 1 changed")) << r.out;
}

TEST_F(CliTest, VerifyCountsKeysTheClientRefusesAsUnsafe) {
  // A manifest with keys no client installs, whose files are nonetheless present here
  // with the listed content (this file system takes such names).
  FileVerMap map;
  for (const std::string key : {"a.txt", "a.txt.", "CON", "t\tb.txt"}) {
    work_.Write("game/" + key, "same");
    FileVerInfo v;
    v.SetName(key);
    uint8_t d[16];
    v.SetDigest(Md5Buffer("same", 4, d));
    v.size = 4;
    v.state = kVerStateSame;
    map.emplace(key, v);
  }
  ASSERT_TRUE(WriteVerMap(work_.file("hostile.dat").c_str(), map).ok());
  ProcessResult r = Run({"verify", work_.file("game"), work_.file("hostile.dat")});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("unsafe   a.txt. (the path component \"a.txt.\" ends in a dot")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("unsafe   CON (the path component \"CON\" is a device name")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("unsafe   t?b.txt (the key holds a control byte (0x09))")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("4 files: 1 ok, 0 missing, 3 changed")) << r.out;
}

}  // namespace
}  // namespace pw::tool
