#include "lib/procfs/task_iterator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "lib/procfs/path_error.h"
#include "lib/procfs/task_record.h"

namespace procfs {
namespace {

// How often a read that finds nothing ready is tried again before the
// session counts as failed.
constexpr int kEmptyReadRetries = 1000;

// State bits of the kernel (include/linux/sched.h) that the letters depend
// on; stable since 5.14 but for the two that 6.1 renumbered, which the
// collector's check against /proc would catch.
constexpr std::uint32_t kReportMask = 0x7f;  // running to parked, zombie
constexpr std::uint32_t kUninterruptible = 0x2;
constexpr std::uint32_t kIdle = 0x402;  // uninterruptible, no load
constexpr std::uint32_t kRtLockWait = 0x1000;
constexpr std::uint32_t kFrozen = 0x8000;
constexpr std::uint32_t kReportIdle = 0x80;

// The kernel scales with a 128-bit product, as must the copy of its sums.
__extension__ typedef unsigned __int128 uint128;

}  // namespace

char TaskStateLetter(std::uint32_t state, std::uint32_t exit_state) {
  std::uint32_t report = (state | exit_state) & kReportMask;
  if ((state & kIdle) == kIdle) report = kReportIdle;
  if ((state & kRtLockWait) != 0 || (state & kFrozen) != 0) {
    report = kUninterruptible;
  }
  static constexpr char kLetters[] = "RSDTtXZPI";
  return kLetters[std::bit_width(report)];
}

std::string_view IteratedTask::name() const {
  return {comm.data(), ::strnlen(comm.data(), comm.size())};
}

void IteratedProcess::Add(const IteratedTask& t) {
  utime += t.utime;
  stime += t.stime;
  runtime += t.runtime;
  majflt += t.majflt;
  if (t.tid == t.tgid) {
    leader = t;
    led = true;
  }
}

std::pair<std::uint64_t, std::uint64_t> IteratedProcess::Cpu() const {
  if (!led) return {0, 0};
  return AdjustedCpuTime(utime + leader.gone_utime, stime + leader.gone_stime,
                         runtime + leader.gone_runtime, leader.shown_utime,
                         leader.shown_stime);
}

std::uint64_t IteratedProcess::MajorFaults() const {
  return majflt + leader.gone_majflt;
}

std::int64_t NanosecondsToTicks(std::uint64_t ns) {
  static const auto perTick =
      1'000'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::int64_t>(ns / perTick);
}

std::pair<std::uint64_t, std::uint64_t> AdjustedCpuTime(
    std::uint64_t utime, std::uint64_t stime, std::uint64_t runtime,
    std::uint64_t shownUtime, std::uint64_t shownStime) {
  // What was shown stands while the run time has not passed it.
  if (shownUtime + shownStime >= runtime) return {shownUtime, shownStime};
  if (stime == 0) {
    utime = runtime;
  } else if (utime == 0) {
    stime = runtime;
  } else {
    stime = static_cast<std::uint64_t>(static_cast<uint128>(stime) * runtime /
                                       (stime + utime));
    stime = std::min(stime, runtime);
  }
  // Neither part goes back: the run time only grows, so holding one part
  // keeps the other from going back too.
  stime = std::max(stime, shownStime);
  utime = runtime - stime;
  if (utime < shownUtime) {
    utime = shownUtime;
    stime = runtime - utime;
  }
  return {utime, stime};
}

errors::Status ForEachIteratedTask(
    const std::string& path,
    const std::function<void(const IteratedTask&)>& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  // The iterator hands out up to 32 KiB per read; a buffer on the stack is
  // in memory already at every scrape, where one on the heap this large
  // would be mapped and faulted in afresh.
  constexpr std::size_t kSize = sizeof(qm_task_record);
  char buffer[64 * 1024];
  std::size_t held = 0;  // bytes of a record cut by the last read
  std::size_t total = 0;
  int empty = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + held, sizeof buffer - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && ++empty <= kEmptyReadRetries) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, e));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    const std::size_t have = held + static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; at + kSize <= have; at += kSize) {
      qm_task_record r;
      std::memcpy(&r, buffer + at, kSize);
      if (r.magic != QM_TASK_RECORD_MAGIC) {
        ::close(fd);
        return std::unexpected(
            errors::Errorf("{}: not the task iterator of this agent", path));
      }
      IteratedTask t{
          r.tid, r.tgid, TaskStateLetter(r.state, r.exit_state), r.nr_threads,
          std::uint64_t{r.exit_state} << 32 | std::uint64_t{r.state}};
      t.utime = r.utime;
      t.stime = r.stime;
      t.runtime = r.runtime;
      t.majflt = r.maj_flt;
      t.gone_utime = r.gone_utime;
      t.gone_stime = r.gone_stime;
      t.gone_runtime = r.gone_runtime;
      t.gone_majflt = r.gone_maj_flt;
      t.shown_utime = r.shown_utime;
      t.shown_stime = r.shown_stime;
      t.start_time = r.start_time;
      t.vm_pages = r.vm_pages;
      t.rss_pages = r.rss_pages;
      std::memcpy(t.comm.data(), r.comm, t.comm.size());
      each(t);
    }
    held = have - at;
    std::memmove(buffer, buffer + at, held);
  }
  ::close(fd);
  // Too little for one record, but another program's all the same.
  unsigned magic = QM_TASK_RECORD_MAGIC;
  if (held >= sizeof magic) std::memcpy(&magic, buffer, sizeof magic);
  if (magic != QM_TASK_RECORD_MAGIC) {
    return std::unexpected(
        errors::Errorf("{}: not the task iterator of this agent", path));
  }
  if (held != 0) {
    return std::unexpected(errors::Errorf(
        "{}: {} bytes are no whole number of task records", path, total));
  }
  // The reader itself is always among the tasks: no record at all means no
  // task iterator.
  if (total == 0) {
    return std::unexpected(errors::Errorf("{}: no task records", path));
  }
  return errors::Ok();
}

errors::Result<std::vector<IteratedTask>> ReadTaskIterator(
    const std::string& path) {
  std::vector<IteratedTask> tasks;
  QM_RETURN_IF_ERROR(ForEachIteratedTask(
      path, [&tasks](const IteratedTask& t) { tasks.push_back(t); }));
  return tasks;
}

}  // namespace procfs
