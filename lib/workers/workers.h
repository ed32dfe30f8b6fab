#pragma once

#include <functional>

// Threads for work that must not wait for other work: each task starts at
// once on a thread of its own. A thread whose task is done stays parked for
// the next one a while instead of ending, so a scrape every few seconds
// finds its threads started and warm (their stacks, their allocator caches)
// rather than paying for new ones.
namespace workers {

// Runs `task` on an idle parked thread, or on a new thread when none is
// idle; never queues it behind another task. The task's captures are
// destroyed when it returns, before its thread parks. Throws
// std::system_error when a needed thread cannot be started.
void Run(std::function<void()> task);

}  // namespace workers
