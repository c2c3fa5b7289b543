// The Windows build that native tests drive under Wine: the build tree named by the
// CMake cache variable PATCHWELL_WINDOWS_BUILD_DIR (the linux presets name their windows
// counterpart), whose programs are all in its bin/ directory.
//
// Without it a test that needs a Windows program skips, saying why; with
// PW_E2E_REQUIRE_WINDOWS=1 in the environment (scripts/test.sh, which builds both
// targets, sets it) the missing program is a failure instead, so a run that is meant to
// cover Windows cannot pass without it.
#pragma once

#include <string>

namespace pw::test {

// The path of `program` ("patchwell.exe") in that build, or "" when none is configured.
std::string WindowsProgram(const std::string& program);

// True when PW_E2E_REQUIRE_WINDOWS is set to 1.
bool WindowsBuildRequired();

// Why `path` (from WindowsProgram, or given otherwise) cannot be run, or "" when it is
// there.
std::string WindowsProgramMissing(const std::string& path);

}  // namespace pw::test

// In a GoogleTest body or SetUp: unless the Windows program at `path` exists, skips the
// test, or fails it when the Windows build is required.  (A macro because both leave the
// calling function.)
#define PW_NEED_WINDOWS_PROGRAM(path)                                         \
  do {                                                                        \
    const std::string pw_missing_ = ::pw::test::WindowsProgramMissing(path); \
    if (!pw_missing_.empty()) {                                               \
      if (::pw::test::WindowsBuildRequired()) FAIL() << pw_missing_;          \
      GTEST_SKIP() << pw_missing_;                                            \
    }                                                                         \
  } while (0)
