#include "update/package_dirs.h"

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

}  // namespace pw
