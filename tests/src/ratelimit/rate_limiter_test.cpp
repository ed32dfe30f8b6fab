/*
 * Checks the limiter alone and then behind the HTTP middleware. A limiter starts with a full
 * bucket of the given size, Get takes one token or returns an error, and one token comes back per
 * interval. The tests use the real clock, so their intervals are chosen to be clearly longer or
 * shorter than the steps between calls.
 */
#include "src/ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/server/ratelimit_middleware.h"

namespace ratelimit {
namespace {

using namespace std::chrono_literals;

// The size is checked before the interval: with 0s and -1 both are wrong, and the error is about
// the limit.
TEST(RateLimiterTest, BadSettings) {
  EXPECT_EQ(NewRateLimiter(1s, 0).error().message(),
            "limit must be greater than zero");
  EXPECT_EQ(NewRateLimiter(0s, -1).error().message(),
            "limit must be greater than zero");
  EXPECT_EQ(NewRateLimiter(0s, 3).error().message(), "invalid limit");
  EXPECT_EQ(NewRateLimiter(-1s, 3).error().message(), "invalid limit");
}

// Four threads compete for three tokens, so one is refused whichever comes last. After 1.1 s one
// token has returned: the next Get passes and the one after it fails.
TEST(RateLimiterTest, BurstOfSizeThenOnePerInterval) {
  auto limiter = NewRateLimiter(1s, 3);
  ASSERT_TRUE(limiter);
  std::atomic<int> passed{0}, refused{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < 4; ++i) {
    requests.emplace_back([&] {
      auto got = (*limiter)->Get();
      if (got) {
        ++passed;
      } else {
        EXPECT_EQ(got.error().message(), "rate limited");
        ++refused;
      }
    });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(passed, 3);
  EXPECT_EQ(refused, 1);
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE((*limiter)->Get());
  EXPECT_FALSE((*limiter)->Get());
}

// 100 ms at 5 ms each would earn 20 tokens, yet only the bucket's 2 may be spent.
TEST(RateLimiterTest, AnIdleBucketHoldsNoMoreThanItsSize) {
  auto limiter = NewRateLimiter(5ms, 2);
  ASSERT_TRUE(limiter);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*limiter)->Get());
  EXPECT_TRUE((*limiter)->Get());
  EXPECT_FALSE((*limiter)->Get());
}

// Arithmetic that overflowed on this interval could refill at once; ten tries over 100 ms must all
// be refused.
TEST(RateLimiterTest, TheLongestIntervalStillLimits) {
  // 2562047h47m16s: the largest interval a flag can give.
  auto limiter = NewRateLimiter(std::chrono::nanoseconds::max(), 1);
  ASSERT_TRUE(limiter);
  EXPECT_TRUE((*limiter)->Get());
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE((*limiter)->Get());
  }
}

TEST(RateLimitMiddlewareTest, RefusesWith429AndStopsTheList) {
  // With one token and an hour's interval, nothing refills between the two requests.
  auto limiter = NewRateLimiter(1h, 1);
  ASSERT_TRUE(limiter);
  int later_ran = 0;
  const std::vector<server::HandlerFunc> handlers = {
      server::Ratelimit(*limiter),
      [&later_ran](server::Request&) { ++later_ran; }};
  http::Request req(http::bhttp::verb::get, "/metrics", 11);
  http::Response first;
  EXPECT_TRUE(server::RunMiddleware(handlers, req, first));
  EXPECT_EQ(later_ran, 1);
  http::Response second;
  // A refusal makes RunMiddleware return false before the next handler, so later_ran stays at 1.
  EXPECT_FALSE(server::RunMiddleware(handlers, req, second));
  EXPECT_EQ(later_ran, 1);
  EXPECT_EQ(second.result(), http::Status::too_many_requests);
  EXPECT_EQ(second[http::bhttp::field::content_type], "text/html");
  EXPECT_EQ(second.body(), "rate limited");
}

}  // namespace
}  // namespace ratelimit
