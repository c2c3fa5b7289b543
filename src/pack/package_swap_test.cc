#include "pack/package_swap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pack/package_reader.h"
#include "tests/support/content.h"
#include "tests/support/package_fixtures.h"
#include "tests/support/temp_dir.h"
#include "pack/package_writer.h"
#include "platform/platform.h"

namespace pw {
namespace {

namespace fs = std::filesystem;
using test::FakeStream;
using test::ReadAll;
using test::TextContent;
using pw::test::TempDir;

constexpr const char* kExts[3] = {".idx", ".nam", ".dat"};

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A package whose first version of "a/big.txt" is dead space.
    PackageWriter w;
    ASSERT_TRUE(w.Create(base_.c_str(), 4096).ok());
    ASSERT_TRUE(w.BeginDir("").ok());
    w.EndDir();
    ASSERT_TRUE(w.Close().ok());
    ASSERT_TRUE(w.OpenForUpdate(base_.c_str()).ok());
    FakeStream first(TextContent(30000, 1)), second(TextContent(20000, 2)), other("other");
    ASSERT_TRUE(w.AddFile("a/big.txt", &first, 1).ok());
    ASSERT_TRUE(w.AddFile("b.txt", &other, 0).ok());
    ASSERT_TRUE(w.ReplaceFile("a/big.txt", &second, 1).ok());
    ASSERT_TRUE(w.Close().ok());
    // What a completed swap must leave: the package compacted elsewhere.
    ASSERT_TRUE(CompactPackage(base_.c_str(), dir_.file("ref").c_str()).ok());
    old_ = Triple(base_);
    compacted_ = Triple(dir_.file("ref"));
    ASSERT_NE(old_, compacted_);
  }

  static std::vector<std::string> Triple(const std::string& base) {
    std::vector<std::string> t;
    for (const char* ext : kExts) t.push_back(TempDir::ReadFile(base + ext));
    return t;
  }
  bool Exists(const std::string& name) const { return fs::exists(dir_.file(name)); }
  // No temporary file and no marker left.
  void ExpectNoLeftovers() const {
    for (const char* f : {"tmp.idx", "tmp.nam", "tmp.dat", "tmp.swap", "tmp.swap.pwtmp"}) {
      EXPECT_FALSE(Exists(f)) << f;
    }
  }
  // The package reads, with the content of its last version.
  void ExpectPackageReads() const {
    PackageReader r;
    ASSERT_TRUE(r.Open(base_.c_str(), nullptr).ok());
    ASSERT_TRUE(r.LoadIndex().ok());
    Stream* s = r.OpenFile("A/BIG.TXT");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ReadAll(s), TextContent(20000, 2));
    delete s;
    EXPECT_EQ(r.Header().deadBytes, 0u);
  }
  // Recovers with the marker text "bld" standing for the package.
  Status Recover(SwapRecovery* outcome, std::string* text = nullptr) {
    return RecoverPackageSwap(
        swap_.tempBase(),
        [this](const std::string& name) { return name == "bld" ? base_ : std::string(); }, outcome,
        text);
  }

  TempDir dir_;
  std::string base_ = dir_.file("bld");
  PackageSwap swap_{base_, dir_.file("tmp")};
  std::vector<std::string> old_, compacted_;
};

TEST_F(SwapTest, RunCompactsAndSwapsTheWholePackage) {
  EXPECT_EQ(swap_.marker(), dir_.file("tmp.swap"));
  ASSERT_TRUE(swap_.Run("bld").ok());
  EXPECT_EQ(Triple(base_), compacted_);
  ExpectNoLeftovers();
  ExpectPackageReads();
}

TEST_F(SwapTest, ADamagedPackageIsLeftAloneWithNothingBehind) {
  test::WriteFileBytes(base_ + ".nam", "\x05" "ab");  // names cut short
  old_ = Triple(base_);
  Status s = swap_.Run("bld");
  EXPECT_TRUE(s.IsCorrupt()) << s.ToString();
  EXPECT_EQ(Triple(base_), old_);
  ExpectNoLeftovers();
}

TEST_F(SwapTest, AReadOnlyPackageIsNotSwapped) {
  ASSERT_TRUE(plat::SetReadOnly((base_ + ".nam").c_str()));
  Status s = swap_.Run("bld");
  EXPECT_EQ(s.code(), Status::Code::kIoError) << s.ToString();
  plat::SetNormalAttributes((base_ + ".nam").c_str());
  EXPECT_EQ(Triple(base_), old_);
  ExpectNoLeftovers();
}

TEST_F(SwapTest, AMarkerThatCannotBeWrittenLeavesThePackageAndNoTemporaries) {
  fs::create_directories(dir_.file("tmp.swap/in-the-way"));
  ASSERT_TRUE(swap_.Compact().ok());
  EXPECT_TRUE(Exists("tmp.idx"));
  EXPECT_FALSE(swap_.WriteMarker("bld").ok());
  for (const char* f : {"tmp.idx", "tmp.nam", "tmp.dat"}) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_EQ(Triple(base_), old_);
}

