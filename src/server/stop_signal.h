#pragma once

#include <condition_variable>
#include <mutex>

namespace server {

// A one-shot signal: Close wakes every waiter, now and later.
//
// Thread safety: any thread may Close or Wait.
class StopSignal {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace server
