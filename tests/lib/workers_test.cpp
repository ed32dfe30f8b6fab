#include "lib/workers/workers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/workers/bounded_pool.h"

namespace workers {
namespace {

using namespace std::chrono_literals;

// A task never waits for another: the second runs while the first is
// still blocked.
TEST(WorkersTest, ATaskNeverQueuesBehindABusyOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_started, second_ran;
  workers::Run([&, released] {
    first_started.set_value();
    released.wait();
  });
  first_started.get_future().wait();
  workers::Run([&] { second_ran.set_value(); });
  EXPECT_EQ(second_ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
}

// A finished task's thread parks and takes a later task; what the task
// captured is gone by then (a scrape's captures hold the server's loop).
// Threads are told apart by their kernel ids, which, unlike the library's,
// are not handed out again soon after a thread ends.
TEST(WorkersTest, AThreadIsReusedAndATasksCapturesAreFreedWhenItEnds) {
  // Four at once, so some run on threads started for them and some, after
  // the test above, on parked ones.
  constexpr int kTasks = 4;
  std::latch together(kTasks);
  std::mutex mu;
  std::set<pid_t> seen;
  std::vector<std::weak_ptr<int>> watched;
  for (int i = 0; i < kTasks; ++i) {
    auto held = std::make_shared<int>(i);
    watched.push_back(held);
    workers::Run([&, held = std::move(held)] {
      together.arrive_and_wait();
      std::lock_guard lock(mu);
      seen.insert(::gettid());
    });
  }
  const auto all_freed = [&watched] {
    for (const auto& w : watched) {
      if (!w.expired()) return false;
    }
    return true;
  };
  for (int i = 0; i < 1000 && !all_freed(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(all_freed());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), std::size_t{kTasks});
  // A thread parks a moment after its task ends, and any parked thread may
  // take the next task: one of a few later tasks runs on a thread seen.
  bool reused = false;
  for (int i = 0; i < 50 && !reused; ++i) {
    std::this_thread::sleep_for(20ms);
    std::promise<pid_t> next;
    workers::Run([&next] { next.set_value(::gettid()); });
    reused = !seen.insert(next.get_future().get()).second;
  }
  EXPECT_TRUE(reused);
}

// A pool of one thread and a queue of two: beyond the two waiting behind the
// busy thread, work is refused rather than queued or given a thread; it all
// runs once the thread is free, on that one thread.
TEST(BoundedPoolTest, WorkBeyondTheQueueIsRefused) {
  BoundedPool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::mutex mu;
  std::set<pid_t> threads;
  std::latch ran(3);
  const auto note = [&] {
    std::lock_guard lock(mu);
    threads.insert(::gettid());
  };
  ASSERT_TRUE(pool.TryRun([&, released] {
    note();
    started.set_value();
    released.wait();
    ran.count_down();
  }));
  started.get_future().wait();
  EXPECT_TRUE(pool.TryRun([&] {
    note();
    ran.count_down();
  }));
  EXPECT_TRUE(pool.TryRun([&] {
    note();
    ran.count_down();
  }));
  EXPECT_FALSE(pool.TryRun([] { ADD_FAILURE() << "ran beyond the queue"; }));
  release.set_value();
  ran.wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 1u);
}

// The last owner of a pool may be one of its own tasks (a connection that
// holds the server's state, which holds the pool).
TEST(BoundedPoolTest, APoolMayBeDestroyedByItsOwnTask) {
  auto pool = std::make_shared<BoundedPool>(2, 4);
  std::promise<void> done;
  BoundedPool* raw = pool.get();
  ASSERT_TRUE(raw->TryRun([&done, owned = std::move(pool)]() mutable {
    owned.reset();
    done.set_value();
  }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace workers
