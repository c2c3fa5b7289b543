// Running programs from tests (POSIX): exit statuses, captured output, and a child that
// cannot be waited for.
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pw::test {
namespace {

TEST(ProcessTest, StatusAndOutputOfAProgram) {
  TempDir dir;
  struct Case {
    const char* script;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"exit 0", 0, "", ""},
      {"exit 3", 3, "", ""},
      {"printf 'to out'; printf 'to err' >&2", 0, "to out", "to err"},
      {"printf \"$PW_PROCESS_TEST\"", 0, "from the caller", ""},
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = RunProcess({"/bin/sh", "-c", c.script}, dir.str(), {"PW_PROCESS_TEST=from the caller"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(RunProcess({dir.file("no-such-program")}, dir.str()).status, 127);
}

// With SIGCHLD ignored the system reaps children itself and a wait for one fails: that
// is reported as status -1, not waited for forever.
TEST(ProcessTest, AChildThatCannotBeWaitedForGivesMinusOne) {
  TempDir dir;
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  ProcessResult r = RunProcess({"/bin/sh", "-c", "exit 0"}, dir.str());
  BackgroundProcess p;
  bool started = p.Start({"/bin/sh", "-c", "exit 0"}, dir.file("log"));
  int waited = p.Wait();
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(r.status, -1);
  ASSERT_TRUE(started);
  EXPECT_EQ(waited, -1);
}

}  // namespace
}  // namespace pw::test
