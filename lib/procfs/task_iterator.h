#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"

namespace procfs {

// One task (thread) as the pinned task iterator (quillmark-bpf-pin) reports
// it, numbered in the pid namespace of whoever reads it.
struct IteratedTask {
  int tid = 0;
  int tgid = 0;         // its thread group's leader: the process
  char state = 0;       // the letter /proc shows, by TaskStateLetter
  int num_threads = 0;  // the thread group's, as /proc's stat field 20
  // The state and exit-state bits the letter is read from, the exit state
  // in the high half: tasks with the same bits show the same letter.
  std::uint64_t state_bits = 0;
  // The task's own CPU time (nanoseconds: sampled user and system time,
  // and the exact run time they are scaled to) and major page faults.
  std::uint64_t utime = 0, stime = 0, runtime = 0, majflt = 0;
  // A leader's only (zero on the other threads): its thread group's past
  // (threads gone), the user and system time /proc showed last, its start
  // (nanoseconds after boot), memory (pages) and name.
  std::uint64_t gone_utime = 0, gone_stime = 0, gone_runtime = 0,
                gone_majflt = 0;
  std::uint64_t shown_utime = 0, shown_stime = 0;
  std::uint64_t start_time = 0, vm_pages = 0, rss_pages = 0;
  std::array<char, 16> comm{};
  std::string_view name() const;  // comm up to its NUL
};

// Clock ticks for nanoseconds, as /proc prints times (rounding down).
std::int64_t NanosecondsToTicks(std::uint64_t ns);

// A process's figures as its /proc/<pid>/stat shows them, summed from the
// iterator's records of its threads (Add each, its leader's included).
struct IteratedProcess {
  std::uint64_t utime = 0, stime = 0, runtime = 0, majflt = 0;
  IteratedTask leader;  // a copy: a record read is gone after its call
  bool led = false;     // the leader's record was read

  void Add(const IteratedTask& t);
  // User and system time in nanoseconds, as the kernel scales the sampled
  // times to the run time for /proc (all zero without the leader).
  std::pair<std::uint64_t, std::uint64_t> Cpu() const;
  std::uint64_t MajorFaults() const;
};

// The kernel's split of `runtime` into user and system time in the ratio of
// the sampled `utime` and `stime`, neither going below what /proc showed
// last (`shownUtime`, `shownStime`): cputime_adjust of kernel/sched.
std::pair<std::uint64_t, std::uint64_t> AdjustedCpuTime(
    std::uint64_t utime, std::uint64_t stime, std::uint64_t runtime,
    std::uint64_t shownUtime, std::uint64_t shownStime);

// Reads the tasks of one iterator session: each open of the pinned file
// runs the iterator afresh, so concurrent readers never share one. A read
// that finds nothing ready yet (EAGAIN, on some kernels with many tasks) is
// tried again. Anything but whole records of the iterator's own layout is an
// error: a pin of another program, or a file that is no pin at all.
errors::Result<std::vector<IteratedTask>> ReadTaskIterator(
    const std::string& path);

// The same, handing each task to `each` as it is read, with no memory that
// grows with the number of tasks; a scrape's fast path.
errors::Status ForEachIteratedTask(
    const std::string& path,
    const std::function<void(const IteratedTask&)>& each);

// The state letter /proc shows for a task's state and exit-state bits, as
// Linux 5.14 and later map them ("RSDTtXZPI", idle tasks I, tasks waiting on
// an RT lock or frozen D). Kernels have changed this mapping; the collector
// checks it against /proc before relying on it.
char TaskStateLetter(std::uint32_t state, std::uint32_t exit_state);

}  // namespace procfs
