#include "update/update_log.h"

#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

// What the log holds on disk for a formatted text (text mode on Windows).
std::string OnDisk(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += plat::kTextLineEnd; else out += c;
  }
  return out;
}

TEST(UpdateLogTest, AppendsFormattedTextsWithoutStampOrPrefix) {
  test::TempDir tmp;
  const std::string log = tmp.file("UpdateLog.txt");
  EXPECT_EQ(0, AppendLog(log, "***********************************\r\n"));
  EXPECT_EQ(0, AppendLog(log, "File : %s ,MD5 : %s\n", "bld/a.tga", "00ff"));
  EXPECT_EQ(0, AppendLog(log, "Update Exit Code:%d\n", 3));
  // The star line's own CR stays, so on Windows it ends CR CR LF.
  EXPECT_EQ(OnDisk("***********************************\r\nFile : bld/a.tga ,MD5 : 00ff\n"
                   "Update Exit Code:3\n"),
            tmp.Read("UpdateLog.txt"));
}

TEST(UpdateLogTest, SecondRunAppendsAfterTheFirst) {
  test::TempDir tmp;
  const std::string log = tmp.file("UpdateLog.txt");
  tmp.Write("UpdateLog.txt", "earlier run\n");
  AppendLog(log, "Update Exit Code:%d\n", 4);
  EXPECT_EQ("earlier run\n" + OnDisk("Update Exit Code:4\n"), tmp.Read("UpdateLog.txt"));
}

TEST(UpdateLogTest, PreformattedTextIsNotFormattedAgain) {
  test::TempDir tmp;
  AppendLogText(tmp.file("UpdateLog.txt"), "File : 100%s%d.txt Diff!!!\n");
  EXPECT_EQ(OnDisk("File : 100%s%d.txt Diff!!!\n"), tmp.Read("UpdateLog.txt"));
}

TEST(UpdateLogTest, UnopenableLogReportsFailure) {
  test::TempDir tmp;
  tmp.Write("UpdateLog.txt/inner", "x");  // a directory stands in the log's place
  EXPECT_EQ(-1, AppendLog(tmp.file("UpdateLog.txt"), "lost %d\n", 1));
  EXPECT_EQ(-1, AppendLogText(tmp.file("UpdateLog.txt"), "lost\n"));
  EXPECT_EQ(-1, AppendLog(tmp.file("missing/UpdateLog.txt"), "lost\n"));
}

TEST(FormatTimeTest, FormatsLocalTime) {
  std::tm tmv{};
  tmv.tm_year = 2024 - 1900;
  tmv.tm_mon = 1;
  tmv.tm_mday = 29;
  tmv.tm_hour = 7;
  tmv.tm_min = 5;
  tmv.tm_sec = 9;
  tmv.tm_isdst = -1;
  char buf[20];
  EXPECT_STREQ("2024-02-29 07:05:09", FormatTime(std::mktime(&tmv), buf));
}

TEST(FormatTimeTest, UnconvertibleTimeGivesEmptyText) {
  // A 64-bit time far beyond any calendar the runtime converts; a 32-bit runtime (the
  // Windows C runtime) refuses times before 1970 instead.
  const time_t bad = sizeof(time_t) > 4 ? std::numeric_limits<time_t>::max() : time_t(-1);
  char buf[20] = "garbage";
  EXPECT_STREQ("", FormatTime(bad, buf));
}

}  // namespace
}  // namespace pw
