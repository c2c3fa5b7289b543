/*
 * Checks the table's order, its case-insensitive lookup, and how IsPackageTarget cuts a target at
 * its first separator.
 */
#include "update/package_dirs.h"

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(PackageDirsTest, ListAndLookupIgnoreCase) {
  const char* expected[] = {"bld", "cj", "RESOURCE", "mb", "sy", "pm"};
  for (int i = 0; i < kPackageDirCount; ++i) {
    EXPECT_STREQ(expected[i], g_PackageDirs[i]);
    EXPECT_EQ(i, FindPackageDir(expected[i]));
  }
  EXPECT_EQ(0, FindPackageDir("BLD"));
  EXPECT_EQ(2, FindPackageDir("resource"));
  EXPECT_EQ(-1, FindPackageDir("tools"));
  // Only whole names match: a prefix such as "bl", or an empty name, gives -1.
  EXPECT_EQ(-1, FindPackageDir("bl"));
  EXPECT_EQ(-1, FindPackageDir(""));
}

TEST(PackageDirsTest, PackageTargetsByFirstComponent) {
  struct Case {
    const char* target;
    bool inPackage;
  } cases[] = {
      {"bld/ui/a.tga", true},   {"BLD\\ui\\a.tga", true}, {"Resource/map/x.dat", true},
      {"pm\\a", true},          {"bld\\ui/a.tga", true},  {"/bld/a.tga", false},
      {"\\bld\\a.tga", false},  {"tools/a.exe", false},   {"a.txt", false},
      {"bld", false},           {"bldx/a", false},        {"", false},
  };
  // Each failure prints its target. "bld" is false because no separator ends the component;
  // "bldx/a" is false because the component must equal a directory name.
  for (const Case& c : cases) EXPECT_EQ(c.inPackage, IsPackageTarget(c.target)) << c.target;
}

}  // namespace
}  // namespace pw
