// release -> update -> verify against a real nginx on loopback: the tool of this build
// in both download modes, and patchwell.exe under Wine against the same server when a
// Windows build is at hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "tests/support/content.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/windows_build.h"
#include "tools/patchwell/manifest_check.h"

namespace pw::tool {
namespace {

namespace fs = std::filesystem;
using pw::test::TempDir;
using test::BackgroundProcess;
using test::NginxServer;
using test::ProcessResult;
using test::RandomBytes;

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src_.file("tree"));
    fs::create_directories(state_.file("nginx"));
  }

  ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), PW_TOOL_EXE);
    // An update whose server cannot be reached is tried again: counted, not waited for.
    return test::RunProcess(args, scratch_.str(), {"PATCHWELL_RETRY_DELAYS_MS=0,0,0"});
  }

  // The game tree every test publishes: plain files, files of package directories (one
  // big enough to travel as a single-file package), a name with a space.
  void WriteTree() {
    src_.Write("tree/readme.txt", "version 1\n");
    src_.Write("tree/data/empty.txt", "");
    src_.Write("tree/cfg/client/VOZ_cfg.txt", "volume=3\n");
    src_.Write("tree/bld/ui/a b.txt", "button texts");
    src_.Write("tree/RESOURCE/tex/big.bin", RandomBytes(300000, 1));
    src_.Write("tree/RESOURCE/tex/small.bin", RandomBytes(1000, 2));
  }

  // Serves the published tree: its link "current" (the live layout), or the output
  // directory itself for a release published in place.
  void Serve(uint32_t rateLimit = 0, bool inPlace = false) {
    inPlace_ = inPlace;
    std::string error;
    ASSERT_TRUE(nginx_.Start(inPlace ? www_.str() : www_.file("current"), state_.file("nginx"), &error, rateLimit))
        << error;
  }
  std::string Served(const std::string& file) const { return www_.file((inPlace_ ? "" : "current/") + file); }

  // Key, digest and size of every entry of a manifest file.
  static std::map<std::string, std::string> Entries(const std::string& path) {
    FileVerMap map;
    std::string error;
    EXPECT_TRUE(ReadManifestStrict(path, &map, &error)) << error;
    std::map<std::string, std::string> out;
    for (const auto& [key, v] : map) {
      out[key] = std::string(reinterpret_cast<const char*>(v.md5), 16) + std::to_string(v.size);
    }
    return out;
  }

  void ExpectCurrent(const std::string& game) {
    ProcessResult v = Tool({"verify", game});
    EXPECT_EQ(0, v.status) << v.out << v.err;
    // The installation's manifest lists what the server's does.  (Not always byte for
    // byte: the client's Ver.dat keeps the directory records of local files the server
    // does not list, such as UpdateLog.txt.)
    auto server = Entries(Served("NewVer.dat"));
    EXPECT_EQ(server, Entries(game + "/Ver.dat"));
    // A fresh scan finds the same files, and the update log.
    ProcessResult s = Tool({"scan", game, "-o", scratch_.file("scanned.dat")});
    EXPECT_EQ(0, s.status) << s.err;
    auto scanned = Entries(scratch_.file("scanned.dat"));
    EXPECT_EQ(1u, scanned.erase("UpdateLog.txt"));
    EXPECT_EQ(server, scanned);
  }

  TempDir src_, www_, game_, state_, scratch_;
  NginxServer nginx_;
  bool inPlace_ = false;
};

TEST_F(RoundTripTest, ReleaseUpdateVerifyInBothModes) {
  WriteTree();
  ProcessResult r = Tool({"release", src_.file("tree"), www_.str(), "--single-file-min", "64k"});
  ASSERT_EQ(0, r.status) << r.err;
  Serve();
  for (const char* mode : {"socket", "url"}) {
    SCOPED_TRACE(mode);
    std::string game = game_.file(mode);
    fs::create_directories(game);
    r = Tool({"update", game, nginx_.BaseUrl(), "--mode", mode});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Up to date.")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find('\r'));  // not a terminal: plain lines
    EXPECT_TRUE(fs::exists(game + "/bld.idx"));      // package directories became packages
    EXPECT_FALSE(fs::exists(game + "/bld"));
    ExpectCurrent(game);

    r = Tool({"update", game, nginx_.BaseUrl(), "--mode", mode});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Already up to date.")) << r.out;
  }

  // A new release: one file changed, one added.  Only those travel.
  src_.Write("tree/readme.txt", "version 2\n");
  src_.Write("tree/bld/ui/new.txt", "new");
  r = Tool({"release", src_.file("tree"), www_.str(), "--single-file-min", "64k"});
  ASSERT_EQ(0, r.status) << r.err;
  std::string before = nginx_.AccessLog();
  r = Tool({"update", game_.file("socket"), nginx_.BaseUrl()});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::string log = nginx_.AccessLog().substr(before.size());
  EXPECT_EQ(1u, Count(log, "GET /readme.txt ")) << log;
  EXPECT_EQ(1u, Count(log, "GET /bld/ui/new.txt ")) << log;
  EXPECT_EQ(0u, Count(log, "big.bin")) << log;
  ExpectCurrent(game_.file("socket"));
}

