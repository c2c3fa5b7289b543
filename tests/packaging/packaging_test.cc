// What a launcher author gets: the example launcher of each build updating a game from
// a local nginx, and an installed tree (`cmake --install`) that a CMake project and a
// pkg-config build link against, natively and for the DLL (a cross build run under
// Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "patchwell/patchwell.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/windows_build.h"
#include "tools/patchwell/release.h"
#include "tools/patchwell/signing.h"

namespace pw {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::TempDir;

std::string Unix(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

std::string WinPath(const std::string& p) {
  std::string w = "Z:" + p;
  std::replace(w.begin(), w.end(), '/', '\\');
  return w;
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The Windows build tree (the parent of its bin/), or "" when none is configured.
std::string WindowsBuildDir() {
  const std::string dll = test::WindowsProgram("Patchwell.dll");
  return dll.empty() ? "" : fs::path(dll).parent_path().parent_path().string();
}

class PackagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.file("nginx"));
    fs::create_directories(tmp_.file("www"));
    fs::create_directories(tmp_.file("scratch"));
  }

  // Publishes `files` (key -> content), signed with the private keys `signKeys`, and
  // serves them.
  void Serve(const std::vector<std::pair<std::string, std::string>>& files,
             const std::vector<std::string>& signKeys = {}) {
    for (const auto& [key, content] : files) tmp_.Write("src/" + key, content);
    std::string error;
    tool::ReleaseOptions options;
    options.singleFileMin = 4096;
    options.signKeyFiles = signKeys;
    ASSERT_TRUE(tool::BuildRelease(tmp_.file("src"), tmp_.file("www"), options, &error)) << error;
    ASSERT_TRUE(nginx_.Start(tmp_.file("www"), tmp_.file("nginx"), &error)) << error;
  }
  void ServeSmallGame(const std::vector<std::string>& signKeys = {}) {
    Serve({{"readme.txt", "hello\n"},
           {"data/level.bin", std::string(20000, 'L')},
           {"bld/ui/a.txt", "inside a package"}},
          signKeys);
  }

  ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> e = env;
    e.push_back("WINEDEBUG=-all");
    ProcessResult r = test::RunProcess(argv, tmp_.file("scratch"), e);
    r.out = Unix(r.out);
    r.err = Unix(r.err);
    return r;
  }
  ProcessResult Wine(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "wine");
    return Run(argv);
  }

  // `cmake --install` of a build tree into `prefix`.
  void Install(const std::string& buildDir, const std::string& prefix) {
    ProcessResult r = Run({PW_CMAKE, "--install", buildDir, "--prefix", prefix});
    ASSERT_EQ(0, r.status) << r.out << r.err;
  }

  // Configures and builds the consumer project against an installed tree.
  void BuildConsumer(const std::string& binaryDir, const std::vector<std::string>& extra) {
    std::vector<std::string> configure = {PW_CMAKE, "-S", std::string(PW_SOURCE_DIR) + "/tests/packaging/consumer",
                                          "-B", binaryDir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                                          "-DPW_EXAMPLE_LAUNCHER=" + std::string(PW_SOURCE_DIR) + "/examples/launcher.c"};
    configure.insert(configure.end(), extra.begin(), extra.end());
    ProcessResult r = Run(configure);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = Run({PW_CMAKE, "--build", binaryDir});
    ASSERT_EQ(0, r.status) << r.out << r.err;
  }

  // The flags pkg-config gives for patchwell from an installed tree.
  std::vector<std::string> PkgConfig(const std::string& prefix) {
    ProcessResult r = Run({"pkg-config", "--cflags", "--libs", "patchwell"},
                          {"PKG_CONFIG_LIBDIR=" + prefix + "/lib/pkgconfig", "PKG_CONFIG_PATH="});
    EXPECT_EQ(0, r.status) << r.err;
    return Words(r.out);
  }

  // A launcher's run that brought a fresh game directory up to date.
  void ExpectInstalled(const std::string& game) {
    EXPECT_EQ("hello\n", TempDir::ReadFile(game + "/readme.txt"));
    EXPECT_EQ(std::string(20000, 'L'), TempDir::ReadFile(game + "/data/level.bin"));
    EXPECT_TRUE(fs::exists(game + "/bld.idx"));
    EXPECT_EQ(TempDir::ReadFile(tmp_.file("www/NewVer.dat")), TempDir::ReadFile(game + "/Ver.dat"));
  }

  TempDir tmp_;
  test::NginxServer nginx_;
};

