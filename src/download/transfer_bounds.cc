/*
 * Computes the wire-size bound for a listed file and keeps one transfer's running verdict. Add
 * counts body bytes and checks size and speed, Check judges speed alone, Announce tests a declared
 * length, and CountEarlier adds resumed bytes to the size only. Once any call sets a failure,
 * every later call returns it unchanged.
 */
#include "download/transfer_bounds.h"

namespace pw {

int64_t MaxWireBytesForContent(uint32_t size) {
  constexpr int64_t kSingleFileHeader = 64;
  constexpr int64_t kPerBlock = 4 + 5;
  // For 1000 content bytes: 64 + 1000 * 10 = 10064. Even 0xFFFFFFFF fits easily in int64_t.
  return kSingleFileHeader + static_cast<int64_t>(size) * (1 + kPerBlock);
}

TransferBounds::TransferBounds(int64_t maxBytes, uint32_t minBytesPerSecond, uint32_t windowMs,
                               uint32_t startTick)
    : maxBytes_(maxBytes < 0 ? 0 : maxBytes),
      minBytesPerSecond_(minBytesPerSecond),
      windowMs_(windowMs),
      windowStart_(startTick) {}

TransferBounds::Verdict TransferBounds::Add(uint64_t n, uint32_t now) {
  if (verdict_ != Verdict::kOk) return verdict_;
  received_ += n;
  // Reaching maxBytes exactly is allowed; one byte more is kTooLarge.
  if (received_ > static_cast<uint64_t>(maxBytes_)) return verdict_ = Verdict::kTooLarge;
  return Check(now);
}

TransferBounds::Verdict TransferBounds::Check(uint32_t now) {
  if (verdict_ != Verdict::kOk || minBytesPerSecond_ == 0 || windowMs_ == 0) return verdict_;
  // Start 0xFFFFFF00 and now 0x300 give an elapsed time of 0x400 = 1024 ms despite the wrap.
  const uint32_t elapsed = now - windowStart_;  // wraps with the tick count
  if (elapsed < windowMs_) return verdict_;
  // Needed bytes are scaled by the actual elapsed time: 1000 B/s over 10000 ms needs 10000 bytes.
  const uint64_t needed = static_cast<uint64_t>(minBytesPerSecond_) * elapsed / 1000;
  if (received_ - bytesAtWindowStart_ < needed) return verdict_ = Verdict::kTooSlow;
  // A new window starts only after a full window has passed the floor.
  windowStart_ = now;
  bytesAtWindowStart_ = received_;
  return verdict_;
}

TransferBounds::Verdict TransferBounds::Announce(int64_t announced) {
  if (verdict_ == Verdict::kOk && announced > maxBytes_) verdict_ = Verdict::kTooLarge;
  return verdict_;
}

TransferBounds::Verdict TransferBounds::CountEarlier(uint64_t n) {
  if (verdict_ != Verdict::kOk) return verdict_;
  received_ += n;
  // Raising the window's base by n keeps the resumed bytes out of the next speed judgement.
  bytesAtWindowStart_ += n;
  if (received_ > static_cast<uint64_t>(maxBytes_)) verdict_ = Verdict::kTooLarge;
  return verdict_;
}

}  // namespace pw
