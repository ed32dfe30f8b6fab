#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace workers {

// A fixed number of threads working through a queue of fixed size, for work
// that a flood must not multiply: a password hash costs tens of
// milliseconds of CPU by design, and a thread of its own for each one would
// let a stream of wrong passwords take every core and a thread each.
// Threads start when work first needs them and then stay; they are never
// joined, so the pool may be destroyed from one of its own tasks.
//
// Thread safety: TryRun may be called from any thread.
class BoundedPool {
 public:
  // REQUIRES: threads > 0.
  BoundedPool(std::size_t threads, std::size_t queue);
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues `task` for the next free thread; false, with nothing queued,
  // when `queue` tasks already wait or a thread cannot be started. The
  // task's captures are destroyed on its thread once it has run.
  bool TryRun(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace workers
