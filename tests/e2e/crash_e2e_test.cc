// The updater killed at random instants during a fresh install, an update into
// packages, the creation of packages and a tidy pass, then run again: every round must
// converge to the release (crash_harness.h).  A few rounds here (PW_CRASH_ROUNDS sets
// more; scripts/crash-soak.sh runs hundreds), natively and under Wine, in both download
// modes.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/crash_harness.h"
#include "tests/support/windows_build.h"

namespace pw::test {
namespace {

class CrashE2E : public ::testing::TestWithParam<HostParam> {
 protected:
  void SetUp() override {
    if (GetParam().wine) PW_NEED_WINDOWS_PROGRAM(WindowsHost());
  }

  void RunScenario(const std::string& name) {
    for (const CrashScenario& scenario : StandardCrashScenarios()) {
      if (scenario.name != name) continue;
      const CrashReport report = RunCrashRounds(GetParam(), scenario, CrashRoundsFromEnvironment(2));
      std::printf("%s\n", report.Summary().c_str());
      std::fflush(stdout);
      for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
      EXPECT_EQ(report.rounds, report.converged) << report.Summary();
      EXPECT_GT(report.rounds, 0) << report.Summary();
      return;
    }
    FAIL() << "no scenario " << name;
  }
};

TEST_P(CrashE2E, FreshInstall) { RunScenario("fresh-install"); }
TEST_P(CrashE2E, UpdateIntoPackages) { RunScenario("update-into-packages"); }
TEST_P(CrashE2E, PackageCreation) { RunScenario("package-creation"); }
TEST_P(CrashE2E, TidyPass) { RunScenario("tidy-pass"); }

INSTANTIATE_TEST_SUITE_P(Native, CrashE2E, ::testing::Values(HostParam{false, 1}, HostParam{false, 0}),
                         HostParamName);
INSTANTIATE_TEST_SUITE_P(Wine, CrashE2E, ::testing::Values(HostParam{true, 1}, HostParam{true, 0}),
                         HostParamName);

}  // namespace
}  // namespace pw::test
