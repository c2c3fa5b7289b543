// When a failed fetch is tried again, and how long the downloader waits before it.
//
// A transient failure (the connection could not be made, broke, or timed out; the body
// came short; the server answered 408, 429 or 5xx) is tried again up to three more times
// within the run, after 1, 2 and 4 seconds, or after the server's Retry-After when that
// is longer (at most 30 seconds), each wait stretched by a random part of up to half its
// back-off so that many clients that failed together do not all return at the same
// instant.  Every other failure (404 and the other 4xx, a body that breaks its bounds,
// a local file that cannot be written) fails at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace pw {

// The environment variable that replaces the back-off list: up to three waits in
// milliseconds separated by commas ("0,0,0" for tests; "none" or "": no retry).
inline constexpr char kRetryDelaysVariable[] = "PATCHWELL_RETRY_DELAYS_MS";

struct RetryPolicy {
  static constexpr int kMaxRetries = 3;

  // Retries after the first try (0 to kMaxRetries), and the back-off before each.
  int retries = kMaxRetries;
  uint32_t backoffMs[kMaxRetries] = {1000, 2000, 4000};
  // The longest Retry-After honoured.
  uint32_t maxRetryAfterMs = 30000;
  // The wait goes in steps of this length; between them the host hears from the run and
  // may stop it.
  uint32_t waitStepMs = 100;
  // Sleeps for a step; null: the system's sleep.  Tests count the time instead of
  // spending it.
  std::function<void(uint32_t ms)> sleep;

  // The wait before retry number `retry` (0 for the first): its back-off, or the
  // server's Retry-After (`retryAfterMs` >= 0) up to maxRetryAfterMs when that is longer,
  // plus `random` modulo (half the back-off + 1) milliseconds.
  uint32_t DelayMs(int retry, int64_t retryAfterMs, uint32_t random) const;

  // The product's policy; the back-off list comes from kRetryDelaysVariable when it is
  // set and well formed.
  static RetryPolicy Default();
};

// Reads a back-off list ("1000,2000,4000", fewer values for fewer retries, "none" or ""
// for none) into the policy.  False (the policy untouched) when it is not such a list.
bool ParseRetryDelays(std::string_view text, RetryPolicy* policy);

// Whether an HTTP status may go away by itself: 408 (request time-out), 429 (too many
// requests) and every 5xx.
bool IsTransientHttpStatus(int status);

}  // namespace pw