TEST_F(RoundTripTest, JsonAndTerminalOutput) {
  WriteTree();
  ASSERT_EQ(0, Tool({"release", src_.file("tree"), www_.str()}).status);
  Serve();
  fs::create_directories(game_.file("j"));
  ProcessResult r = Tool({"update", game_.file("j"), nginx_.BaseUrl(), "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  size_t lines = 0;
  std::string last;
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    last = r.out.substr(start, nl - start);
    ASSERT_EQ('{', last.front()) << last;
    ASSERT_EQ('}', last.back()) << last;
    ++lines;
  }
  EXPECT_GT(lines, 8u);
  EXPECT_EQ(0u, r.out.find("{\"code\":101,"));
  EXPECT_EQ("{\"code\":207,\"event\":\"up_to_date\",\"answer\":0}", last);

  // On a terminal: bars drawn in place.
  fs::create_directories(game_.file("t"));
  r = test::RunInTerminal({PW_TOOL_EXE, "update", game_.file("t"), nginx_.BaseUrl()}, 100);
  if (r.status == -1) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\r")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("ETA")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" [")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Up to date.")) << r.out;
}

TEST_F(RoundTripTest, InterruptStopsCleanlyAndTheNextRunResumes) {
  src_.Write("tree/a.txt", "first");
  src_.Write("tree/slow1.bin", RandomBytes(1 << 20, 3));
  src_.Write("tree/slow2.bin", RandomBytes(1 << 20, 4));
  ASSERT_EQ(0, Tool({"release", src_.file("tree"), www_.str()}).status);
  Serve(256 * 1024);  // 2 MiB at 256 KiB/s: 8 seconds to interrupt in
  std::string game = game_.file("g");
  fs::create_directories(game);
  BackgroundProcess run;
  std::string logFile = scratch_.file("update.log");
  ASSERT_TRUE(run.Start({PW_TOOL_EXE, "update", game, nginx_.BaseUrl()}, logFile));
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    started = TempDir::ReadFile(logFile).find("Downloading slow1.bin") != std::string::npos;
  }
  ASSERT_TRUE(started) << TempDir::ReadFile(logFile);
  ASSERT_TRUE(run.Interrupt());
  EXPECT_EQ(130, run.Wait());
  std::string log = TempDir::ReadFile(logFile);
  EXPECT_NE(std::string::npos, log.find("Interrupted")) << log;
  EXPECT_NE(std::string::npos, log.find("Run the same command again to resume")) << log;
  EXPECT_FALSE(fs::exists(game + "/Update.tmp"));
  // a.txt came before the big files and stays recorded; the rest is fetched on resume.
  ProcessResult v = Tool({"verify", game});
  EXPECT_EQ(1, v.status);
  EXPECT_NE(std::string::npos, v.out.find("missing  slow1.bin")) << v.out;

  nginx_.Stop();
  Serve();
  std::string before = nginx_.AccessLog();
  ProcessResult r = Tool({"update", game, nginx_.BaseUrl()});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::string resumed = nginx_.AccessLog().substr(before.size());
  EXPECT_EQ(0u, Count(resumed, "GET /a.txt ")) << "a.txt was verified before the interrupt";
  EXPECT_EQ(1u, Count(resumed, "GET /slow1.bin ")) << resumed;
  ExpectCurrent(game);
}

