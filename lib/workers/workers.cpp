#include "lib/workers/workers.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace workers {
namespace {

// How long a thread stays parked: longer than the scrape intervals in use,
// so threads are kept across scrapes, not across quiet hours.
constexpr std::chrono::minutes kParked(5);

struct Pool {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> handed;  // each one to an idle thread
  std::size_t idle = 0;
};

// Never destroyed: parked threads wait on it until the process ends.
Pool& ThePool() {
  static Pool* const pool = new Pool;
  return *pool;
}

void Park(Pool& pool) {
  std::unique_lock lock(pool.mu);
  while (true) {
    ++pool.idle;
    const bool handed = pool.wake.wait_for(
        lock, kParked, [&pool] { return !pool.handed.empty(); });
    --pool.idle;
    if (!handed) return;
    std::function<void()> task = std::move(pool.handed.front());
    pool.handed.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace

void Run(std::function<void()> task) {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    // Every task handed over and not yet taken has an idle thread of its
    // own waiting to take it.
    if (pool.idle > pool.handed.size()) {
      pool.handed.push_back(std::move(task));
      pool.wake.notify_one();
      return;
    }
  }
  std::thread([&pool, task = std::move(task)]() mutable {
    task();
    task = nullptr;
    Park(pool);
  }).detach();
}

}  // namespace workers
