// The processes collector's fast path: counting with the pinned task
// iterator, and checking it against the walk of /proc.

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "lib/procfs/walk.h"
#include "src/metrics/processes.h"

namespace metrics {
namespace {

// One task as a walk of /proc saw it.
struct walkedTask {
  int tgid = 0;
  char state = 0;
  std::int64_t numThreads = -1;  // the process's, for a leader only
};
using walkedTasks = std::unordered_map<int, walkedTask>;

// Every task /proc shows, with its state; tasks that go while they are read
// are left out, as the walk leaves them out.
errors::Result<walkedTasks> walkTasks(const std::string& root) {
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

}  // namespace

void ProcessesCollector::Configure(
    const exporter::CollectorSettings& settings) {
  iterator_ = settings.ProcessesTaskIterator;
  if (iterator_.empty() || !fs.set()) return;
  const auto refuse = [&](std::string_view why) {
    logger.Warn("Cannot count processes with the task iterator, walking /proc",
                {{"path", iterator_}, {"reason", why}});
  };
  if (!sameNamespace(fs.path())) {
    refuse("/proc belongs to another pid namespace");
    return;
  }
  if (const auto tasks = readIterator(); !tasks) {
    logger.Warn("Cannot count processes with the task iterator, walking /proc",
                {{"path", iterator_}, {"error", tasks.error()}});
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
  const auto before = walkTasks(fs.path());
  const auto iterated = readIterator();
  const auto after = walkTasks(fs.path());
  if (!iterated) {
    stopIterating("Task iterator failed, walking /proc from now on",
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
  // must be in it, in that state and thread group.
  for (const auto& [tid, was] : *before) {
    const auto still = after->find(tid);
    if (still == after->end() || still->second.state != was.state ||
        still->second.tgid != was.tgid) {
      continue;
    }
    const auto seen = byTid.find(tid);
    if (seen == byTid.end()) {
      stopIterating(
          "Task iterator misses a task of /proc, walking /proc from now on",
          {{"path", iterator_}, {"task", tid}, {"proc", letter(was.state)}});
      return false;
    }
    const procfs::IteratedTask& t = *seen->second;
    if (t.state != was.state || t.tgid != was.tgid) {
      stopIterating(
          "Task iterator disagrees with /proc, walking /proc from now on",
          {{"path", iterator_},
           {"task", tid},
           {"proc", letter(was.state)},
           {"iterator", letter(t.state)},
           {"proc_process", was.tgid},
           {"iterator_process", t.tgid}});
      return false;
    }
    if (tid == was.tgid && was.numThreads == still->second.numThreads &&
        t.num_threads != was.numThreads) {
      stopIterating(
          "Task iterator disagrees with /proc on a thread count, walking "
          "/proc from now on",
          {{"path", iterator_},
           {"task", tid},
           {"proc_threads", was.numThreads},
           {"iterator_threads", t.num_threads}});
      return false;
    }
  }
  return true;
}

errors::Result<ProcessesCollector::allocated>
ProcessesCollector::countIterated() {
  // Every kCheckEvery-th scrape checks the iterator first: a state the
  // check could not see at start-up (stopped, traced, zombie, frozen) may
  // have appeared since. A check costs two walks; one in a thousand scrapes
  // keeps that at 0.2 % of a walk per scrape, and at a scrape every 15 s
  // checks again every four hours.
  if (iterated_.fetch_add(1, std::memory_order_relaxed) % kCheckEvery ==
          kCheckEvery - 1 &&
      !checkIterator()) {
    return getAllocatedThreads();
  }
  // Counted by letter first: a handful of table entries, not one lookup
  // per task; and as read, with nothing kept per task.
  std::int32_t threadStates[256] = {}, processStates[256] = {};
  allocated result;
  const auto count = [&](const procfs::IteratedTask& t) {
    const auto state = static_cast<unsigned char>(t.state);
    ++threadStates[state];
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
    stopIterating("Task iterator failed, walking /proc from now on",
                  {{"path", iterator_}, {"error", read.error()}});
    return getAllocatedThreads();
  }
  for (int c = 0; c < 256; ++c) {
    if (processStates[c] == 0 && threadStates[c] == 0) continue;
    const std::string state(1, static_cast<char>(c));
    if (processStates[c] != 0) result.processStates[state] = processStates[c];
    if (threadStates[c] != 0) result.threadStates[state] = threadStates[c];
  }
  return result;
}

}  // namespace metrics
