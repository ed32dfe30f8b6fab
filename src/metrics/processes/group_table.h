#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/prom/sink.h"
#include "src/exporter/process_groups.h"
#include "src/metrics/log.h"
#include "src/metrics/metrics.h"
#include "src/metrics/processes/process_identity.h"

namespace metrics {

// The processes collector's process groups: which group each process is in,
// and what each group's processes have used. A scrape goes Begin, then
// Process for each process (and ThreadState for each of its threads), then
// Send. Processes are matched against the rules once, when first seen, and
// again when their name changes (an exec); the table keeps one entry per
// live process, dropped when the process is gone. A group's CPU time and
// page faults are counters: what a gone process had used by the last scrape
// that saw it stays in its group, and so does what a process had used by
// the scrape before it moved to another group. Not thread-safe: the
// collector holds one scrape at a time here.
class ProcessGroupTable {
 public:
  // The thread states counted per group, by letter; any other counts as '?'.
  static constexpr std::string_view kStates = "RSDTtXZPIWK?";
  // The group that processes of groups over max_groups are counted in.
  static constexpr std::string_view kOverflowGroup = "_overflow";

  ProcessGroupTable(exporter::ProcessGroupSettings settings, CollectorLog& log);

  // What one process showed in this scrape.
  struct Reading {
    int pid = 0;
    std::int64_t starttime = 0;  // clock ticks after boot
    std::string_view comm;
    std::int64_t utime = 0, stime = 0;  // clock ticks
    std::int64_t majflt = 0;
    std::int64_t vsize = 0;     // bytes
    std::int64_t rssPages = 0;  // pages
    std::int64_t numThreads = 0;
  };
  // The rest of what matching needs, read only for a process not matched
  // before; nullopt when it is gone. A comm it gives is matched instead of
  // the reading's.
  using Identify = std::function<std::optional<ProcessIdentity>(
      int pid, std::string& exe, std::string& cmdline)>;

  void Begin();
  // The process's entry for ThreadState, or nullptr when it is in no group.
  struct Entry;
  Entry* Process(const Reading& r, const Identify& identify);
  static void ThreadState(Entry* e, char state);
  // Thread counts by state, at the index of kStates that StateIndex gives.
  using StateCounts = std::array<std::int32_t, kStates.size()>;
  static std::size_t StateIndex(char state);
  static void ThreadStates(Entry* e, const StateCounts& counts);

  // The descriptors of the group families, and the samples of this scrape.
  struct Families {
    typedDesc processes, threads, threadStates, cpu, memory, majorFaults,
        oldestStart;
  };
  // The same descriptors for every collector and scrape.
  static const Families& families();
  // Retires the processes this scrape did not see and sends every group's
  // samples. `bootTime` is the boot's wall-clock time in seconds, `ticks`
  // the clock ticks per second, `pageSize` the page size in bytes.
  using Emit = std::function<void(errors::Result<prom::ConstSample>&&)>;
  void Send(const Emit& emit, double bootTime, double ticks, double pageSize);

  // For tests: how many processes the table keeps.
  std::size_t tracked() const { return entries_.size(); }

  // The user's name for `uid` (the passwd database, cached), or the uid in
  // decimal when it has none.
  const std::string& UserName(std::uint32_t uid);

  struct Entry {
    std::int64_t starttime = 0;
    std::string comm;  // at most 15 bytes: kept inline
    std::int32_t group = -1;
    std::uint64_t seen = 0;
    std::int64_t utime = 0, stime = 0, majflt = 0;
    // What the process had used when it joined its group.
    std::int64_t baseUtime = 0, baseStime = 0, baseMajflt = 0;
    std::int64_t vsize = 0, rssPages = 0, numThreads = 0;
    StateCounts threads{};
  };

 private:
  struct Group {
    std::string name;
    // Used by processes that are gone or moved on.
    std::int64_t pastUtime = 0, pastStime = 0, pastMajflt = 0;
  };

  std::int32_t GroupIndex(const std::string& name);
  void Leave(Entry& e);

  const exporter::ProcessGroupSettings settings_;
  CollectorLog& log_;
  std::unordered_map<int, Entry> entries_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::int32_t> byName_;
  std::unordered_map<std::uint32_t, std::string> users_;
  std::uint64_t scrape_ = 0;
  // The group names refused for max_groups, each told once (at most
  // kMaxRefusedTold of them: a template can make endless names).
  static constexpr std::size_t kMaxRefusedTold = 1024;
  std::unordered_set<std::string> refused_;
  std::string exe_, cmdline_;  // buffers for Identify
};

}  // namespace metrics
