// The processes collector's fast path: counting with the pinned task
// iterator, and checking it against the walk of /proc.

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "lib/procfs/walk.h"
#include "src/metrics/processes/collector.h"

namespace metrics {
namespace {

// One task as a walk of /proc saw it.
struct walkedTask {
  int tgid = 0;
  char state = 0;
  std::int64_t numThreads = -1;  // the process's, for a leader only
};
using walkedTasks = std::unordered_map<int, walkedTask>;

// Each process's own stat, by pid.
using walkedProcesses = std::unordered_map<int, procfs::ProcessStat>;

// Every task /proc shows, with its state, and with `processes` each
// process's stat too; tasks that go while they are read are left out, as
// the walk leaves them out.
errors::Result<walkedTasks> walkTasks(const std::string& root,
                                      walkedProcesses* processes = nullptr) {
  procfs::Dir proc, task;
  std::vector<int> pids, tids;
  std::vector<char> dirents;
  std::string buffer;
  QM_RETURN_IF_ERROR(proc.Open(-1, nullptr, root));
  QM_RETURN_IF_ERROR(proc.ListIds(pids, dirents));
  walkedTasks tasks;
  tasks.reserve(pids.size() * 2);
  for (const int pid : pids) {
    const auto stat = proc.ReadStat(pid, buffer);
    if (!stat) {
      if (isIgnoredError(stat.error())) continue;
      return std::unexpected(stat.error());
    }
    const char state = stat->state.empty() ? '?' : stat->state[0];
    tasks[pid] = {pid, state, stat->num_threads};
    if (processes != nullptr) (*processes)[pid] = *stat;
    char rel[32];
    const auto end = std::to_chars(rel, rel + 20, pid).ptr;
    std::memcpy(end, "/task", 6);
    if (auto opened = task.Open(proc.fd(), rel, root + "/" + rel); !opened) {
      if (isIgnoredError(opened.error())) continue;
      return std::unexpected(opened.error());
    }
    if (auto listed = task.ListIds(tids, dirents); !listed) {
      if (isIgnoredError(listed.error())) continue;
      return std::unexpected(listed.error());
    }
    for (const int tid : tids) {
      if (tid == pid) continue;
      const auto thread = task.ReadStat(tid, buffer);
      if (!thread) {
        if (isIgnoredError(thread.error())) continue;
        return std::unexpected(thread.error());
      }
      tasks[tid] = {pid, thread->state.empty() ? '?' : thread->state[0]};
    }
  }
  return tasks;
}

constexpr std::string_view kIteratorFailed =
    "Task iterator failed, walking /proc from now on";

std::string_view letter(const char& c) { return std::string_view(&c, 1); }

// Whether /proc here numbers tasks as this process's own pid namespace
// does, the one the task iterator reports in.
bool sameNamespace(const std::string& root) {
  char link[32] = {};
  const ssize_t n = ::readlink((root + "/self").c_str(), link, sizeof link - 1);
  int shown = 0;
  return n > 0 && std::from_chars(link, link + n, shown).ec == std::errc() &&
         shown == ::getpid();
}

// One task as /proc shows it now, read on its own; nothing when it is gone
// (or is no longer a thread of `tgid`).
std::optional<walkedTask> observeTask(const std::string& root, int tgid,
                                      int tid) {
  procfs::Dir task;
  std::string buffer;
  if (!task.Open(-1, nullptr, root + "/" + std::to_string(tgid) + "/task")) {
    return std::nullopt;
  }
  const auto stat = task.ReadStat(tid, buffer);
  if (!stat) return std::nullopt;
  return walkedTask{tgid, stat->state.empty() ? '?' : stat->state[0],
                    tid == tgid ? stat->num_threads : -1};
}

// One task in /proc, read before and after the iterator, against the
// iterator's record of it.
struct comparison {
  enum kind { unstable, agrees, missing, state, threads } kind = unstable;
  walkedTask proc;
  procfs::IteratedTask iterated;
};

comparison compareTask(int tid, const walkedTask& was, const walkedTask* now,
                       const procfs::IteratedTask* seen) {
  if (now == nullptr || now->state != was.state || now->tgid != was.tgid) {
    return {};
  }
  if (seen == nullptr) return {comparison::missing, was, {}};
  if (seen->state != was.state || seen->tgid != was.tgid) {
    return {comparison::state, was, *seen};
  }
  if (tid == was.tgid && was.numThreads == now->numThreads &&
      seen->num_threads != was.numThreads) {
    return {comparison::threads, was, *seen};
  }
  return {comparison::agrees, {}, {}};
}

// The state bits of every task whose letter the iterator read as /proc
// showed it, /proc steady around the read. The letter is a function of the
// bits alone, so a disagreement on bits in here is a task that changed
// state while it was read, not a wrong reading.
using agreedBits = std::unordered_set<std::uint64_t>;

bool explained(const comparison& c, const agreedBits& agreed) {
  return c.kind == comparison::state && c.proc.tgid == c.iterated.tgid &&
         agreed.contains(c.iterated.state_bits);
}

// A task that disagreed with the iterator, to be looked at again.
struct suspect {
  int tid = 0;
  int tgid = 0;
  int disagreements = 0;
  comparison last;
};

// How many tasks that disagree are looked at again: a wrong reading of a
// state is the same for every task in it, so a few show it.
constexpr std::size_t kMaxSuspects = 64;
constexpr int kConfirmations = 3;
constexpr int kCheckRounds = 10;

// A task can change state and back between the two walks (a thread that
// wakes for a moment), so one disagreement is no proof. A wrong reading
// repeats every time the task is in that state; churn does not. A
// disagreement on bits that other tasks showed rightly is churn at once;
// any other suspect is looked at again, alone, with a fresh read of the
// iterator between: one agreement clears it, kConfirmations disagreements
// with /proc steady around them condemn the iterator, and a task still
// unsettled after kCheckRounds looks is churn. Returns the condemning
// suspect, if any.
template <class Read>
errors::Result<std::optional<suspect>> recheck(const std::string& root,
                                               const Read& read,
                                               const agreedBits& agreed,
                                               std::vector<suspect> suspects) {
  std::vector<std::optional<walkedTask>> was(suspects.size());
  std::unordered_map<int, const procfs::IteratedTask*> seen;
  for (int round = 1; round < kCheckRounds && !suspects.empty(); ++round) {
    for (std::size_t i = 0; i < suspects.size(); ++i) {
      was[i] = observeTask(root, suspects[i].tgid, suspects[i].tid);
    }
    const auto iterated = read();
    if (!iterated) return std::unexpected(iterated.error());
    seen.clear();
    for (const auto& s : suspects) seen[s.tid] = nullptr;
    for (const auto& t : *iterated) {
      if (const auto it = seen.find(t.tid); it != seen.end()) it->second = &t;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < suspects.size(); ++i) {
      suspect s = suspects[i];
      const auto now = observeTask(root, s.tgid, s.tid);
      const comparison c =
          was[i]
              ? compareTask(s.tid, *was[i], now ? &*now : nullptr, seen[s.tid])
              : comparison{};
      if (c.kind == comparison::agrees) continue;
      if (c.kind != comparison::unstable && !explained(c, agreed)) {
        s.last = c;
        if (++s.disagreements == kConfirmations) return s;
      }
      suspects[kept++] = s;
    }
    suspects.resize(kept);
  }
  return std::nullopt;
}

// A process's figures as the iterator read them against /proc's stat read
// before and after it, for the same process (start and name unchanged).
// The counts that only grow (CPU time, faults) lie between the two reads;
// CPU time within a tick either way, as /proc rounds user and system time
// down each on its own. Memory lies between the two reads' smaller and
// larger. Start and name are equal; /proc's name may go on where the
// task's own ends (a kernel thread's full name, a workqueue worker's
// work). Returns the figure that disagrees, with both values.
struct figureDisagreement {
  std::string_view figure;
  std::string proc, iterator;
};

figureDisagreement disagreement(std::string_view figure, std::int64_t proc,
                                std::int64_t iterator) {
  return {figure, std::to_string(proc), std::to_string(iterator)};
}

std::optional<figureDisagreement> compareFigures(
    const procfs::ProcessStat& was, const procfs::ProcessStat& now,
    const procfs::IteratedProcess& seen, std::int64_t pageSize) {
  const procfs::IteratedTask& leader = seen.leader;
  const std::int64_t start = procfs::NanosecondsToTicks(leader.start_time);
  if (start != was.starttime) {
    return disagreement("start time", was.starttime, start);
  }
  if (!std::string_view(was.comm).starts_with(leader.name())) {
    return figureDisagreement{"name", was.comm, std::string(leader.name())};
  }
  const auto within = [](std::int64_t v, std::int64_t a, std::int64_t b) {
    return std::min(a, b) <= v && v <= std::max(a, b);
  };
  const auto [utime, stime] = seen.Cpu();
  const std::int64_t cpu =
      procfs::NanosecondsToTicks(utime) + procfs::NanosecondsToTicks(stime);
  if (!within(cpu, was.utime + was.stime - 1, now.utime + now.stime + 1)) {
    return disagreement("CPU time", was.utime + was.stime, cpu);
  }
  const auto majflt = static_cast<std::int64_t>(seen.MajorFaults());
  if (!within(majflt, was.majflt, now.majflt)) {
    return disagreement("major faults", was.majflt, majflt);
  }
  const auto vsize = static_cast<std::int64_t>(leader.vm_pages) * pageSize;
  if (!within(vsize, was.vsize, now.vsize)) {
    return disagreement("virtual memory", was.vsize, vsize);
  }
  const auto rss = static_cast<std::int64_t>(leader.rss_pages);
  if (!within(rss, was.rss, now.rss)) {
    return disagreement("resident memory", was.rss, rss);
  }
  return std::nullopt;
}

bool sameProcess(const procfs::ProcessStat& a, const procfs::ProcessStat& b) {
  return a.starttime == b.starttime && a.comm == b.comm;
}

// Each process the iterator read, its threads summed.
std::unordered_map<int, procfs::IteratedProcess> iteratedProcesses(
    const std::vector<procfs::IteratedTask>& tasks) {
  std::unordered_map<int, procfs::IteratedProcess> processes;
  for (const auto& t : tasks) processes[t.tgid].Add(t);
  return processes;
}

}  // namespace

void ProcessesCollector::Configure(
    const exporter::CollectorSettings& settings) {
  configureGroups(settings.ProcessGroups);
  iterator_ = settings.ProcessesTaskIterator;
  if (iterator_.empty() || !fs.set()) return;
  const auto refuse = [&](const Attr& why) {
    logger.Warn("Cannot count processes with the task iterator, walking /proc",
                {{"path", iterator_}, why});
  };
  if (!sameNamespace(fs.path())) {
    refuse({"reason", "/proc belongs to another pid namespace"});
    return;
  }
  if (const auto tasks = readIterator(); !tasks) {
    refuse({"error", tasks.error()});
    return;
  }
  iterating_.store(true, std::memory_order_relaxed);
  if (!checkIterator()) return;
  logger.Info("Counting processes with the task iterator",
              {{"path", iterator_}});
}

errors::Result<std::vector<procfs::IteratedTask>>
ProcessesCollector::readIterator() const {
  auto tasks = procfs::ReadTaskIterator(iterator_);
  if (tasks && iteratedFilter_) iteratedFilter_(*tasks);
  return tasks;
}

void ProcessesCollector::stopIterating(std::string_view why,
                                       std::initializer_list<Attr> attrs) {
  // Only the first reason is told; the walk counts from now on.
  if (!iterating_.exchange(false, std::memory_order_relaxed)) return;
  logger.Error(why, attrs);
}

bool ProcessesCollector::checkIterator() {
  const std::lock_guard lock(checkMu_);
  if (!iterating()) return false;
  // With process groups, each process's figures are checked too.
  walkedProcesses processesBefore, processesAfter;
  const auto before =
      walkTasks(fs.path(), groups_ ? &processesBefore : nullptr);
  const auto iterated = readIterator();
  const auto after = walkTasks(fs.path(), groups_ ? &processesAfter : nullptr);
  const auto figuresAgree = [&] {
    return !groups_ || checkFigures(processesBefore, processesAfter, *iterated);
  };
  if (!iterated) {
    stopIterating(kIteratorFailed,
                  {{"path", iterator_}, {"error", iterated.error()}});
    return false;
  }
  for (const auto* walked : {&before, &after}) {
    if (!*walked) {
      stopIterating("Cannot check the task iterator, walking /proc from now on",
                    {{"path", iterator_}, {"error", walked->error()}});
      return false;
    }
  }
  std::unordered_map<int, const procfs::IteratedTask*> byTid;
  byTid.reserve(iterated->size());
  for (const auto& t : *iterated) byTid[t.tid] = &t;
  // Every task /proc showed in the same state before and after the read
  // should be in it, in that state and thread group.
  agreedBits agreed;
  std::vector<suspect> disagreeing;
  for (const auto& [tid, was] : *before) {
    const auto still = after->find(tid);
    const auto seen = byTid.find(tid);
    const comparison c =
        compareTask(tid, was, still == after->end() ? nullptr : &still->second,
                    seen == byTid.end() ? nullptr : seen->second);
    if (c.kind == comparison::unstable) continue;
    if (c.kind == comparison::agrees || c.kind == comparison::threads) {
      agreed.insert(seen->second->state_bits);
    }
    if (c.kind != comparison::agrees)
      disagreeing.push_back({tid, was.tgid, 1, c});
  }
  std::vector<suspect> suspects;
  for (const suspect& s : disagreeing) {
    if (explained(s.last, agreed)) continue;
    suspects.push_back(s);
    if (suspects.size() == kMaxSuspects) break;
  }
  if (suspects.empty()) return figuresAgree();
  const auto condemned = recheck(
      fs.path(), [this] { return readIterator(); }, agreed,
      std::move(suspects));
  if (!condemned) {
    stopIterating(kIteratorFailed,
                  {{"path", iterator_}, {"error", condemned.error()}});
    return false;
  }
  if (!*condemned) return figuresAgree();
  const int tid = (*condemned)->tid;
  const comparison& c = (*condemned)->last;
  switch (c.kind) {
    case comparison::missing:
      stopIterating(
          "Task iterator misses a task of /proc, walking /proc from now on",
          {{"path", iterator_}, {"task", tid}, {"proc", letter(c.proc.state)}});
      break;
    case comparison::state:
      stopIterating(
          "Task iterator disagrees with /proc, walking /proc from now on",
          {{"path", iterator_},
           {"task", tid},
           {"proc", letter(c.proc.state)},
           {"iterator", letter(c.iterated.state)},
           {"proc_process", c.proc.tgid},
           {"iterator_process", c.iterated.tgid}});
      break;
    default:
      stopIterating(
          "Task iterator disagrees with /proc on a thread count, walking "
          "/proc from now on",
          {{"path", iterator_},
           {"task", tid},
           {"proc_threads", c.proc.numThreads},
           {"iterator_threads", c.iterated.num_threads}});
      break;
  }
  return false;
}

bool ProcessesCollector::checkFigures(
    const std::unordered_map<int, procfs::ProcessStat>& before,
    const std::unordered_map<int, procfs::ProcessStat>& after,
    const std::vector<procfs::IteratedTask>& iterated) {
  const auto pageSize = static_cast<std::int64_t>(groups_->pageSize);
  const auto seen = iteratedProcesses(iterated);
  struct suspectProcess {
    int pid = 0;
    int disagreements = 1;
    figureDisagreement last;
  };
  std::vector<suspectProcess> suspects;
  for (const auto& [pid, was] : before) {
    const auto now = after.find(pid);
    const auto it = seen.find(pid);
    if (now == after.end() || !sameProcess(was, now->second) ||
        it == seen.end() || !it->second.led) {
      continue;
    }
    if (const auto d = compareFigures(was, now->second, it->second, pageSize)) {
      suspects.push_back({pid, 1, *d});
      if (suspects.size() == kMaxSuspects) break;
    }
  }
  // A figure can fall outside by chance: a thread that exits between the
  // iterator's read of its own time and of its process's past is in
  // neither. A wrong reading repeats; each suspect is read again, alone,
  // with a fresh read of the iterator between: one agreement clears it,
  // kConfirmations disagreements condemn the iterator, and one still
  // unsettled after kCheckRounds looks is churn.
  for (int round = 1; round < kCheckRounds && !suspects.empty(); ++round) {
    std::vector<errors::Result<procfs::ProcessStat>> was;
    for (const auto& s : suspects) {
      was.push_back(procfs::ReadProcessStat(fs, s.pid));
    }
    const auto tasks = readIterator();
    if (!tasks) {
      stopIterating(kIteratorFailed,
                    {{"path", iterator_}, {"error", tasks.error()}});
      return false;
    }
    std::unordered_map<int, procfs::IteratedProcess> again;
    for (const auto& s : suspects) again[s.pid];
    for (const auto& t : *tasks) {
      if (const auto it = again.find(t.tgid); it != again.end()) {
        it->second.Add(t);
      }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < suspects.size(); ++i) {
      suspectProcess s = suspects[i];
      const auto now = procfs::ReadProcessStat(fs, s.pid);
      const auto& figures = again[s.pid];
      if (!was[i] || !now || !sameProcess(*was[i], *now) || !figures.led) {
        continue;  // gone or changed: no evidence either way
      }
      const auto d = compareFigures(*was[i], *now, figures, pageSize);
      if (!d) continue;
      s.last = *d;
      if (++s.disagreements == kConfirmations) {
        stopIterating(
            "Task iterator disagrees with /proc on a process's figures, "
            "walking /proc from now on",
            {{"path", iterator_},
             {"process", s.pid},
             {"figure", s.last.figure},
             {"proc", s.last.proc},
             {"iterator", s.last.iterator}});
        return false;
      }
      suspects[kept++] = s;
    }
    suspects.resize(kept);
  }
  return true;
}

errors::Result<ProcessesCollector::allocated> ProcessesCollector::walkInstead(
    ProcessGroupTable* groups) {
  // The walk counts from now on: what the iterator showed of each process
  // is of no further use.
  if (groups != nullptr) groups_->iterated.clear();
  return getAllocatedThreads(groups);
}

errors::Result<ProcessesCollector::allocated> ProcessesCollector::countIterated(
    ProcessGroupTable* groups) {
  // Every kCheckEvery-th scrape checks the iterator first: a state the
  // check could not see at start-up (stopped, traced, zombie, frozen) may
  // have appeared since. A check costs two walks; one in a thousand scrapes
  // keeps that at 0.2 % of a walk per scrape, and at a scrape every 15 s
  // checks again every four hours.
  if (iterated_.fetch_add(1, std::memory_order_relaxed) % kCheckEvery ==
          kCheckEvery - 1 &&
      !checkIterator()) {
    return walkInstead(groups);
  }
  if (groups != nullptr) {
    ++groups_->scrape;
    groups_->last = nullptr;
  }
  // Counted by letter first: a handful of table entries, not one lookup
  // per task; and as read, with nothing kept per task.
  std::int32_t threadStates[256] = {}, processStates[256] = {};
  allocated result;
  const auto count = [&](const procfs::IteratedTask& t) {
    const auto state = static_cast<unsigned char>(t.state);
    ++threadStates[state];
    if (groups != nullptr) iterateGroupTask(t);
    if (t.tid != t.tgid) return;
    ++processStates[state];
    result.threads += t.num_threads;
    ++result.processes;
  };
  errors::Status read = errors::Ok();
  if (iteratedFilter_) {
    const auto tasks = readIterator();
    if (tasks) {
      for (const auto& t : *tasks) count(t);
    } else {
      read = std::unexpected(tasks.error());
    }
  } else {
    read = procfs::ForEachIteratedTask(iterator_, count);
  }
  if (!read) {
    stopIterating(kIteratorFailed,
                  {{"path", iterator_}, {"error", read.error()}});
    return walkInstead(groups);
  }
  if (groups != nullptr) feedIteratedGroups();
  for (int c = 0; c < 256; ++c) {
    if (processStates[c] == 0 && threadStates[c] == 0) continue;
    const std::string state(1, static_cast<char>(c));
    if (processStates[c] != 0) result.processStates[state] = processStates[c];
    if (threadStates[c] != 0) result.threadStates[state] = threadStates[c];
  }
  return result;
}

}  // namespace metrics