// A client in the middle of its run while the next release is published.  The switch is
// one rename: every request is answered, from one release or the other.  The files the
// client fetches after the switch come from the new release; one that changed fails the
// MD5 of the manifest the client holds and is not recorded, and the next run converges.
TEST_F(RoundTripTest, ClientMidRunDuringAPublishConverges) {
  src_.Write("tree/a_slow.bin", RandomBytes(1 << 20, 5));
  src_.Write("tree/b_same.txt", "unchanged");
  src_.Write("tree/z_edit.txt", "release 1");
  ASSERT_EQ(0, Tool({"release", src_.file("tree"), www_.str()}).status);
  const std::string first = TempDir::ReadFile(Served("NewVer.dat"));
  Serve(256 * 1024);  // 1 MiB at 256 KiB/s: the client is busy for 4 seconds
  const std::string game = game_.file("g");
  BackgroundProcess run;
  const std::string logFile = scratch_.file("update.log");
  ASSERT_TRUE(run.Start({PW_TOOL_EXE, "update", game, nginx_.BaseUrl()}, logFile));
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    started = TempDir::ReadFile(logFile).find("Downloading a_slow.bin") != std::string::npos;
  }
  ASSERT_TRUE(started) << TempDir::ReadFile(logFile);

  src_.Write("tree/z_edit.txt", "release 2");
  ProcessResult publish = Tool({"release", src_.file("tree"), www_.str()});
  ASSERT_EQ(0, publish.status) << publish.err;
  EXPECT_NE(std::string::npos, publish.out.find("1 files written, 2 taken over from the served release")) << publish.out;
  EXPECT_TRUE(run.Running()) << "the client finished before the publish; nothing was tested";

  EXPECT_EQ(1, run.Wait());
  const std::string log = TempDir::ReadFile(logFile);
  EXPECT_NE(std::string::npos, log.find("error: File : z_edit.txt ,Dest MD5 : ")) << log;
  EXPECT_NE(std::string::npos, log.find("(detail 202)")) << log;
  // What the client recorded is what the first release lists, and nothing of the second.
  EXPECT_EQ(first, TempDir::ReadFile(game + "/NewVer.dat"));
  auto recorded = Entries(game + "/Ver.dat");
  auto announced = Entries(game + "/NewVer.dat");
  EXPECT_EQ(1u, recorded.count("a_slow.bin"));
  EXPECT_EQ(1u, recorded.count("b_same.txt"));
  EXPECT_EQ(0u, recorded.count("z_edit.txt"));
  for (const auto& [key, entry] : recorded) EXPECT_EQ(announced[key], entry) << key;
  // No request went unanswered while the link was switched.
  const std::string access = nginx_.AccessLog();
  EXPECT_EQ(0u, Count(access, "\" 404 ")) << access;

  // The next run sees the new release and fetches what it lacks.
  const std::string before = nginx_.AccessLog();
  ProcessResult r = Tool({"update", game, nginx_.BaseUrl()});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const std::string second = nginx_.AccessLog().substr(before.size());
  EXPECT_EQ(1u, Count(second, "GET /z_edit.txt ")) << second;
  EXPECT_EQ(0u, Count(second, "GET /a_slow.bin ")) << second;
  EXPECT_EQ("release 2", TempDir::ReadFile(game + "/z_edit.txt"));
  ExpectCurrent(game);
}

