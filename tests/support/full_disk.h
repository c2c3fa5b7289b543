// A file that reports a full disk, for tests of how a full disk is reported.
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace pw::test {

// Makes `path` a link to a device on which every write fails with ENOSPC (/dev/full),
// so that a file written there meets a full disk.  False when the system offers no such
// device or the link cannot be made; the test should then be skipped.
inline bool LinkToFullDevice(const std::string& path) {
  FILE* probe = plat::OpenFile("/dev/full", "wb");
  if (!probe) return false;
  errno = 0;
  const bool full = std::fputc('x', probe) != EOF && std::fflush(probe) != 0 && errno == ENOSPC;
  std::fclose(probe);
  if (!full) return false;
  std::error_code ec;
  std::filesystem::create_symlink("/dev/full", path, ec);
  return !ec;
}

}  // namespace pw::test
