/*
 * Exercises the key checks. Keys that stay inside the game directory pass. Absolute, drive,
 * stream, dot-component, control-byte and over-long keys fail. Updater file names match whole and
 * in any case, and control bytes print as "?".
 */
#include "update/safe_key.h"

#include <string>

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(SafeKeyTest, KeysInsideTheGameDirectoryAreSafe) {
  // "dir/.hidden", "a..b/c" and "..." pass because only components that are exactly "." or ".."
  // are refused.
  for (const char* key : {"a.txt", "bld/ui/a.tga", "BLD\\ui\\a.tga", "dir/.hidden", "a..b/c",
                          "...", "cfg/client/VOZ_cfg.txt", "data/a b.dat", "\xb0\xa1.txt"}) {
    EXPECT_TRUE(IsSafeKey(key)) << key;
  }
  // 254 bytes is the longest key accepted; one byte more is refused below.
  EXPECT_TRUE(IsSafeKey(std::string(254, 'x').c_str()));
}

TEST(SafeKeyTest, KeysThatEscapeOrConfuseAreRefused) {
  for (const char* key : {"", "/etc/passwd", "\\windows\\x.dll", "C:\\x.dll", "c:x", "a/b:stream",
                          "..", "../x", "a/../../x", "a\\..\\x", "a/./b", ".", "./a", "a/..",
                          "a\tb", "a\nb", "a\x7f", "a\x01"}) {
    EXPECT_FALSE(IsSafeKey(key)) << key;
  }
  EXPECT_FALSE(IsSafeKey(std::string(255, 'x').c_str()));
  EXPECT_FALSE(IsSafeKey(nullptr));
}

}  // namespace
}  // namespace pw

namespace pw {
namespace {

TEST(SafeKeyTest, UpdaterFilesAreRecognisedInAnyCase) {
  for (const char* key : {"Ver.dat", "VER.DAT", "NewVer.dat", "TempVer.dat", "Update.txt",
                          "update.tmp", "UpdateLog.txt", "tmp.swap"}) {
    EXPECT_TRUE(IsUpdaterFile(key)) << key;
  }
  // The match is on the whole key: a path, a suffix or a different extension does not count.
  for (const char* key : {"sub/Ver.dat", "Ver.dat.bak", "NewVer.txt", "VerManager.exe", "tmp.idx"}) {
    EXPECT_FALSE(IsUpdaterFile(key)) << key;
  }
}

TEST(SafeKeyTest, PrintableKeyHidesControlBytes) {
  EXPECT_EQ("a?b?c", PrintableKey("a\nb\x7f" "c"));
  EXPECT_EQ("../x", PrintableKey("../x"));
}

}  // namespace
}  // namespace pw
