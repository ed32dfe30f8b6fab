#pragma once

#include <cstdint>
#include <functional>
#include <string>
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
};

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
