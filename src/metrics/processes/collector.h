#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/procfs/procfs.h"
#include "lib/procfs/task_iterator.h"
#include "lib/procfs/walk.h"
#include "src/metrics/metrics.h"
#include "src/metrics/processes/group_table.h"

namespace metrics {

// True for an error that means the process or thread went away while it was
// read: a does-not-exist cause, or "no such process" in the text.
bool isIgnoredError(const errors::Error& e);

// The whole file, trimmed, as a decimal unsigned 64-bit number.
errors::Result<std::uint64_t> readUintFromFile(const std::string& path);

// Process and thread counts, their scheduler states, and the kernel's limits
// on threads and pids, from a walk over every process and thread in /proc.
class ProcessesCollector : public collectorBase {
 public:
  // `proc` is walked; the limits come from `kernel` (threads-max, pid_max).
  ProcessesCollector(const std::string& proc, std::string kernel);
  ~ProcessesCollector() override;
  errors::Status Update(prom::MetricSink& sink) override;
  void describe(std::vector<typedDesc>& families) const override;
  // For tests: how many processes the process groups' table keeps, and how
  // many the task iterator's figures are kept for.
  std::size_t trackedForTest() const;
  std::size_t iteratedForTest() const;
  // With a task iterator set: counts with it from now on, once it agrees
  // with the walk (one WARN line when it cannot be used, one INFO line when
  // it is used). With process group rules: sends each group's families.
  void Configure(const exporter::CollectorSettings& settings) override;

  // How many scrapes the task iterator counts between two checks of it
  // against the walk.
  static constexpr std::uint64_t kCheckEvery = 1000;
  // For tests: changes what each read of the task iterator gave, before it
  // is counted or checked.
  using iteratedFilter =
      std::function<void(std::vector<procfs::IteratedTask>&)>;
  void setIteratedFilterForTest(iteratedFilter filter) {
    iteratedFilter_ = std::move(filter);
  }
  // Whether scrapes are counted by the task iterator now.
  bool iterating() const { return iterating_.load(std::memory_order_relaxed); }

 private:
  using stateTable = std::map<std::string, std::int32_t, std::less<>>;
  struct allocated {
    std::int64_t processes = 0;
    stateTable processStates;
    std::int64_t threads = 0;
    stateTable threadStates;
  };
  struct walk;  // the buffers of one walk

  // With `groups`, each process and thread also goes into its group.
  errors::Result<allocated> getAllocatedThreads(
      ProcessGroupTable* groups = nullptr) const;
  errors::Status getThreadStates(const procfs::Dir& proc, int pid,
                                 const procfs::ProcessStat& stat,
                                 stateTable& states, walk& w,
                                 ProcessGroupTable::Entry* group) const;

  // The fast path: one read of the pinned task iterator instead of the
  // walk (task_iterator.cpp); with `groups`, each process and thread
  // also goes into its group.
  errors::Result<allocated> countIterated(ProcessGroupTable* groups = nullptr);
  errors::Result<std::vector<procfs::IteratedTask>> readIterator() const;
  // The walk in place of the iterator that has just stopped.
  errors::Result<allocated> walkInstead(ProcessGroupTable* groups);
  // Compares the iterator with two walks around it; false (after an ERROR
  // line) when they disagree beyond what tasks changing state explain.
  bool checkIterator();
  // With process groups: compares each process's figures as the iterator
  // read them with /proc's stat read before and after it; false (after an
  // ERROR line) when a disagreement repeats.
  bool checkFigures(const std::unordered_map<int, procfs::ProcessStat>& before,
                    const std::unordered_map<int, procfs::ProcessStat>& after,
                    const std::vector<procfs::IteratedTask>& iterated);
  void stopIterating(std::string_view why, std::initializer_list<Attr> attrs);

  procfs::ProcRoot fs;  // unset when /proc could not be opened
  const std::string kernel_;
  const typedDesc threadAlloc;
  const typedDesc threadLimit;
  const typedDesc threadsState;
  const typedDesc procsState;
  const typedDesc pidUsed;
  const typedDesc pidMax;
  std::string iterator_;  // set before any scrape; empty: never used
  std::atomic<bool> iterating_{false};
  std::atomic<std::uint64_t> iterated_{0};  // scrapes counted by it
  std::mutex checkMu_;                      // one check at a time
  iteratedFilter iteratedFilter_;

  // Process groups (iterated_groups.cpp): set before any scrape when the
  // configuration has rules; one scrape at a time goes through the table.
  struct groupState {
    groupState(const exporter::ProcessGroupSettings& settings,
               CollectorLog& log, double boot);
    std::mutex mu;
    ProcessGroupTable table;
    // What the task iterator showed of each process (by pid) in the
    // scrape `scrape`: its threads summed, and their states. Kept across
    // scrapes, with the gone dropped, so a steady host allocates nothing.
    struct iteratedProcess {
      std::uint64_t scrape = 0;
      procfs::IteratedProcess figures;
      ProcessGroupTable::StateCounts states{};
    };
    std::unordered_map<int, iteratedProcess> iterated;
    std::uint64_t scrape = 0;
    iteratedProcess* last = nullptr;  // this scrape's last looked up
    int lastPid = 0;
    const double bootTime;  // seconds since the epoch
    const double ticks;     // clock ticks per second
    const double pageSize;  // bytes
  };
  std::unique_ptr<groupState> groups_;
  void configureGroups(const exporter::ProcessGroupSettings& settings);
  // Adds a task the iterator read to its process's figures.
  void iterateGroupTask(const procfs::IteratedTask& t);
  // Feeds the processes of this scrape's iterator read to the table, and
  // forgets those it did not show.
  void feedIteratedGroups();
};

std::shared_ptr<ProcessesCollector> NewProcessesCollector(
    const std::string& proc = "/proc", std::string kernel = "/proc/sys/kernel");

}  // namespace metrics
