// The processes collector's process groups: their set-up, and the table fed
// by the task iterator's records.

#include <unistd.h>

#include "src/metrics/processes/collector.h"
#include "src/metrics/processes/process_identity.h"

namespace metrics {

ProcessesCollector::groupState::groupState(
    const exporter::ProcessGroupSettings& settings, CollectorLog& log,
    double boot)
    : table(settings, log),
      bootTime(boot),
      ticks(static_cast<double>(::sysconf(_SC_CLK_TCK))),
      pageSize(static_cast<double>(::sysconf(_SC_PAGESIZE))) {}

ProcessesCollector::~ProcessesCollector() = default;

void ProcessesCollector::configureGroups(
    const exporter::ProcessGroupSettings& settings) {
  if (settings.rules.empty() || !fs.set()) return;
  groups_ = std::make_unique<groupState>(
      settings, logger, procfs::ReadBootTime(fs.Path("stat")).value_or(0));
}

std::size_t ProcessesCollector::trackedForTest() const {
  if (!groups_) return 0;
  const std::lock_guard lock(groups_->mu);
  return groups_->table.tracked();
}

void ProcessesCollector::iterateGroupTask(const procfs::IteratedTask& t) {
  // A process's threads mostly come one after another (the iterator goes
  // by tid): one lookup for a run of them.
  auto& g = *groups_;
  if (g.last == nullptr || g.lastPid != t.tgid) {
    g.last = &g.iterated[t.tgid];
    g.lastPid = t.tgid;
    if (g.last->scrape != g.scrape) *g.last = {g.scrape, {}, {}};
  }
  g.last->figures.Add(t);
  ++g.last->states[ProcessGroupTable::StateIndex(t.state)];
}

void ProcessesCollector::feedIteratedGroups() {
  // /proc is read only for the processes the table has not matched yet.
  procfs::Dir proc;
  bool opened = false;
  std::string stat, comm;
  const auto identify =
      [&](int pid, std::string& exe,
          std::string& cmdline) -> std::optional<ProcessIdentity> {
    if (!opened && !proc.Open(-1, nullptr, fs.path())) return std::nullopt;
    opened = true;
    // The name as /proc shows it, which for kernel threads can be longer
    // than the task's own (a workqueue worker's adds its work).
    const auto shown = proc.ReadStat(pid, stat);
    if (!shown) return std::nullopt;
    comm = shown->comm;
    auto id = IdentifyProcess(proc.fd(), pid, exe, cmdline);
    if (id) id->comm = comm;
    return id;
  };
  const auto page = static_cast<std::uint64_t>(groups_->pageSize);
  auto& iterated = groups_->iterated;
  for (auto it = iterated.begin(); it != iterated.end();) {
    const auto& p = it->second;
    if (p.scrape != groups_->scrape) {
      it = iterated.erase(it);
      continue;
    }
    if (p.figures.led) {
      const procfs::IteratedTask& leader = p.figures.leader;
      const auto [utime, stime] = p.figures.Cpu();
      ProcessGroupTable::ThreadStates(
          groups_->table.Process(
              {.pid = leader.tid,
               .starttime = procfs::NanosecondsToTicks(leader.start_time),
               .comm = leader.name(),
               .utime = procfs::NanosecondsToTicks(utime),
               .stime = procfs::NanosecondsToTicks(stime),
               .majflt = static_cast<std::int64_t>(p.figures.MajorFaults()),
               .vsize = static_cast<std::int64_t>(leader.vm_pages * page),
               .rssPages = static_cast<std::int64_t>(leader.rss_pages),
               .numThreads = leader.num_threads},
              identify),
          p.states);
    }
    ++it;
  }
}

std::size_t ProcessesCollector::iteratedForTest() const {
  if (!groups_) return 0;
  const std::lock_guard lock(groups_->mu);
  return groups_->iterated.size();
}

}  // namespace metrics