// verify --repair: files damaged or removed after an update are recorded in Ver.dat, so
// an update alone never fetches them again; repair drops them from Ver.dat and updates,
// fetching those files only.
TEST_F(RoundTripTest, RepairFetchesWhatWasDamagedAndNothingElse) {
  WriteTree();
  ASSERT_EQ(0, Tool({"release", src_.file("tree"), www_.str(), "--single-file-min", "64k"}).status);
  Serve();
  const std::string game = game_.file("g");
  ASSERT_EQ(0, Tool({"update", game, nginx_.BaseUrl()}).status);
  // The damage: a plain file changed, one removed, a packaged file replaced.
  game_.Write("g/readme.txt", "tampered\n");
  fs::remove(game + "/cfg/client/VOZ_cfg.txt");
  ASSERT_EQ(0, Tool({"pack", "add", game + "/RESOURCE", scratch_.Write("small.bin", "not the release's"), "--to", "tex"})
                   .status);
  ProcessResult r = Tool({"update", game, nginx_.BaseUrl()});
  EXPECT_EQ(0, r.status) << r.out << r.err;  // the client believes all is well...
  EXPECT_EQ(1, Tool({"verify", game}).status);  // ...but it is not

  const std::string before = nginx_.AccessLog();
  r = Tool({"verify", "--repair", game, nginx_.BaseUrl()});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("changed  readme.txt\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("missing  cfg/client/VOZ_cfg.txt\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("changed  RESOURCE/tex/small.bin\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Dropped 3 entries from Ver.dat")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Up to date.")) << r.out;
  const std::string log = nginx_.AccessLog().substr(before.size());
  EXPECT_EQ(1u, Count(log, "GET /readme.txt ")) << log;
  EXPECT_EQ(1u, Count(log, "GET /cfg/client/VOZ_cfg.txt ")) << log;
  EXPECT_EQ(1u, Count(log, "GET /RESOURCE/tex/small.bin ")) << log;
  EXPECT_EQ(0u, Count(log, "big.bin")) << log;
  ExpectCurrent(game);

  // Nothing damaged: nothing dropped, the update finds the installation current.
  r = Tool({"verify", "--repair", game, nginx_.BaseUrl(), "-q"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.out);
  // A damaged Ver.dat cannot be compared with: nothing is changed, status 3.
  game_.Write("g/Ver.dat", "FileVer 2004 Quill\x01");
  r = Tool({"verify", "--repair", game, nginx_.BaseUrl()});
  EXPECT_EQ(3, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("damaged")) << r.err;
  // Without a Ver.dat the update rebuilds it by scanning.
  fs::remove(game + "/Ver.dat");
  r = Tool({"verify", "--repair", game, nginx_.BaseUrl()});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("No Ver.dat in ")) << r.out;
  // (The rebuilt Ver.dat also lists the update log, which the server does not: compare
  // the files, not the manifests.)
  r = Tool({"verify", game});
  EXPECT_EQ(0, r.status) << r.out << r.err;
}

TEST_F(RoundTripTest, ServerProblemsFailWithAClearError) {
  src_.Write("tree/a.txt", "a");
  src_.Write("tree/b.txt", "b");
  ASSERT_EQ(0, Tool({"release", src_.file("tree"), www_.str()}).status);
  Serve();
  uint16_t port = nginx_.port();
  fs::remove(Served("b.txt"));
  fs::create_directories(game_.file("g"));
  ProcessResult r = Tool({"update", game_.file("g"), nginx_.BaseUrl()});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("(detail 102)")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("b.txt")) << r.err;

  nginx_.Stop();  // nothing listens there now
  for (const char* mode : {"socket", "url"}) {
    SCOPED_TRACE(mode);
    r = Tool({"update", game_.file("g"), "http://127.0.0.1:" + std::to_string(port) + "/", "--mode", mode});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(0u, r.err.find("error: ")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find('\r'));
  }
}

// keygen -> release --sign-key -> update --trust-key: the right key installs, another
// key or a release without its signature installs nothing.
TEST_F(RoundTripTest, SignedReleaseInstallsOnlyWithTheRightKey) {
  WriteTree();
  for (const char* name : {"release", "other"}) {
    ProcessResult k = Tool({"keygen", state_.file(std::string(name) + ".pem"), state_.file(std::string(name) + ".pub")});
    ASSERT_EQ(0, k.status) << k.err;
  }
  ASSERT_EQ(0, Tool({"release", src_.file("tree"), www_.str(), "--sign-key", state_.file("release.pem")}).status);
  Serve();
  const std::string game = game_.file("g");
  fs::create_directories(game);

  ProcessResult r = Tool({"update", game, nginx_.BaseUrl(), "--trust-key", state_.file("other.pub")});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("error: Release not trusted : NewVer.dat is not signed by a trusted key. "
                                          "(detail 204)"))
      << r.err;
  EXPECT_FALSE(fs::exists(game + "/readme.txt"));

  // Trusting the other key and the right one (a launcher between two keys).
  r = Tool({"update", game, nginx_.BaseUrl(), "--trust-key", state_.file("other.pub"), "--trust-key",
            state_.file("release.pub")});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Installing only releases signed by one of 2 trusted keys")) << r.out;
  ExpectCurrent(game);

  // The same release published again, signed by the other key alone (the publisher
  // moved to it): the served folder's signature is replaced, and a launcher trusting
  // only the first key refuses even its current installation's manifest.
  ASSERT_EQ(0, Tool({"release", src_.file("tree"), www_.str(), "--sign-key", state_.file("other.pem")}).status);
  r = Tool({"update", game, nginx_.BaseUrl(), "--trust-key", state_.file("release.pub")});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Release not trusted : NewVer.dat is not signed by a trusted key.")) << r.err;
  r = Tool({"update", game, nginx_.BaseUrl(), "--trust-key", state_.file("other.pub")});
  EXPECT_EQ(0, r.status) << r.out << r.err;

  // A repair honours the keys as an update does: with a key that signs nothing here
  // the damaged file stays as it is; with the right one it is fetched again.
  game_.Write("g/readme.txt", "not the release's");
  r = Tool({"verify", "--repair", game, nginx_.BaseUrl(), "--trust-key", state_.file("release.pub")});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Release not trusted : NewVer.dat is not signed by a trusted key.")) << r.err;
  EXPECT_EQ("not the release's", TempDir::ReadFile(game + "/readme.txt"));
  r = Tool({"verify", "--repair", game, nginx_.BaseUrl(), "--trust-key", state_.file("other.pub")});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  ExpectCurrent(game);

  fs::remove(Served("NewVer.sig"));
  r = Tool({"update", game, nginx_.BaseUrl(), "--trust-key", state_.file("release.pub")});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Release not trusted : NewVer.sig could not be downloaded. (detail 204)"))
      << r.err;
}

