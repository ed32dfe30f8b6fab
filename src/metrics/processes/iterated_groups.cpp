// The processes collector's process groups: their table, fed by the walk,
// and what a process shows for matching.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "src/metrics/processes.h"

namespace metrics {
namespace {

// The longest command line read for matching: patterns look at its start.
constexpr std::size_t kMaxCmdline = 64 * 1024;

}  // namespace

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

// The executable, command line and user of `pid` under the open /proc
// `procFd`; nullopt when the process is gone.
std::optional<ProcessIdentity> IdentifyProcess(int procFd, int pid,
                                               std::string& exe,
                                               std::string& cmdline) {
  char rel[48];
  const auto end = std::to_chars(rel, rel + 20, pid).ptr;
  *end = '\0';
  struct stat st {};
  if (::fstatat(procFd, rel, &st, 0) != 0) return std::nullopt;

  std::memcpy(end, "/cmdline", 9);
  // Grown as the command line needs: most are short, and a buffer of the
  // whole limit would be cleared for every new process.
  cmdline.resize(4096);
  std::size_t used = 0;
  if (const int fd = ::openat(procFd, rel, O_RDONLY | O_CLOEXEC); fd >= 0) {
    while (true) {
      if (used == cmdline.size()) {
        if (used >= kMaxCmdline) break;
        cmdline.resize(std::min(used * 2, kMaxCmdline));
      }
      const ssize_t n =
          ::read(fd, cmdline.data() + used, cmdline.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  cmdline.resize(used);
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  const std::size_t argv0 = std::min(cmdline.find('\0'), cmdline.size());
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');

  std::memcpy(end, "/exe", 5);
  exe.resize(4096);
  const ssize_t n = ::readlinkat(procFd, rel, exe.data(), exe.size());
  if (n > 0) {
    exe.resize(static_cast<std::size_t>(n));
  } else {
    // Not ours to read (another user's process), or a kernel thread: the
    // command line's first argument stands in.
    exe.assign(cmdline, 0, argv0);
  }
  ProcessIdentity id;
  id.exe = exe;
  id.cmdline = cmdline;
  id.uid = st.st_uid;
  return id;
}

}  // namespace metrics