// The example launcher's output for a fresh install, a current installation and a
// failure.  `run` runs the launcher with its arguments; `gameText` names the game
// directory to it.
template <typename RunFn, typename CheckFn>
void ExerciseLauncher(RunFn run, CheckFn expectInstalled, const std::string& gameText, const std::string& url,
                      const std::string& www) {
  ProcessResult r = run({gameText, url});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(0u, r.out.find("Patchwell " PATCHWELL_VERSION_STRING "\nUpdating ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("No local manifest: checking the installed files\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Downloading 20022 bytes\n")) << r.out;  // 6 + 20000 + 16
  EXPECT_NE(std::string::npos, r.out.find("  fetching level.bin (")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("All files in place (3 fetched)\n")) << r.out;
  EXPECT_EQ(r.out.size() - 11, r.out.rfind("Up to date\n")) << r.out;
  EXPECT_EQ("", r.err);

  r = run({gameText, url});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("fetching level.bin")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Up to date\n")) << r.out;
  expectInstalled();

  // The server lost its manifest: a fresh installation cannot be updated, and the
  // launcher says so.
  fs::remove(www + "/NewVer.dat");
  r = run({gameText + "-other", url});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("message 102: Can't find file")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Update failed or stopped")) << r.out;
}

TEST_F(PackagingTest, ExampleLauncherUpdatesAGame) {
  ServeSmallGame();
  const std::string game = tmp_.file("game");
  fs::create_directories(game);
  fs::create_directories(game + "-other");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), PW_LAUNCHER);
    args.push_back("--library");
    args.push_back(PW_LIBRARY);
    return Run(args);
  };
  ExerciseLauncher(run, [&] { ExpectInstalled(game); }, game, nginx_.BaseUrl(), tmp_.file("www"));

  // Bad command lines and a library that is not there.
  EXPECT_EQ(2, Run({PW_LAUNCHER}).status);
  ProcessResult r = Run({PW_LAUNCHER, game, nginx_.BaseUrl(), "--library", tmp_.file("none.so")});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("launcher: ")) << r.err;
}

TEST_F(PackagingTest, ExampleLauncherOfTheWindowsBuildUpdatesAGame) {
  const std::string launcher = test::WindowsProgram("launcher.exe");
  PW_NEED_WINDOWS_PROGRAM(launcher);
  ServeSmallGame();
  const std::string game = tmp_.file("game");
  fs::create_directories(game);
  fs::create_directories(game + "-other");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), launcher);
    return Wine(args);
  };
  ExerciseLauncher(run, [&] { ExpectInstalled(game); }, WinPath(game), nginx_.BaseUrl(), tmp_.file("www"));
}

