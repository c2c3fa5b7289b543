// The patchwell program as users meet it: run as a separate process, with real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "manifest/ver_file.h"
#include "patchwell/patchwell.h"
#include "pack/package_compact.h"
#include "pack/package_reader.h"
#include "pack/package_writer.h"
#include "pack/stream.h"
#include "update/package_dirs.h"
#include "support/md5.h"
#include "support/signature.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/patchwell/signing.h"
#include "tools/patchwell/system.h"
#include "tools/patchwell/text.h"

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
  // Whether releases are published live here.  The live layout switches releases with a
  // symbolic link, which Wine (where the Windows build's tests run) does not make; there
  // the tests publish in place.
  static bool LiveLayout() {
    static const bool live = [] {
      TempDir t;
      std::error_code ec;
      fs::create_directory_symlink(".", t.file("probe"), ec);
      return !ec && fs::is_symlink(t.file("probe"));
    }();
    return live;
  }
  // `patchwell release ARGS...` in the layout this system can serve.
  ProcessResult Release(std::vector<std::string> args) {
    args.insert(args.begin(), "release");
    if (!LiveLayout()) args.push_back("--in-place");
    return Run(args);
  }
  // The path of `file` of the release published to the scratch directory `out`, where
  // the server serves it.
  std::string Served(const std::string& out, const std::string& file) const {
    return work_.file(out + (LiveLayout() ? "/current/" : "/") + file);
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
      {"pack", "add", dir + "/p", dir, "--json"},
      {"release", dir, dir + "/out", "-q", "-v"},
      {"verify", dir, "--mode", "url"},
      {"verify", "--repair", dir},
      {"verify", "--repair", dir, "not-a-url"},
      {"manifest", "show", dir + "/m", "--json"},
      {"manifest"},
      {"manifest", "show"},
      {"manifest", "diff", "a"},
      {"manifest", "frobnicate"},
      {"scan"},
      {"verify"},
      {"update", dir, "http://127.0.0.1:1/", "--trust-key"},
      {"release", dir, dir + "/out", "--sign-key"},
      {"verify", dir, "--trust-key", dir + "/k.pub"},
      {"keygen"},
      {"keygen", dir + "/k.pem"},
      {"keygen", dir + "/k.pem", dir + "/k.pem"},
      {"keygen", dir + "/a", dir + "/b", dir + "/c"},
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
           {"--help"}, {"update", "--help"}, {"release", "-h"}, {"keygen", "--help"}, {"pack", "--help"}, {"pack", "ls", "--help"},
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
      {{"update", dir + "/bad.idx", "http://127.0.0.1:1/"}, "is not a directory"},
      {{"release", dir + "/no-such-dir", dir + "/out"}, "does not exist"},
      {{"update", dir, "http://127.0.0.1:1/", "--trust-key", dir + "/no-key.pem"}, "cannot open"},
      {{"update", dir, "http://127.0.0.1:1/", "--trust-key", dir + "/short.dat"}, "unexpected text where key 1"},
      {{"update", dir, "http://127.0.0.1:1/", "--trust-key", dir + "/bad.nam"}, "holds no key"},
      {{"verify", "--repair", dir, "http://127.0.0.1:1/", "--trust-key", dir + "/no-key.pem"}, "cannot open"},
      // The keys are checked before a missing game directory is made.
      {{"update", dir + "/new-game", "http://127.0.0.1:1/", "--trust-key", dir + "/bad.nam"}, "holds no key"},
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
  EXPECT_FALSE(fs::exists(work_.file("new-game")));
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
  ProcessResult r = Release({work_.file("src"), work_.file("out"), "--single-file-min", "64k"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Published 2 files")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("1 as single-file packages")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find('\r'));  // not a terminal: no bar

  r = Run({"manifest", "show", Served("out", "NewVer.dat")});
  ASSERT_EQ(0, r.status) << r.err;
  char hex[33];
  EXPECT_NE(std::string::npos, r.out.find(std::string(Md5BufferHex("alpha", 5, hex)) + "           5  a.txt\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("    100000  dir/b.bin\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("2 files")) << r.out;

  // An installation that has a.txt already needs dir/b.bin only.
  work_.Write("old/a.txt", "alpha");
  r = Release({work_.file("old"), work_.file("oldrel")});
  ASSERT_EQ(0, r.status) << r.err;
  r = Run({"manifest", "diff", Served("oldrel", "NewVer.dat"), Served("out", "NewVer.dat")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("new      ")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("a.txt")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("1 file to fetch, 97.7 KiB (100000 bytes)")) << r.out;
}

// Keys: made once, never overwritten, the private one readable by its owner only; the
// Windows tool makes none and signs nothing, and says so.
TEST_F(CliTest, KeygenAndSignedRelease) {
  work_.Write("src/a.txt", "a");
  const std::string priv = work_.file("release.pem"), pub = work_.file("release.pub");
  ProcessResult r = Run({"keygen", priv, pub});
  if (!CanSign()) {
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Windows tool does not make keys")) << r.err;
    EXPECT_FALSE(fs::exists(priv) || fs::exists(pub));
    work_.Write("release.pem", "any");
    r = Release({work_.file("src"), work_.file("out"), "--sign-key", priv});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("does not sign")) << r.err;
    EXPECT_FALSE(fs::exists(work_.file("out")));
    return;
  }
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, work_.Read("release.pem").find("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(0u, work_.Read("release.pub").find("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(priv).permissions());
  const std::string before = work_.Read("release.pem");
  r = Run({"keygen", priv, work_.file("other.pub")});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("exists already")) << r.err;
  EXPECT_EQ(before, work_.Read("release.pem"));
  EXPECT_FALSE(fs::exists(work_.file("other.pub")));

  r = Release({work_.file("src"), work_.file("out"), "--sign-key", priv});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("NewVer.sig holds 1 signature")) << r.out;
  std::vector<P256Point> keys;
  ASSERT_TRUE(ParseTrustedKeys(work_.Read("release.pub"), &keys).ok());
  std::vector<P256Signature> sigs;
  ASSERT_TRUE(ParseSignatureFile(TempDir::ReadFile(Served("out", "NewVer.sig")), &sigs).ok());
  EXPECT_TRUE(VerifySignedFile(Served("out", "NewVer.dat").c_str(), sigs, keys).ok());
  // The public key does not sign.
  r = Release({work_.file("src"), work_.file("out2"), "--sign-key", pub});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("is a public key")) << r.err;
  EXPECT_FALSE(fs::exists(work_.file("out2")));
}

