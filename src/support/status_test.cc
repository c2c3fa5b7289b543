/*
 * Checks the Status type: an ok status stays ok and message-free under Prefixed, a failure keeps
 * its code while the prefix is joined to its message with ": ", and ErrnoStatus maps errno values
 * to codes.
 */
#include "support/status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(StatusTest, OkCarriesNoReasonAndPrefixKeepsItOk) {
  Status s;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.ToString(), "OK");
  EXPECT_TRUE(s.Prefixed("writing x").ok());
  EXPECT_EQ(s.Prefixed("writing x").message(), "");
}

TEST(StatusTest, FailureKeepsCodeThroughPrefix) {
  Status s = Status::Corrupt("bad header").Prefixed("bld.idx");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(s.IsCorrupt());
  EXPECT_EQ(s.message(), "bld.idx: bad header");
  EXPECT_EQ(s.ToString(), "corrupt: bld.idx: bad header");
}

TEST(StatusTest, ErrnoMapsFullDiskAndMissingFiles) {
  struct Case {
    int err;
    Status::Code code;
  } cases[] = {
      {ENOSPC, Status::Code::kNoSpace},
#ifdef EDQUOT
      {EDQUOT, Status::Code::kNoSpace},
#endif
      {ENOENT, Status::Code::kNotFound},
      {EACCES, Status::Code::kIoError},
  };
  for (const Case& c : cases) {
    Status s = ErrnoStatus("writing a", c.err);
    EXPECT_EQ(s.code(), c.code) << c.err;
    // rfind from position 0 can only match at the start, so a result of 0 means the message begins
    // with the given context.
    EXPECT_EQ(s.message().rfind("writing a: ", 0), 0u) << s.message();
  }
}

}  // namespace
}  // namespace pw