// The example launcher hands the library its trusted keys (code 102): the right key
// installs the signed release, another key installs nothing and the launcher tells why.
TEST_F(PackagingTest, ExampleLauncherInstallsOnlySignedReleasesWithTrustedKeys) {
  ASSERT_TRUE(tool::CanSign());
  std::string error;
  for (const char* name : {"release", "other"}) {
    ASSERT_TRUE(tool::GenerateKeyFiles(tmp_.file(std::string(name) + ".pem"), tmp_.file(std::string(name) + ".pub"),
                                       &error))
        << error;
  }
  ASSERT_NO_FATAL_FAILURE(ServeSmallGame({tmp_.file("release.pem")}));
  const std::string game = tmp_.file("game");
  fs::create_directories(game);
  auto run = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> args = {PW_LAUNCHER, game, nginx_.BaseUrl(), "--library", PW_LIBRARY};
    for (const std::string& k : keys) args.insert(args.end(), {"--trust-key", tmp_.file(k)});
    return Run(args);
  };

  ProcessResult r = run({"other.pub"});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Installing only releases signed by a trusted key\n")) << r.out;
  EXPECT_NE(std::string::npos,
            r.err.find("message 204: Release not trusted : NewVer.dat is not signed by a trusted key.\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(game + "/readme.txt"));

  r = run({"other.pub", "release.pub"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.err);
  ExpectInstalled(game);

  // A key file that is not there is the launcher's own error, before the library runs.
  r = run({"none.pub"});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("launcher: cannot read the key file")) << r.err;
}

// A one-byte download list is announced as such: code 201 carries half the total
// rounded up, so the host never reads "nothing to download" while a file follows.
TEST_F(PackagingTest, OneByteTotalIsNotAnnouncedAsNothing) {
  Serve({{"one.txt", "1"}});
  const std::string game = tmp_.file("game");
  fs::create_directories(game);
  ProcessResult r = Run({PW_LAUNCHER, game, nginx_.BaseUrl(), "--library", PW_LIBRARY});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Downloading 2 bytes\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("All files in place (1 fetched)")) << r.out;
  EXPECT_EQ("1", TempDir::ReadFile(game + "/one.txt"));
}

