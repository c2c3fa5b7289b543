#include "download/transfer_bounds.h"

#include <gtest/gtest.h>

namespace pw {
namespace {

using V = TransferBounds::Verdict;

TEST(TransferBounds, BodyMayReachTheBoundButNotPassIt) {
  TransferBounds b(1000, 0, 0, 0);
  EXPECT_EQ(b.Add(600, 0), V::kOk);
  EXPECT_EQ(b.Add(400, 0), V::kOk);
  EXPECT_EQ(b.Add(1, 0), V::kTooLarge);
  EXPECT_EQ(b.Add(0, 0), V::kTooLarge) << "a refused transfer stays refused";
  TransferBounds announced(1000, 0, 0, 0);
  EXPECT_EQ(announced.Announce(1000), V::kOk);
  EXPECT_EQ(announced.Announce(999999999999999999), V::kTooLarge);
}

TEST(TransferBounds, SpeedFloorIsJudgedOverWholeWindows) {
  // 1000 bytes per second over 10-second windows, starting at tick 5000.
  struct Step {
    uint64_t bytes;
    uint32_t at;
    V want;
  } steps[] = {
      {100, 6000, V::kOk},      // slow, but the window is not over yet
      {9000, 14999, V::kOk},    // 9100 bytes in 9.999 s: the window is still open
      {1000, 15000, V::kOk},    // 10100 bytes in the first 10 s: enough, a new window starts
      {5000, 25000, V::kTooSlow},  // 5000 bytes in the next 10 s: too few
  };
  TransferBounds b(kMaxDownloadBytes, 1000, 10000, 5000);
  for (const Step& s : steps) EXPECT_EQ(b.Add(s.bytes, s.at), s.want) << s.at;
}

TEST(TransferBounds, SilenceIsJudgedWhenTimePasses) {
  TransferBounds b(kMaxDownloadBytes, 1, 1000, 0xFFFFFF00u);  // the tick count wraps on the way
  EXPECT_EQ(b.Check(0xFFFFFFF0u), V::kOk);
  EXPECT_EQ(b.Check(0x00000300u), V::kTooSlow);
}

TEST(TransferBounds, KeptBytesCountTowardTheSizeNotTheSpeed) {
  // 700 bytes kept from an earlier transfer of a file that may have 1000: 300 more fit.
  TransferBounds b(1000, 0, 0, 0);
  EXPECT_EQ(b.CountEarlier(700), V::kOk);
  EXPECT_EQ(b.Announce(1000), V::kOk);
  EXPECT_EQ(b.Add(300, 0), V::kOk);
  EXPECT_EQ(b.Add(1, 0), V::kTooLarge);
  TransferBounds over(1000, 0, 0, 0);
  EXPECT_EQ(over.CountEarlier(1001), V::kTooLarge);
  // 100 bytes per second over 1-second windows: a body that continues 1 MB kept bytes
  // must still bring its own 100 bytes in the first second.
  TransferBounds slow(kMaxDownloadBytes, 100, 1000, 0);
  EXPECT_EQ(slow.CountEarlier(1000000), V::kOk);
  EXPECT_EQ(slow.Add(50, 1000), V::kTooSlow);
}

TEST(TransferBounds, WireBoundCoversTheLargestSingleFilePackage) {
  // A single-file package of one-byte blocks stored raw: header, and per content byte a
  // table entry, a block header and the byte.
  EXPECT_EQ(MaxWireBytesForContent(1000), 64 + 1000 * (4 + 5 + 1));
  EXPECT_EQ(MaxWireBytesForContent(0), 64);
  EXPECT_GT(MaxWireBytesForContent(0xFFFFFFFFu), 0);
}

}  // namespace
}  // namespace pw
