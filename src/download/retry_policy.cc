/*
 * Turns a retry number and an optional Retry-After into a wait, reads a comma-separated back-off
 * list from text or from kRetryDelaysVariable, and sorts HTTP statuses into transient and final.
 */
#include "download/retry_policy.h"

#include <string>

#include "platform/platform.h"

namespace pw {

uint32_t RetryPolicy::DelayMs(int retry, int64_t retryAfterMs, uint32_t random) const {
  // Clamps the index into backoffMs; a retry of 5 uses the last back-off, 4000.
  if (retry < 0) retry = 0;
  if (retry >= kMaxRetries) retry = kMaxRetries - 1;
  const uint32_t backoff = backoffMs[retry];
  uint32_t delay = backoff;
  if (retryAfterMs >= 0) {
    // Retry-After is capped before the comparison: 86400000 ms becomes 30000.
    const uint32_t asked =
        retryAfterMs > static_cast<int64_t>(maxRetryAfterMs) ? maxRetryAfterMs : static_cast<uint32_t>(retryAfterMs);
    if (asked > delay) delay = asked;
  }
  // The jitter comes from the back-off, not from the final delay: retry 1, Retry-After 86400000,
  // random 7 gives 30000 + 7 % 1001 = 30007. The +1 keeps the divisor at least 1 when a back-off
  // is 0.
  return delay + random % (backoff / 2 + 1);
}

RetryPolicy RetryPolicy::Default() {
  RetryPolicy policy;
  std::string text;
  if (plat::GetEnvironment(kRetryDelaysVariable, &text)) (void)ParseRetryDelays(text, &policy);
  return policy;
}

bool ParseRetryDelays(std::string_view text, RetryPolicy* policy) {
  // Works on a copy so that a refused list leaves *policy unchanged; retries then counts the
  // values read.
  RetryPolicy parsed = *policy;
  parsed.retries = 0;
  if (text.empty() || text == "none") {
    *policy = parsed;
    return true;
  }
  size_t i = 0;
  // `<=` lets a trailing comma yield an empty last item, which is refused: "1," fails.
  while (i <= text.size()) {
    size_t end = text.find(',', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(i, end - i);
    // At most 6 digits keeps v below 1000000 and far from overflow. A fourth value fails because
    // retries already equals kMaxRetries.
    if (item.empty() || item.size() > 6 || parsed.retries == RetryPolicy::kMaxRetries) return false;
    uint32_t v = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    parsed.backoffMs[parsed.retries++] = v;
    i = end + 1;
  }
  *policy = parsed;
  return true;
}

bool IsTransientHttpStatus(int status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace pw