// A rename that fails mid-swap keeps the marker, and a later recovery finishes the swap.
TEST_F(SwapTest, AFailedRenameKeepsTheMarkerForRecovery) {
  ASSERT_TRUE(swap_.Compact().ok());
  ASSERT_TRUE(swap_.WriteMarker("bld").ok());
  EXPECT_EQ(TempDir::ReadFile(swap_.marker()), "bld");
  // Something that no rename may replace stands where the data file was.
  fs::remove(base_ + ".dat");
  fs::create_directories(base_ + ".dat/blocker");
  EXPECT_FALSE(swap_.Finish().ok());
  EXPECT_TRUE(swap_.MarkerExists());
  EXPECT_TRUE(Exists("tmp.dat"));

  SwapRecovery outcome;
  EXPECT_FALSE(Recover(&outcome).ok());  // still in the way
  EXPECT_TRUE(swap_.MarkerExists());

  fs::remove_all(base_ + ".dat");
  std::string text;
  ASSERT_TRUE(Recover(&outcome, &text).ok());
  EXPECT_EQ(outcome, SwapRecovery::kFinished);
  EXPECT_EQ(text, "bld");
  EXPECT_EQ(Triple(base_), compacted_);
  ExpectNoLeftovers();
  ExpectPackageReads();
}

// When not one file of the package could be replaced (the first rename fails: on Windows,
// the index held open by the game), the package is whole and the swap is given up, by
// the swap itself and by a recovery alike; a later failure leaves it half swapped.
TEST_F(SwapTest, AFirstRenameThatFailsLeavesThePackageWhole) {
  struct Case {
    const char* what;
    const char* blocked;  // the package file that no rename may replace
    bool whole;
  } cases[] = {
      {"index blocked", ".idx", true},
      {"data file blocked", ".dat", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) test::WriteFileBytes(base_ + kExts[i], old_[i]);
    ASSERT_TRUE(swap_.Compact().ok());
    ASSERT_TRUE(swap_.WriteMarker("bld").ok());
    fs::remove(base_ + c.blocked);
    fs::create_directories(base_ + c.blocked + "/blocker");
    bool whole = !c.whole;
    EXPECT_FALSE(swap_.Finish(&whole).ok());
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(swap_.MarkerExists(), !c.whole);
    if (c.whole) {
      ExpectNoLeftovers();
      EXPECT_EQ(TempDir::ReadFile(base_ + ".nam"), old_[1]);
      EXPECT_EQ(TempDir::ReadFile(base_ + ".dat"), old_[2]);
    }
    fs::remove_all(base_ + c.blocked);
    swap_.Discard();
  }

  // A recovery that finds the swap not yet begun and cannot begin it leaves it too.
  for (int i = 0; i < 3; ++i) test::WriteFileBytes(base_ + kExts[i], old_[i]);
  ASSERT_TRUE(swap_.Compact().ok());
  ASSERT_TRUE(swap_.WriteMarker("bld").ok());
  fs::remove(base_ + ".idx");
  fs::create_directories(base_ + ".idx/blocker");
  SwapRecovery outcome = SwapRecovery::kNothing;
  ASSERT_TRUE(Recover(&outcome).ok());
  EXPECT_EQ(outcome, SwapRecovery::kDiscarded);
  ExpectNoLeftovers();
  EXPECT_EQ(TempDir::ReadFile(base_ + ".nam"), old_[1]);
  EXPECT_EQ(TempDir::ReadFile(base_ + ".dat"), old_[2]);
}

// Every state a crash can leave, and what the recovery makes of it.
TEST_F(SwapTest, RecoveryFromEachInterruptedState) {
  struct Case {
    const char* what;
    bool compacted;      // the temporary triple was written
    const char* marker;  // the marker's text, null: no marker
    int renamed;         // temporary files already renamed over the package (swap order)
    const char* gone;    // a temporary file removed by other means
    SwapRecovery outcome;
    bool swapped;  // the package ends up compacted (else it stays as it was)
  } cases[] = {
      {"nothing", false, nullptr, 0, nullptr, SwapRecovery::kNothing, false},
      {"compacted, no marker", true, nullptr, 0, nullptr, SwapRecovery::kNothing, false},
      {"marker written", true, "bld", 0, nullptr, SwapRecovery::kFinished, true},
      {"index renamed", true, "bld", 1, nullptr, SwapRecovery::kFinished, true},
      {"names renamed", true, "bld\r\n", 2, nullptr, SwapRecovery::kFinished, true},
      {"all renamed", true, " bld ", 3, nullptr, SwapRecovery::kFinished, true},
      {"not a tail", true, "bld", 0, ".nam", SwapRecovery::kDiscarded, false},
      {"another package", true, "cj", 0, nullptr, SwapRecovery::kDiscarded, false},
      {"empty marker", true, "", 0, nullptr, SwapRecovery::kDiscarded, false},
      {"marker alone", false, "bld", 0, nullptr, SwapRecovery::kFinished, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) test::WriteFileBytes(base_ + kExts[i], old_[i]);
    if (c.compacted) {
      ASSERT_TRUE(swap_.Compact().ok());
    }
    if (c.marker) test::WriteFileBytes(swap_.marker(), c.marker);
    for (int i = 0; i < c.renamed; ++i) {
      fs::rename(swap_.tempBase() + kExts[i], base_ + kExts[i]);
    }
    if (c.gone) fs::remove(swap_.tempBase() + c.gone);

    SwapRecovery outcome;
    ASSERT_TRUE(Recover(&outcome).ok());
    EXPECT_EQ(outcome, c.outcome);
    if (c.swapped) {
      EXPECT_EQ(Triple(base_), compacted_);
      ExpectPackageReads();
    } else if (c.renamed == 0) {
      EXPECT_EQ(Triple(base_), old_);
    }
    if (c.marker) {
      ExpectNoLeftovers();
    } else {
      // Without a marker nothing is touched; the next compaction overwrites the rest.
      EXPECT_EQ(Exists("tmp.idx"), c.compacted);
      ASSERT_TRUE(swap_.Run("bld").ok());
      ExpectNoLeftovers();
      EXPECT_EQ(Triple(base_), compacted_);
    }
  }
}

}  // namespace
}  // namespace pw
