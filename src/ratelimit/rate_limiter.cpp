#include "src/ratelimit/rate_limiter.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ratelimit {

struct RateLimiter::State {
  State(std::chrono::nanoseconds interval, std::int64_t size)
      : limit(interval), capacity(size), tokens(size) {}

  // Puts one token in if there is room; a full bucket gives up at once.
  void Put() {
    std::int64_t n = tokens.load(std::memory_order_relaxed);
    while (n < capacity &&
           !tokens.compare_exchange_weak(n, n + 1, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
  }

  bool Take() {
    std::int64_t n = tokens.load(std::memory_order_relaxed);
    while (n > 0 &&
           !tokens.compare_exchange_weak(n, n - 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    }
    return n > 0;
  }

  // The refill task: one token per firing of a ticker with period `limit`.
  // Firings missed while the task was held up are dropped, not piled up.
  void startRefreshTokens() {
    auto next = After(std::chrono::steady_clock::now());
    std::unique_lock lock(mu);
    while (!stopped) {
      if (stop.wait_until(lock, next, [this] { return stopped; })) return;
      Put();
      const auto now = std::chrono::steady_clock::now();
      next = After(next);
      if (next <= now) next = After(now);
    }
  }

  // One interval after `t`, held at the clock's end rather than wrapping
  // round to the past, where every wait would end at once.
  std::chrono::steady_clock::time_point After(
      std::chrono::steady_clock::time_point t) const {
    const auto room = std::chrono::steady_clock::time_point::max() - t;
    return limit >= room ? std::chrono::steady_clock::time_point::max()
                         : t + limit;
  }

  const std::chrono::nanoseconds limit;
  const std::int64_t capacity;
  std::atomic<std::int64_t> tokens;
  std::mutex mu;
  std::condition_variable stop;
  bool stopped = false;  // guarded by mu
};

RateLimiter::~RateLimiter() {
  // The service keeps its limiter for good; a limiter that goes away (in
  // tests) ends its refill task instead of leaving it behind.
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->stop.notify_all();
}

errors::Status RateLimiter::Get() {
  if (state_->Take()) return errors::Ok();
  return std::unexpected(errors::Error("rate limited"));
}

errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(
    std::chrono::nanoseconds interval, std::int64_t size) {
  if (size <= 0)
    return std::unexpected(errors::Error("limit must be greater than zero"));
  if (interval <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(errors::Error("invalid limit"));
  }
  auto state = std::make_shared<RateLimiter::State>(interval, size);
  std::thread([state] { state->startRefreshTokens(); }).detach();
  return std::shared_ptr<RateLimiter>(new RateLimiter(std::move(state)));
}

}  // namespace ratelimit
