#include "support/atomic_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/platform.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

using pw::test::TempDir;
namespace fs = std::filesystem;

int FileCount(const TempDir& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(AtomicFileTest, CommitReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir.Write("out.bin", "old content, longer than the new one");
  AtomicFile f;
  ASSERT_TRUE(f.Open(target).ok());
  EXPECT_EQ(f.tempPath(), target + ".pwtmp");
  ASSERT_TRUE(f.Write("new ", 4).ok());
  // Writers may go back through the FILE* to fill in what they learn at the end.
  ASSERT_GE(std::fputs("content", f.file()), 0);
  ASSERT_EQ(std::fseek(f.file(), 0, SEEK_SET), 0);
  ASSERT_TRUE(f.Write("NEW", 3).ok());
  // Until the commit the target is the old file.
  EXPECT_EQ(dir.Read("out.bin"), "old content, longer than the new one");
  ASSERT_TRUE(f.Commit().ok());
  EXPECT_EQ(dir.Read("out.bin"), "NEW content");
  EXPECT_EQ(FileCount(dir), 1);
}

TEST(AtomicFileTest, AnAbandonedFileLeavesTheTargetAsItWas) {
  TempDir dir;
  const std::string target = dir.Write("keep", "old");
  {
    AtomicFile f;
    ASSERT_TRUE(f.Open(target).ok());
    ASSERT_TRUE(f.Write("half of the new", 15).ok());
  }  // destroyed without Commit
  EXPECT_EQ(dir.Read("keep"), "old");
  EXPECT_EQ(FileCount(dir), 1);

  AtomicFile g;
  ASSERT_TRUE(g.Open(target).ok());
  g.Abandon();
  EXPECT_FALSE(fs::exists(target + ".pwtmp"));
  EXPECT_FALSE(g.Commit().ok());  // nothing open any more
  EXPECT_EQ(dir.Read("keep"), "old");
}

TEST(AtomicFileTest, FailuresSayWhyAndLeaveNothingBehind) {
  TempDir dir;
  // No parent directory: the temporary file cannot be created.
  Status s = WriteFileAtomically(dir.file("no/such/dir/f"), "x");
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_NE(s.message().find("no/such/dir/f.pwtmp"), std::string::npos) << s.message();

  // The target is a directory that is not empty: the rename fails, the temporary goes.
  dir.Write("d/inside.txt", "x");
  s = WriteFileAtomically(dir.file("d"), "content");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("rename"), std::string::npos) << s.message();
  EXPECT_FALSE(fs::exists(dir.file("d.pwtmp")));
  EXPECT_EQ(dir.Read("d/inside.txt"), "x");
}

TEST(AtomicFileTest, ReadOnlyTargetsAndLeftoverTemporariesAreReplaced) {
  TempDir dir;
  const std::string target = dir.Write("ro.txt", "old");
  ASSERT_TRUE(plat::SetReadOnly(target.c_str()));
  // A temporary file an interrupted run left behind, read-only as well.
  dir.Write("ro.txt.pwtmp", "stale");
  ASSERT_TRUE(plat::SetReadOnly((target + ".pwtmp").c_str()));
  ASSERT_TRUE(WriteFileAtomically(target, "new").ok());
  EXPECT_EQ(dir.Read("ro.txt"), "new");
  EXPECT_FALSE(fs::exists(target + ".pwtmp"));
}

// A full disk is reported as such: the temporary file is a link to a device that is
// always full, where the system offers one.
TEST(AtomicFileTest, AFullDiskIsReportedAsNoSpace) {
  TempDir dir;
  const std::string target = dir.Write("t", "old");
  if (!pw::test::LinkToFullDevice(target + ".pwtmp")) GTEST_SKIP() << "no full device";

  AtomicFile f;
  ASSERT_TRUE(f.Open(target).ok());
  std::string block(100000, 'b');  // more than the stdio buffer: the write itself fails
  Status w = f.Write(block.data(), block.size());
  Status c = f.Commit();
  EXPECT_TRUE(!w.ok() || !c.ok());
  EXPECT_TRUE(c.IsNoSpace()) << c.ToString();
  EXPECT_EQ(dir.Read("t"), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target + ".pwtmp")));
}

}  // namespace
}  // namespace pw
