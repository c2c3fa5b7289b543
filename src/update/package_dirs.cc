/*
 * Looks up package directory names in a fixed table without regard to letter case; IsPackageTarget
 * runs that lookup on a target's first path component.
 */
#include "update/package_dirs.h"

#include <cstring>
#include <string>

#include "support/strings.h"

namespace pw {

const char* const g_PackageDirs[kPackageDirCount] = {"bld", "cj", "RESOURCE", "mb", "sy", "pm"};

int FindPackageDir(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < kPackageDirCount; ++i) {
    if (StrICmp(g_PackageDirs[i], name) == 0) return i;
  }
  return -1;
}

bool IsPackageTarget(const char* target) {
  if (!target) return false;
  const char* slash = std::strchr(target, '/');
  const char* backslash = std::strchr(target, '\\');
  if (slash == target) slash = nullptr;
  if (backslash == target) backslash = nullptr;
  const char* end = slash;
  // The earlier separator wins. Since strchr finds only the first of each kind, a leading
  // separator leaves no end, so "/bld/a.tga" is false.
  if (!end || (backslash && backslash < end)) end = backslash;
  if (!end) return false;
  return FindPackageDir(std::string(target, static_cast<size_t>(end - target)).c_str()) >= 0;
}

}  // namespace pw
