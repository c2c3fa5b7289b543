/*
 * Finds programs in the Windows build tree fixed at compile time by PW_WINDOWS_BUILD_DIR and
 * explains why one cannot run. The environment decides whether that reason is a skip or a failure.
 */
#include "tests/support/windows_build.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace pw::test {

std::string WindowsProgram(const std::string& program) {
  // The build tree as configured (tests/support/CMakeLists.txt), "" when none.
  const std::string dir = PW_WINDOWS_BUILD_DIR;
  if (dir.empty()) return "";
  return (std::filesystem::path(dir) / "bin" / program).string();
}

bool WindowsBuildRequired() {
  const char* v = std::getenv("PW_E2E_REQUIRE_WINDOWS");
  // Only the exact text "1" counts; any other value leaves the Windows build optional.
  return v && std::strcmp(v, "1") == 0;
}

std::string WindowsProgramMissing(const std::string& path) {
  if (path.empty()) {
    return "no Windows build configured: configure this build with "
           "-DPATCHWELL_WINDOWS_BUILD_DIR=<a Windows build tree> (the linux presets do)";
  }
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return "";
  return "the Windows build has no " + path + " (build it first, e.g. cmake --build --preset windows)";
}

}  // namespace pw::test