TEST_F(PackagingTest, InstalledTreeServesCMakeAndPkgConfigConsumers) {
  ServeSmallGame();
  const std::string prefix = tmp_.file("prefix");
  ASSERT_NO_FATAL_FAILURE(Install(PW_BUILD_DIR, prefix));
  for (const char* f : {"include/patchwell/patchwell.h", "lib/libpatchwell.so", "lib/libpatchwell.so.0",
                        "lib/libpatchwell.so." PATCHWELL_VERSION_STRING, "bin/patchwell",
                        "lib/cmake/Patchwell/PatchwellConfig.cmake", "lib/cmake/Patchwell/PatchwellConfigVersion.cmake",
                        "lib/cmake/Patchwell/PatchwellTargets.cmake", "lib/pkgconfig/patchwell.pc"}) {
    EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;
  }
  EXPECT_EQ(TempDir::ReadFile(std::string(PW_SOURCE_DIR) + "/include/patchwell/patchwell.h"),
            TempDir::ReadFile(prefix + "/include/patchwell/patchwell.h"));
  EXPECT_TRUE(fs::is_symlink(prefix + "/lib/libpatchwell.so.0"));

  // The installed tool finds the installed library (../lib) and tells the version.
  ProcessResult r = Run({prefix + "/bin/patchwell", "--version"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("patchwell " PATCHWELL_VERSION_STRING "\n", r.out);
  fs::create_directories(tmp_.file("tool-game"));
  r = Run({prefix + "/bin/patchwell", "update", tmp_.file("tool-game"), nginx_.BaseUrl()},
          {"PATCHWELL_LIBRARY="});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  ExpectInstalled(tmp_.file("tool-game"));

  // find_package(Patchwell): one program linked with the library, the example launcher
  // from the header alone.
  const std::string cb = tmp_.file("consumer");
  ASSERT_NO_FATAL_FAILURE(BuildConsumer(cb, {"-DCMAKE_PREFIX_PATH=" + prefix}));
  for (const char* name : {"linked", "launched"}) fs::create_directories(tmp_.file(std::string("game-") + name));
  r = Run({cb + "/linked_consumer", tmp_.file("game-linked"), nginx_.BaseUrl()});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(0u, r.out.find("header " PATCHWELL_VERSION_STRING "\n101\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\n207\nup to date\n")) << r.out;
  ExpectInstalled(tmp_.file("game-linked"));
  r = Run({cb + "/launcher", tmp_.file("game-launched"), nginx_.BaseUrl(), "--library",
           prefix + "/lib/libpatchwell.so.0"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  ExpectInstalled(tmp_.file("game-launched"));

  // pkg-config: the flags it gives build the same program.
  std::vector<std::string> flags = PkgConfig(prefix);
  EXPECT_NE(flags.end(), std::find(flags.begin(), flags.end(), "-lpatchwell"));
  std::vector<std::string> cc = {"cc", std::string(PW_SOURCE_DIR) + "/tests/packaging/consumer/linked_consumer.c",
                                 "-o", tmp_.file("pc_consumer")};
  cc.insert(cc.end(), flags.begin(), flags.end());
  r = Run(cc);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  fs::create_directories(tmp_.file("game-pc"));
  r = Run({tmp_.file("pc_consumer"), tmp_.file("game-pc"), nginx_.BaseUrl()}, {"LD_LIBRARY_PATH=" + prefix + "/lib"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  ExpectInstalled(tmp_.file("game-pc"));
}

TEST_F(PackagingTest, InstalledWindowsTreeServesCrossBuiltConsumers) {
  PW_NEED_WINDOWS_PROGRAM(test::WindowsProgram("Patchwell.dll"));
  ServeSmallGame();
  const std::string prefix = tmp_.file("wprefix");
  ASSERT_NO_FATAL_FAILURE(Install(WindowsBuildDir(), prefix));
  for (const char* f : {"include/patchwell/patchwell.h", "bin/Patchwell.dll", "lib/Patchwell.dll.a", "bin/patchwell.exe",
                        "lib/cmake/Patchwell/PatchwellConfig.cmake", "lib/cmake/Patchwell/PatchwellTargets.cmake",
                        "lib/pkgconfig/patchwell.pc"}) {
    EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;
  }
  ProcessResult r = Wine({prefix + "/bin/patchwell.exe", "--version"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("patchwell " PATCHWELL_VERSION_STRING "\n", r.out);

  // find_package through Patchwell_DIR: the cross toolchain searches its own root only.
  const std::string cb = tmp_.file("wconsumer");
  ASSERT_NO_FATAL_FAILURE(BuildConsumer(cb, {"-DCMAKE_TOOLCHAIN_FILE=" + std::string(PW_SOURCE_DIR) + "/cmake/mingw-i686.cmake",
                                             "-DPatchwell_DIR=" + prefix + "/lib/cmake/Patchwell"}));
  // A launcher ships the DLL beside its program.
  fs::copy_file(prefix + "/bin/Patchwell.dll", cb + "/Patchwell.dll");
  for (const char* name : {"linked", "launched", "pc"}) fs::create_directories(tmp_.file(std::string("game-") + name));
  r = Wine({cb + "/linked_consumer.exe", WinPath(tmp_.file("game-linked")), nginx_.BaseUrl()});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  // The DLL's version resource carries the header's version.
  EXPECT_EQ(0u, r.out.find("header " PATCHWELL_VERSION_STRING "\ndll " PATCHWELL_VERSION_STRING ".0\n101\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\n207\nup to date\n")) << r.out;
  ExpectInstalled(tmp_.file("game-linked"));
  r = Wine({cb + "/launcher.exe", WinPath(tmp_.file("game-launched")), nginx_.BaseUrl()});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  ExpectInstalled(tmp_.file("game-launched"));

  // pkg-config with the cross compiler.
  std::vector<std::string> flags = PkgConfig(prefix);
  EXPECT_NE(flags.end(), std::find(flags.begin(), flags.end(), "-lPatchwell"));
  const std::string exe = tmp_.file("pc/pc_consumer.exe");
  fs::create_directories(tmp_.file("pc"));
  std::vector<std::string> cc = {"i686-w64-mingw32-gcc",
                                 std::string(PW_SOURCE_DIR) + "/tests/packaging/consumer/linked_consumer.c", "-o", exe};
  cc.insert(cc.end(), flags.begin(), flags.end());
  cc.push_back("-lversion");
  cc.push_back("-static-libgcc");
  r = Run(cc);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  fs::copy_file(prefix + "/bin/Patchwell.dll", tmp_.file("pc/Patchwell.dll"));
  r = Wine({exe, WinPath(tmp_.file("game-pc")), nginx_.BaseUrl()});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  ExpectInstalled(tmp_.file("game-pc"));
}

}  // namespace
}  // namespace pw
