#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "lib/errors/error.h"

namespace ratelimit {

// A token bucket: at most `size` requests pass at once, and a refill task
// adds one token per interval while there is room, so afterwards one more
// request passes per interval.
//
// Thread safety: Get may be called from any number of threads while the
// refill task runs; taking and putting a token are single atomic steps.
class RateLimiter {
 public:
  ~RateLimiter();

  // Takes a token without waiting; the error "rate limited" when none is
  // left.
  errors::Status Get();

  struct State;

 private:
  friend errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(
      std::chrono::nanoseconds interval, std::int64_t size);
  explicit RateLimiter(std::shared_ptr<State> state)
      : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// A full bucket of `size` tokens refilled every `interval`, with its refill
// task started. Errors: "limit must be greater than zero" for size <= 0
// (checked first), "invalid limit" for interval <= 0.
errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(
    std::chrono::nanoseconds interval, std::int64_t size);

}  // namespace ratelimit