// patchwell.exe of the Windows build, run under Wine.
class WindowsRoundTripTest : public RoundTripTest {
 protected:
  void SetUp() override {
    RoundTripTest::SetUp();
    PW_NEED_WINDOWS_PROGRAM(Program());
  }
  static std::string Program() { return test::WindowsProgram("patchwell.exe"); }
  static std::string WinPath(const std::string& p) {
    std::string w = "Z:" + p;
    for (char& c : w) c = c == '/' ? '\\' : c;
    return w;
  }
  ProcessResult Wine(std::vector<std::string> args) {
    args.insert(args.begin(), Program());
    args.insert(args.begin(), "wine");
    const char* prefix = std::getenv("WINEPREFIX");
    return test::RunProcess(args, scratch_.str(),
                               {"WINEDEBUG=-all", std::string("WINEPREFIX=") + (prefix ? prefix : "/root/.wine-patchwell"),
                                "PATCHWELL_RETRY_DELAYS_MS=0,0,0"});
  }
};

TEST_F(WindowsRoundTripTest, ReleaseUpdateVerifyWithTheWindowsTool) {
  WriteTree();
  // Wine makes no symbolic links, which the live layout switches releases with: the
  // Windows tool says so before it writes anything, and publishes in place.
  ProcessResult r = Wine({"release", WinPath(src_.file("tree")), WinPath(www_.file("live"))});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("--in-place")) << r.err;
  EXPECT_FALSE(fs::exists(www_.file("live")));
  r = Wine({"release", WinPath(src_.file("tree")), WinPath(www_.str()), "--single-file-min", "64k", "--in-place"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  // Both builds publish the same bytes.
  ASSERT_EQ(0, Tool({"release", src_.file("tree"), scratch_.file("linux-www"), "--single-file-min", "64k"}).status);
  Serve(0, true);
  for (const char* f : {"NewVer.dat", "Update.txt", "RESOURCE/tex/big.bin", "bld/ui/a b.txt"}) {
    EXPECT_EQ(TempDir::ReadFile(scratch_.file(std::string("linux-www/current/") + f)), TempDir::ReadFile(Served(f))) << f;
  }
  for (const char* mode : {"socket", "url"}) {
    SCOPED_TRACE(mode);
    std::string game = game_.file(mode);
    fs::create_directories(game);
    r = Wine({"update", WinPath(game), nginx_.BaseUrl(), "--mode", mode});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Up to date.")) << r.out;
    // What Patchwell.dll installed reads back with the Linux build, and the Windows
    // tool agrees.
    ExpectCurrent(game);
    r = Wine({"verify", WinPath(game)});
    EXPECT_EQ(0, r.status) << r.out << r.err;
  }
}

// A release signed on Linux, checked by Patchwell.dll through bcrypt.dll: the Windows
// tool takes --trust-key; it makes no keys and signs nothing.
TEST_F(WindowsRoundTripTest, TrustKeyWithTheWindowsTool) {
  WriteTree();
  for (const char* name : {"release", "other"}) {
    ASSERT_EQ(0, Tool({"keygen", state_.file(std::string(name) + ".pem"), state_.file(std::string(name) + ".pub")}).status);
  }
  ASSERT_EQ(0, Tool({"release", src_.file("tree"), www_.str(), "--sign-key", state_.file("release.pem")}).status);
  Serve();
  const std::string game = game_.file("g");
  fs::create_directories(game);
  ProcessResult r = Wine({"update", WinPath(game), nginx_.BaseUrl(), "--trust-key", WinPath(state_.file("other.pub"))});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Release not trusted : NewVer.dat is not signed by a trusted key.")) << r.err;
  EXPECT_FALSE(fs::exists(game + "/readme.txt"));
  r = Wine({"update", WinPath(game), nginx_.BaseUrl(), "--trust-key", WinPath(state_.file("release.pub"))});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ExpectCurrent(game);

  r = Wine({"keygen", WinPath(state_.file("w.pem")), WinPath(state_.file("w.pub"))});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("does not make keys")) << r.err;
}

}  // namespace
}  // namespace pw::tool
