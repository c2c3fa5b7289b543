// The installation builder against the library's own view of an installation: a scan of
// the game directory (packages read with the built-in key, as the client rebuilds a lost
// "Ver.dat") finds exactly the files given, with their contents, and writes the manifest
// the builder wrote.
#include "tests/support/installation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "manifest/file_ver_mgr.h"
#include "support/md5.h"
#include "tests/support/content.h"
#include "tests/support/temp_dir.h"
#include "update/package_dirs.h"

namespace pw::test {
namespace {

namespace fs = std::filesystem;

TEST(InstallationTest, TheScanOfAnInstallationFindsItsFilesAndItsManifest) {
  TempDir dir;
  const std::map<std::string, std::string> files = {
      {"bld/ui/a.tga", TextContent(3000)},
      {"bld/ui/b.tga", CompressibleBinary(70000)},  // more than one block
      {"bld/fx/deep/c.dds", RandomBytes(500)},
      {"bld/top.txt", "at the top of the package"},
      {"RESOURCE/tex/big.bin", RandomBytes(200000, 4)},
      {"data/plain.bin", RandomBytes(1000, 5)},
      {"readme.txt", "a plain file at the top"},
      {"empty.txt", ""},
  };
  const std::string game = dir.file("game");
  std::string error;
  ASSERT_TRUE(BuildInstallation(game, files, &error)) << error;

  // Files of package directories live in their packages only; directories without
  // files get no package.
  EXPECT_TRUE(fs::exists(game + "/bld.idx"));
  EXPECT_TRUE(fs::exists(game + "/RESOURCE.idx"));
  EXPECT_FALSE(fs::exists(game + "/bld"));
  EXPECT_FALSE(fs::exists(game + "/cj.idx"));
  EXPECT_TRUE(fs::exists(game + "/data/plain.bin"));

  FileVerMgr mgr;
  mgr.ScanDir(game.c_str(), kPackageKey);
  std::map<std::string, std::pair<uint32_t, std::string>> scanned, expected;
  for (const auto& [key, info] : mgr.m_mapLocal) {
    if (key != "Ver.dat") scanned[key] = {info.size, std::string(reinterpret_cast<const char*>(info.md5), 16)};
  }
  for (const auto& [key, content] : files) {
    uint8_t md5[16];
    Md5Buffer(content.data(), static_cast<int32_t>(content.size()), md5);
    expected[key] = {static_cast<uint32_t>(content.size()), std::string(reinterpret_cast<const char*>(md5), 16)};
  }
  EXPECT_EQ(scanned, expected);

  ASSERT_TRUE(mgr.WriteVerFile(dir.file("scanned.dat").c_str()).ok());
  EXPECT_EQ(TempDir::ReadFile(dir.file("scanned.dat")), TempDir::ReadFile(game + "/Ver.dat"));
}

TEST(InstallationTest, AFileThatCannotBeWrittenIsReported) {
  TempDir dir;
  dir.Write("game/data", "a plain file where a directory should be");
  std::string error;
  EXPECT_FALSE(BuildInstallation(dir.file("game"), {{"data/x.bin", "x"}}, &error));
  EXPECT_EQ(error, "cannot write data/x.bin");
}

}  // namespace
}  // namespace pw::test