TEST_F(CliTest, FailedReleaseLeavesNoOutput) {
  work_.Write("src/ok.txt", "fine");
  work_.Write("src/50%.txt", "a name the client cannot request");
  ProcessResult r = Release({work_.file("src"), work_.file("out")});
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
  ProcessResult r = Release({work_.file("src"), work_.file("www")});
  ASSERT_EQ(0, r.status) << r.err;
  r = Run({"scan", work_.file("src"), "-o", work_.file("scanned.dat")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(TempDir::ReadFile(Served("www", "NewVer.dat")), work_.Read("scanned.dat"));
  EXPECT_EQ("inside a package", TempDir::ReadFile(Served("www", "cj/in/m1.txt")));
  r = Run({"scan", work_.file("src")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("  cj/in/deep/m2.bin\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Ver.dat")) << r.out;
  EXPECT_EQ(1, Run({"scan", work_.file("nowhere")}).status);
}

TEST_F(CliTest, ScanNamesADamagedPackageAndRecordsEverythingElse) {
  work_.Write("in/m1.txt", "inside a package");
  fs::create_directories(work_.file("src"));
  ASSERT_EQ(0, Run({"pack", "add", work_.file("src/cj"), work_.file("in")}).status);
  ASSERT_EQ(0, Run({"pack", "add", work_.file("src/zz"), work_.file("in")}).status);
  work_.Write("src/readme.txt", "plain");
  work_.Write("src/zz.idx", "not an index any more");
  ProcessResult r = Run({"scan", work_.file("src")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("  cj/in/m1.txt\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  readme.txt\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("zz/")) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("zz: it is a package that cannot be read")) << r.err;
}

TEST_F(CliTest, VerifyListsMissingChangedAndPendingFiles) {
  for (const char* dir : {"src/", "game/"}) {
    work_.Write(std::string(dir) + "a.txt", "a");
    work_.Write(std::string(dir) + "sub/b.txt", "b");
    work_.Write(std::string(dir) + "c.txt", "c");
  }
  work_.Write("src/DuRedida.exe", "new game");
  work_.Write("game/DuRedida.exe", "old game");
  ASSERT_EQ(0, Release({work_.file("src"), work_.file("www")}).status);
  std::string manifest = Served("www", "NewVer.dat");

  fs::remove(work_.file("src/DuRedida.exe"));
  ASSERT_EQ(0, Release({work_.file("src"), work_.file("www2")}).status);
  ProcessResult r = Run({"verify", work_.file("game"), Served("www2", "NewVer.dat")});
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

  // The default manifest is the game directory's NewVer.dat; without it nothing can be
  // checked.
  r = Run({"verify", work_.file("game")});
  EXPECT_EQ(3, r.status);
  EXPECT_NE(std::string::npos, r.err.find("no NewVer.dat")) << r.err;
  fs::copy_file(Served("www2", "NewVer.dat"), work_.file("game/NewVer.dat"));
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

TEST_F(CliTest, VersionIsTheHeadersVersion) {
  ProcessResult r = Run({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("patchwell " PATCHWELL_VERSION_STRING "\n", r.out);
}

// A first installation goes into a directory that does not exist yet.
TEST_F(CliTest, UpdateCreatesAMissingGameDirectory) {
  const std::string game = work_.file("games/new/demo");
  // Nothing listens on port 1: the run fails, but only after the directory was made.
  ProcessResult r = Run({"update", game, "http://127.0.0.1:1/", "-q"});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_TRUE(fs::is_directory(game));
  EXPECT_EQ("", r.out);  // -q: the library's messages and the failure only, on stderr
  EXPECT_NE(std::string::npos, r.err.find("error: ")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Update failed")) << r.err;
}

// verify: 0 all match, 1 differences, 3 could not check.
TEST_F(CliTest, VerifyExitStatusTellsDifferencesFromCouldNotCheck) {
  work_.Write("in/ui/a.txt", "packed");
  work_.Write("src/plain.txt", "plain");
  fs::create_directories(work_.file("src"));
  ASSERT_EQ(0, Run({"pack", "add", work_.file("src/bld"), work_.file("in/ui")}).status);
  ASSERT_EQ(0, Release({work_.file("src"), work_.file("www")}).status);
  const std::string manifest = Served("www", "NewVer.dat");
  fs::copy(work_.file("src"), work_.file("game"), fs::copy_options::recursive);
  work_.Write("damaged.dat", "FileVer 2004 Quill\x09");
  work_.Write("notes.txt", "not a manifest");

  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> args;
    int status;
    const char* says;  // in the output (stdout or stderr)
  } cases[] = {
      {"all match", [] {}, {"verify", work_.file("game"), manifest}, 0, "2 files: 2 ok"},
      {"a difference", [&] { work_.Write("game/plain.txt", "PLAIN"); }, {"verify", work_.file("game"), manifest}, 1,
       "changed  plain.txt"},
      {"missing manifest", [] {}, {"verify", work_.file("game"), work_.file("nothing.dat")}, 3, "cannot open"},
      {"not a manifest", [] {}, {"verify", work_.file("game"), work_.file("notes.txt")}, 3, "not a version manifest"},
      {"damaged manifest", [] {}, {"verify", work_.file("game"), work_.file("damaged.dat")}, 3, "damaged"},
      {"no game directory", [] {}, {"verify", work_.file("nowhere"), manifest}, 3, "does not exist"},
      {"unreadable package", [&] { work_.Write("game/bld.idx", "not an index"); },
       {"verify", work_.file("game"), manifest}, 3, "cannot read the package bld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    ProcessResult r = Run(c.args);
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << r.out << r.err;
  }
}

// One JSON object per command, in the shapes docs/USAGE.md describes.
TEST_F(CliTest, JsonShapes) {
  work_.Write("src/a.txt", "alpha");
  work_.Write("src/d/b.txt", "b");
  ProcessResult r = Release({work_.file("src"), work_.file("www"), "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  char digest[33];
  const std::string manifest = TempDir::ReadFile(Served("www", "NewVer.dat"));
  Md5BufferHex(manifest.data(), static_cast<int32_t>(manifest.size()), digest);
  const std::string www = work_.file("www");
  const bool live = LiveLayout();
  EXPECT_EQ(std::string("{\"command\":\"release\",\"layout\":\"") + (live ? "live" : "in-place") +
                "\",\"dryRun\":false,\"manifestDigest\":\"" + digest + "\",\"servedDir\":" +
                JsonString(live ? www + "/current" : www) + ",\"releaseDir\":" +
                JsonString(live ? www + "/releases/" + digest : www) + ",\"previousDigest\":null,\"alreadyPublished\":false,"
                "\"signatures\":0,\"removedStaleSignature\":false,\"previousSigned\":false,\"files\":2,\"bytes\":6,\"wrapped\":0,"
                "\"written\":2,\"reused\":0,\"unchanged\":0,\"added\":[\"a.txt\",\"d/b.txt\"],\"changed\":[],"
                "\"removed\":[],\"pruned\":[],\"skipped\":[],\"emptyInPackage\":[]}\n",
            r.out);

  fs::copy(work_.file("src"), work_.file("game"), fs::copy_options::recursive);
  fs::remove(work_.file("game/d/b.txt"));
  r = Run({"verify", work_.file("game"), Served("www", "NewVer.dat"), "--json"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("{\"command\":\"verify\",\"gameDir\":" + JsonString(work_.file("game")) + ",\"manifest\":" +
                JsonString(Served("www", "NewVer.dat")) +
                ",\"files\":2,\"ok\":1,\"missing\":1,\"changed\":0,\"pending\":0,"
                "\"differences\":[{\"key\":\"d/b.txt\",\"state\":\"missing\"}]}\n",
            r.out);

  work_.Write("old/a.txt", "alpha");
  work_.Write("old/gone.txt", "g");
  ASSERT_EQ(0, Release({work_.file("old"), work_.file("oldwww")}).status);
  r = Run({"manifest", "diff", Served("oldwww", "NewVer.dat"), Served("www", "NewVer.dat"), "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  char hb[33], hg[33];
  Md5BufferHex("b", 1, hb);
  Md5BufferHex("g", 1, hg);
  EXPECT_EQ("{\"command\":\"manifest diff\",\"old\":" + JsonString(Served("oldwww", "NewVer.dat")) + ",\"new\":" +
                JsonString(Served("www", "NewVer.dat")) + ",\"files\":1,\"bytes\":1,\"fetch\":[{\"key\":\"d/b.txt\","
                "\"state\":\"new\",\"md5\":\"" + hb + "\",\"size\":1}],\"dropped\":[{\"key\":\"gone.txt\",\"md5\":\"" +
                hg + "\",\"size\":1}]}\n",
            r.out);

  work_.Write("in/x.txt", "xyz");
  ASSERT_EQ(0, Run({"pack", "add", work_.file("bld"), work_.file("in/x.txt"), "--to", "ui"}).status);
  r = Run({"pack", "ls", work_.file("bld"), "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  char hx[33];
  Md5BufferHex("xyz", 3, hx);
  const std::string prefix = "{\"command\":\"pack ls\",\"package\":" + JsonString(work_.file("bld")) +
                             ",\"path\":\"\",\"files\":1,\"bytes\":3,\"deadBytes\":0,\"blockSize\":65536,"
                             "\"entries\":[{\"path\":\"ui\",\"type\":\"dir\"},{\"path\":\"ui/x.txt\",\"type\":\"file\","
                             "\"size\":3,\"md5\":\"" + std::string(hx) + "\",\"time\":";
  EXPECT_EQ(0u, r.out.find(prefix)) << r.out;
  EXPECT_EQ("}]}\n", r.out.substr(r.out.size() - 4)) << r.out;
}

// A name with control bytes cannot break a line or move the cursor of a human reader.
TEST_F(CliTest, ControlBytesInNamesAreEscapedInHumanOutput) {
  // A package entry by that name (no file system is asked to hold it).
  {
    const std::string base = work_.file("bld");
    PackageWriter w;
    ASSERT_TRUE(w.Create(base.c_str()).ok());
    ASSERT_TRUE(w.BeginDir("").ok());
    w.EndDir();
    ASSERT_TRUE(w.Close().ok());
    ASSERT_TRUE(w.OpenForUpdate(base.c_str()).ok());
    w.SetKeyString(kPackageKey);
    char tab[] = "tab";
    MemoryStream content(tab, 3);
    ASSERT_TRUE(w.AddFile("t\tb.txt", &content, 1).ok());
    ASSERT_TRUE(w.Close().ok());
  }
  ProcessResult r = Run({"pack", "ls", work_.file("bld")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("         3  t\\x09b.txt\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find('\t'));

  FileVerMap map;
  FileVerInfo v;
  v.SetName("line\nbreak.txt");
  uint8_t d[16] = {};
  v.SetDigest(d);
  v.size = 1;
  v.state = kVerStateSame;
  map.emplace("line\nbreak.txt", v);
  ASSERT_TRUE(WriteVerMap(work_.file("m.dat").c_str(), map).ok());
  r = Run({"manifest", "show", work_.file("m.dat")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("  line\\x0Abreak.txt\n")) << r.out;
  EXPECT_EQ(2u, Lines(r.out)) << r.out;
}

TEST_F(CliTest, ReleaseDryRunWritesNothing) {
  work_.Write("src/a.txt", "a");
  ProcessResult r = Release({work_.file("src"), work_.file("www"), "--dry-run"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Would publish 1 files")) << r.out;
  EXPECT_FALSE(fs::exists(work_.file("www")));
  // The digest it announces is the one the real release gets.
  const std::string announced = r.out.substr(r.out.find("NewVer.dat digest ") + 18, 32);
  ASSERT_EQ(0, Release({work_.file("src"), work_.file("www")}).status);
  EXPECT_EQ(announced + "\n", TempDir::ReadFile(Served("www", "Update.txt")));

  // Against a served release: what would change, nothing touched.
  work_.Write("src/a.txt", "a2");
  work_.Write("src/b.txt", "b");
  const std::string before = TempDir::ReadFile(Served("www", "NewVer.dat"));
  r = Release({work_.file("src"), work_.file("www"), "--dry-run", "-v", "--prune"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("new      b.txt\nchanged  a.txt\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("1 new, 1 changed, 0 removed, 0 unchanged")) << r.out;
  EXPECT_EQ(before, TempDir::ReadFile(Served("www", "NewVer.dat")));
  if (!LiveLayout()) return;
  size_t releases = 0;
  for (auto& e : fs::directory_iterator(work_.file("www/releases"))) releases += e.is_directory();
  EXPECT_EQ(1u, releases);
}

// Each release is a tree of its own; the unchanged files are the served release's files
// (hard links), the link "current" names the newest, --prune keeps it and the one before.
TEST_F(CliTest, LivePublishSharesUnchangedFilesAndPrunes) {
  if (!LiveLayout()) GTEST_SKIP() << "no symbolic links here: releases are published in place";
  work_.Write("src/same.bin", std::string(100000, 's'));
  work_.Write("src/edit.txt", "v1");
  std::vector<std::string> digests;
  for (int release = 1; release <= 3; ++release) {
    work_.Write("src/edit.txt", "v" + std::to_string(release));
    ProcessResult r = Release({work_.file("src"), work_.file("www"), "--single-file-min", "64k", "--prune"});
    ASSERT_EQ(0, r.status) << r.err;
    digests.push_back(TempDir::ReadFile(Served("www", "Update.txt")).substr(0, 32));
    EXPECT_EQ("releases/" + digests.back(), fs::read_symlink(work_.file("www/current")).generic_string());
    if (release > 1) {
      EXPECT_NE(std::string::npos, r.out.find("1 files written, 1 taken over from the served release")) << r.out;
      const std::string prev = work_.file("www/releases/" + digests[digests.size() - 2]);
      EXPECT_TRUE(fs::equivalent(prev + "/same.bin", Served("www", "same.bin")));
      EXPECT_FALSE(fs::equivalent(prev + "/edit.txt", Served("www", "edit.txt")));
      EXPECT_EQ("v" + std::to_string(release - 1), TempDir::ReadFile(prev + "/edit.txt"));
    }
  }
  // The first release went with the third publish.
  EXPECT_FALSE(fs::exists(work_.file("www/releases/" + digests[0])));
  EXPECT_FALSE(fs::exists(work_.file("www/releases/" + digests[0] + ".info")));
  EXPECT_TRUE(fs::exists(work_.file("www/releases/" + digests[1])));

  // Publishing an older tree again switches back without writing a file.
  work_.Write("src/edit.txt", "v2");
  ProcessResult r = Release({work_.file("src"), work_.file("www"), "--single-file-min", "64k"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("This release was published before")) << r.out;
  EXPECT_EQ("releases/" + digests[1], fs::read_symlink(work_.file("www/current")).generic_string());

  // A tree published in place is not switched to the live layout behind the server's
  // back, nor a live one written in place.
  ASSERT_EQ(0, Run({"release", work_.file("src"), work_.file("flat"), "--in-place"}).status);
  r = Run({"release", work_.file("src"), work_.file("flat")});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("--in-place")) << r.err;
  r = Run({"release", work_.file("src"), work_.file("www"), "--in-place", "--prune"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("published live")) << r.err;
  EXPECT_EQ("releases/" + digests[1], fs::read_symlink(work_.file("www/current")).generic_string());
  EXPECT_TRUE(fs::exists(work_.file("www/releases/" + digests[2])));
}

// Signing in the live layout: each release folder carries the signature of its own
// manifest, written before its Update.txt; the same release published again gets this
// publish's signatures (or loses one this publish does not make); --dry-run and --json
// tell what would be signed.
TEST_F(CliTest, LivePublishSignsEachReleaseInItsFolder) {
  if (!LiveLayout()) GTEST_SKIP() << "no symbolic links here: releases are published in place";
  if (!CanSign()) GTEST_SKIP() << "this tool does not sign (see KeygenAndSignedRelease)";
  const std::string oldKey = work_.file("old.pem"), newKey = work_.file("new.pem");
  ASSERT_EQ(0, Run({"keygen", oldKey, work_.file("old.pub")}).status);
  ASSERT_EQ(0, Run({"keygen", newKey, work_.file("new.pub")}).status);
  auto key = [&](const char* name) {
    std::vector<P256Point> k;
    EXPECT_TRUE(ParseTrustedKeys(work_.Read(name), &k).ok());
    return k.at(0);
  };
  // The signatures in `dir`'s NewVer.sig that verify its NewVer.dat with `trusted`.
  auto signedBy = [&](const std::string& dir, const P256Point& trusted) {
    std::vector<P256Signature> sigs;
    if (!ParseSignatureFile(TempDir::ReadFile(dir + "/NewVer.sig"), &sigs).ok()) return size_t{0};
    size_t n = 0;
    for (const P256Signature& sig : sigs) n += VerifySignedFile((dir + "/NewVer.dat").c_str(), {sig}, {trusted}).ok();
    return n;
  };
  work_.Write("src/a.txt", "v1");

  // A dry run loads the key and says what it would sign; nothing is written.
  ProcessResult r = Release({work_.file("src"), work_.file("www"), "--sign-key", oldKey, "--dry-run", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\"dryRun\":true,")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(",\"signatures\":1,\"removedStaleSignature\":false,")) << r.out;
  EXPECT_FALSE(fs::exists(work_.file("www")));
  r = Release({work_.file("src"), work_.file("www"), "--sign-key", work_.file("old.pub"), "--dry-run"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("is a public key")) << r.err;

  r = Release({work_.file("src"), work_.file("www"), "--sign-key", oldKey});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("NewVer.sig holds 1 signature\n")) << r.out;
  const std::string first = fs::canonical(work_.file("www/current")).string();
  EXPECT_EQ(1u, signedBy(first, key("old.pub")));

  // A second release: its own signature in its own folder; the first keeps its own.
  work_.Write("src/a.txt", "v2");
  r = Release({work_.file("src"), work_.file("www"), "--sign-key", oldKey, "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find(",\"signatures\":1,\"removedStaleSignature\":false,\"previousSigned\":true,"))
      << r.out;
  const std::string second = fs::canonical(work_.file("www/current")).string();
  ASSERT_NE(first, second);
  EXPECT_EQ(1u, signedBy(second, key("old.pub")));
  EXPECT_EQ(1u, signedBy(first, key("old.pub")));

  // The same tree again with the old and the new key (a key rotation): the served
  // folder's NewVer.sig now holds both.
  r = Release({work_.file("src"), work_.file("www"), "--sign-key", oldKey, "--sign-key", newKey});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("This release was published before")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("NewVer.sig holds 2 signatures\n")) << r.out;
  EXPECT_EQ(second, fs::canonical(work_.file("www/current")).string());
  EXPECT_EQ(1u, signedBy(second, key("old.pub")));
  EXPECT_EQ(1u, signedBy(second, key("new.pub")));
  for (const auto& e : fs::directory_iterator(work_.file("www/releases"))) {
    EXPECT_NE(0u, e.path().filename().string().rfind(".build-", 0)) << e.path();  // no build left behind
  }

  // Unsigned, the same tree: the dry run says the signature would go, the publish
  // removes it, both warn.
  r = Release({work_.file("src"), work_.file("www"), "--dry-run"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("warning: would remove the NewVer.sig")) << r.err;
  EXPECT_TRUE(fs::exists(second + "/NewVer.sig"));
  r = Release({work_.file("src"), work_.file("www")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("warning: removed the NewVer.sig")) << r.err;
  EXPECT_FALSE(fs::exists(second + "/NewVer.sig"));

  // A new unsigned release after a signed one has no NewVer.sig, and the publish warns.
  r = Release({work_.file("src"), work_.file("www"), "--sign-key", newKey});
  ASSERT_EQ(0, r.status) << r.err;
  work_.Write("src/a.txt", "v3");
  r = Release({work_.file("src"), work_.file("www")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("warning: the release served before is signed and this one is not")) << r.err;
  EXPECT_FALSE(fs::exists(Served("www", "NewVer.sig")));
  EXPECT_EQ(1u, signedBy(second, key("new.pub")));
}

TEST_F(CliTest, InPlacePruneRemovesWhatNoReleaseLists) {
  work_.Write("src/keep.txt", "k");
  work_.Write("src/old/gone.txt", "g");
  ASSERT_EQ(0, Run({"release", work_.file("src"), work_.file("www"), "--in-place"}).status);
  fs::remove_all(work_.file("src/old"));
  ProcessResult r = Run({"release", work_.file("src"), work_.file("www"), "--in-place", "--prune"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("pruned old/gone.txt\n")) << r.out;
  EXPECT_FALSE(fs::exists(work_.file("www/old")));
  EXPECT_EQ("k", work_.Read("www/keep.txt"));
  EXPECT_TRUE(fs::exists(work_.file("www/NewVer.dat")));
  EXPECT_TRUE(fs::exists(work_.file("www/Update.txt")));
}

TEST_F(CliTest, QuietAndVerbose) {
  work_.Write("src/a.txt", "a");
  ProcessResult r = Release({work_.file("src"), work_.file("www"), "-q"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  fs::copy(work_.file("src"), work_.file("game"), fs::copy_options::recursive);
  r = Run({"verify", work_.file("game"), Served("www", "NewVer.dat"), "-v"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("ok       a.txt\n")) << r.out;
  fs::remove(work_.file("game/a.txt"));
  r = Run({"verify", work_.file("game"), Served("www", "NewVer.dat"), "--quiet"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
}

}  // namespace
}  // namespace pw::tool
