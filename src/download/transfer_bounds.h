// The bounds every transfer of the updater keeps, whichever downloader moves its bytes:
// a body never grows past the size its manifest entry allows, and a transfer that stays
// below a minimum speed for a whole window ends.  A hostile or broken server can then
// neither fill the disk nor hold the launcher's thread for hours by dripping bytes.
// (A transfer that receives nothing at all ends sooner, at the receive time-out.)
#pragma once

#include <cstdint>

namespace pw {

// The minimum speed: fewer than this many body bytes per second, averaged over a whole
// window of kLowSpeedWindowMs, ends the transfer.
inline constexpr uint32_t kLowSpeedBytesPerSecond = 1024;
inline constexpr uint32_t kLowSpeedWindowMs = 60000;

// The largest body any download may have when nothing tighter is known: every size in
// the package store and the manifests is a 32-bit value.
inline constexpr int64_t kMaxDownloadBytes = 0x7FFFFFFF;

// The most bytes a listed file of `size` content bytes may take on the wire.  The file
// may arrive wrapped as a single-file package, which is larger than its content by at
// most its 64-byte header and 9 bytes per block (a 4-byte table entry and a 5-byte block
// header; a block stays compressed only when that is smaller, so the stored bytes never
// exceed the content), and there are never more blocks than content bytes.
int64_t MaxWireBytesForContent(uint32_t size);

// One transfer's bounds.  Feed it every body byte as it arrives (Add) and the passing
// time when nothing arrives (Check); once it says no, it keeps saying no.
class TransferBounds {
 public:
  enum class Verdict { kOk, kTooLarge, kTooSlow };

  // A transfer that starts at `startTick` (a TickCount value) and may carry at most
  // `maxBytes` body bytes; `minBytesPerSecond` over windows of `windowMs` (0: no floor).
  TransferBounds(int64_t maxBytes, uint32_t minBytesPerSecond, uint32_t windowMs,
                 uint32_t startTick);

  // n more body bytes at `now`.  kTooLarge as soon as the body passes the size.
  Verdict Add(uint64_t n, uint32_t now);
  // Time has passed: kTooSlow once a whole window has gone by below the floor.
  Verdict Check(uint32_t now);
  // The body's announced size: kTooLarge at once when it exceeds the bound.
  Verdict Announce(int64_t announced);
  // n bytes kept from an earlier transfer that this body continues: they count toward
  // the size (kTooLarge when they pass it), not toward the speed.
  Verdict CountEarlier(uint64_t n);

  Verdict verdict() const { return verdict_; }
  int64_t maxBytes() const { return maxBytes_; }
  uint64_t received() const { return received_; }

 private:
  int64_t maxBytes_;
  uint32_t minBytesPerSecond_;
  uint32_t windowMs_;
  uint32_t windowStart_;
  uint64_t bytesAtWindowStart_ = 0;
  uint64_t received_ = 0;
  Verdict verdict_ = Verdict::kOk;
};

}  // namespace pw
