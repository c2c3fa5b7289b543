/*
 * Turns command-line paths into absolute paths and package base names, accepting either separator
 * and drive-letter forms, and checks that a package's three files exist.
 */
#include "tools/patchwell/paths.h"

#include "platform/platform.h"
#include "support/strings.h"

namespace pw::tool {

bool IsAbsolutePath(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  // Only a drive letter followed by a separator counts, so "C:" and "C:x" are relative.
  return path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

std::string AbsolutePath(const std::string& path) {
  if (IsAbsolutePath(path)) return path;
  char cwd[1024];
  // If the directory cannot be read or does not fit in 1024 bytes, the path is returned unchanged.
  if (!plat::GetCurrentDir(cwd, sizeof cwd)) return path;
  std::string base = cwd;
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base.push_back(plat::kSep);
  // With current directory "/home/u", base is "/home/u/" and "." gives "/home/u", while a root
  // base "/" stays "/".
  if (path == ".") return base.size() > 1 ? base.substr(0, base.size() - 1) : base;
  if (path.rfind("./", 0) == 0 || path.rfind(".\\", 0) == 0) return base + path.substr(2);
  return base + path;
}

std::string PackageBaseOf(const std::string& arg) {
  // The size must exceed 4, so a bare ".idx" is kept as it is.
  if (arg.size() > 4 && arg[arg.size() - 4] == '.') {
    const char* ext = arg.c_str() + arg.size() - 3;
    if (StrICmp(ext, "idx") == 0 || StrICmp(ext, "nam") == 0 || StrICmp(ext, "dat") == 0) {
      return arg.substr(0, arg.size() - 4);
    }
  }
  return arg;
}

bool PackageExists(const std::string& base, std::string* missing) {
  missing->clear();
  for (const char* ext : {".idx", ".nam", ".dat"}) {
    plat::FileInfo info;
    // A directory with the file's name counts as missing.
    if (!plat::Stat((base + ext).c_str(), &info) || info.isDirectory) {
      *missing += (missing->empty() ? "" : ", ") + base + ext;
    }
  }
  return missing->empty();
}

}  // namespace pw::tool
