#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace procfs {

// The kernel's process file system, or one process's task directory.
// Immutable once opened; any thread may use it. A default-constructed root
// is unset: paths through it are the bare file names.
class ProcRoot {
 public:
  ProcRoot() = default;

  // Checks that `path` exists, is a directory and answers a file-system
  // status query.
  static errors::Result<ProcRoot> Open(std::string path);

  bool set() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // `name` under the root ("/proc/softirqs"), or `name` itself when unset.
  std::string Path(std::string_view name) const;

  // The entries whose names are decimal integers (process or thread ids),
  // in directory order.
  errors::Result<std::vector<int>> ListIds() const;

 private:
  explicit ProcRoot(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// What the service uses of /proc/<pid>/stat.
struct ProcessStat {
  std::string comm;              // between the first "(" and the last ")"
  std::string state;             // field 3: R, S, D, Z, ...
  std::int64_t num_threads = 0;  // field 20
  std::int64_t majflt = 0;       // field 12, major page faults
  std::int64_t utime = 0;        // field 14, clock ticks
  std::int64_t stime = 0;        // field 15, clock ticks
  std::int64_t starttime = 0;    // field 22, clock ticks after boot
  std::int64_t vsize = 0;        // field 23, bytes
  std::int64_t rss = 0;          // field 24, pages
};

// Parses the text of a stat file. The comm may hold blanks and parentheses;
// fields 3 to 44 must all be there, and all but the state numeric.
errors::Result<ProcessStat> ParseProcessStat(std::string_view text);

// Reads <root>/<id>/stat (at most 1 MiB).
errors::Result<ProcessStat> ReadProcessStat(const ProcRoot& root, int id);

// One cpu line of /proc/schedstat.
struct CpuSchedStat {
  std::string cpu;  // the digits after "cpu"
  std::uint64_t running_ns = 0;
  std::uint64_t waiting_ns = 0;
  std::uint64_t timeslices = 0;
};

// The cpu lines of <root>/schedstat in file order; other lines are skipped.
errors::Result<std::vector<CpuSchedStat>> ReadSchedstat(const ProcRoot& root);
std::vector<CpuSchedStat> ParseSchedstat(std::string_view text);

// The rows of /proc/softirqs, one count per CPU column.
struct SoftirqCounts {
  std::vector<std::uint64_t> hi, timer, net_tx, net_rx, block, irq_poll,
      tasklet, sched, hrtimer, rcu;
};

errors::Result<SoftirqCounts> ReadSoftirqs(const ProcRoot& root);
errors::Result<SoftirqCounts> ParseSoftirqs(std::string_view text);

// The boot time, "btime" of the stat file at `statPath` ("/proc/stat"), in
// seconds since the epoch; nullopt when it cannot be read.
std::optional<double> ReadBootTime(const std::string& statPath);

// Reads a whole file of at most `limit` bytes.
errors::Result<std::string> ReadFile(const std::string& path,
                                     std::size_t limit = 1 << 20);

// The sentinel causes of reading and parsing errors.
errors::Error ErrFileRead();
errors::Error ErrFileParse();

}  // namespace procfs
