/*
 * Checks DelayMs against worked values of back-off, Retry-After and jitter, the parsing of
 * back-off lists (with refused text leaving the policy unchanged), and which HTTP statuses count
 * as transient.
 */
#include "download/retry_policy.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace pw {
namespace {

TEST(RetryPolicy, BackOffRetryAfterAndJitter) {
  const RetryPolicy p;
  EXPECT_EQ(p.retries, 3);
  const struct {
    int retry;
    int64_t retryAfterMs;
    uint32_t random;
    uint32_t want;
  } cases[] = {
      {0, -1, 0, 1000},
      {1, -1, 0, 2000},
      {2, -1, 0, 4000},
      // The jitter is at most half the back-off.
      {0, -1, 500, 1500},
      {0, -1, 501, 1000},
      {2, -1, 2000, 6000},
      {2, -1, 2001, 4000},
      // Retry-After counts when it asks for more than the back-off, up to 30 s.
      {0, 12000, 0, 12000},
      {0, 500, 0, 1000},
      {2, 0, 0, 4000},
      {0, 120000, 0, 30000},
      {1, 86400000, 7, 30007},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.DelayMs(c.retry, c.retryAfterMs, c.random), c.want)
        << c.retry << " " << c.retryAfterMs << " " << c.random;
  }
  // Random values spread over the whole jitter range.
  uint32_t low = UINT32_MAX, high = 0;
  for (uint32_t r = 0; r < 5000; r += 7) {
    // Multiplying by 2654435761 spreads r over the 32-bit range. Retry 1 gives 2000 + x % 1001,
    // which lies between 2000 and 3000.
    const uint32_t d = p.DelayMs(1, -1, r * 2654435761u);
    low = d < low ? d : low;
    high = d > high ? d : high;
  }
  EXPECT_EQ(low, 2000u);
  EXPECT_GT(high, 2900u);
  EXPECT_LE(high, 3000u);
}

TEST(RetryPolicy, DelayListFromText) {
  RetryPolicy p;
  ASSERT_TRUE(ParseRetryDelays("0,0,0", &p));
  EXPECT_EQ(p.retries, 3);
  // With a back-off of 0, the jitter modulus is 1, so any random value adds 0.
  EXPECT_EQ(p.DelayMs(2, -1, 12345), 0u);
  ASSERT_TRUE(ParseRetryDelays("250", &p));
  EXPECT_EQ(p.retries, 1);
  EXPECT_EQ(p.backoffMs[0], 250u);
  ASSERT_TRUE(ParseRetryDelays("none", &p));
  EXPECT_EQ(p.retries, 0);
  ASSERT_TRUE(ParseRetryDelays("", &p));
  EXPECT_EQ(p.retries, 0);
  RetryPolicy q;
  // Too many values, an empty item, non-digits, a leading or trailing comma, a space, and seven
  // digits.
  for (const char* bad : {"1,2,3,4", "1,,2", "a", "-1", ",1", "1,", "1 ,2", "9999999"}) {
    EXPECT_FALSE(ParseRetryDelays(bad, &q)) << bad;
    EXPECT_EQ(q.retries, 3) << bad;
    EXPECT_EQ(q.backoffMs[0], 1000u) << bad;
  }
}

TEST(RetryPolicy, TransientStatuses) {
  for (int s : {408, 429, 500, 502, 503, 504, 599}) EXPECT_TRUE(IsTransientHttpStatus(s)) << s;
  for (int s : {-1, 200, 206, 301, 400, 401, 403, 404, 410, 416, 499, 600}) {
    EXPECT_FALSE(IsTransientHttpStatus(s)) << s;
  }
}

}  // namespace
}  // namespace pw
