/*
 * Runs tasks on detached threads that share one State. TryRun queues a task, then wakes a sleeping
 * thread or starts another up to the limit; Work takes tasks in order until the pool is closed and
 * the queue is empty. Each thread holds its own reference to the State, so the mutex and queue
 * outlive the pool object.
 */
#include "lib/workers/bounded_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace workers {

struct BoundedPool::State {
  const std::size_t threads;
  const std::size_t queue;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> waiting;  // guarded by mu
  std::size_t started = 0;                    // guarded by mu
  std::size_t idle = 0;                       // guarded by mu
  bool closed = false;                        // guarded by mu

  State(std::size_t t, std::size_t q) : threads(t), queue(q) {}

  static void Work(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mu);
    while (true) {
      ++self->idle;
      self->wake.wait(lock,
                      [&] { return self->closed || !self->waiting.empty(); });
      --self->idle;
      if (self->waiting.empty()) return;  // closed, nothing left
      std::function<void()> task = std::move(self->waiting.front());
      self->waiting.pop_front();
      lock.unlock();
      task();
      // Captures are released while the mutex is free: one may own the pool, whose destructor
      // locks it.
      task = nullptr;
      lock.lock();
    }
  }
};

BoundedPool::BoundedPool(std::size_t threads, std::size_t queue)
    : state_(std::make_shared<State>(threads, queue)) {}

BoundedPool::~BoundedPool() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->wake.notify_all();
}

bool BoundedPool::TryRun(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  if (state_->waiting.size() >= state_->queue) return false;
  state_->waiting.push_back(std::move(task));
  // A woken thread counts as idle until it has the lock again, so idle is held against all waiting
  // tasks: 1 idle and 2 waiting starts another thread.
  if (state_->idle >= state_->waiting.size() ||
      state_->started == state_->threads) {
    state_->wake.notify_one();
    return true;
  }
  try {
    std::thread([state = state_] { State::Work(state); }).detach();
    ++state_->started;
  } catch (const std::system_error&) {
    // Queued all the same when a thread already works through the queue.
    if (state_->started == 0) {
      // The lock has been held since the push, so the last entry is still this task.
      state_->waiting.pop_back();
      return false;
    }
  }
  return true;
}

}  // namespace workers
