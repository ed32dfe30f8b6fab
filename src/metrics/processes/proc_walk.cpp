// The processes collector: its families, each scrape, and the walk over
// every process and thread in /proc that counts it (the task iterator's
// path, which stands in for the walk, is task_iterator.cpp).

#include <charconv>
#include <cstring>
#include <vector>

#include "lib/procfs/walk.h"
#include "lib/text/quote.h"
#include "src/metrics/processes/collector.h"
#include "src/metrics/processes/process_identity.h"

namespace metrics {
namespace {

typedDesc Gauge(const char* name, const char* help,
                std::vector<std::string> labels = {}) {
  return typedDesc{prom::NewDesc(name, help, std::move(labels)),
                   prom::ValueType::kGauge};
}

}  // namespace

// Tells a process or thread that ended during the walk from a real failure. Opening an entry that
// is gone fails with ENOENT, while reading a file opened before the process ended can fail with
// ESRCH, which is recognised here by its message.
bool isIgnoredError(const errors::Error& e) {
  return e.IsNotExist() ||
         e.message().find("no such process") != std::string::npos;
}

// Reads a file that holds a single unsigned decimal number: "32768\n" gives 32768. Whitespace
// around the digits is dropped; an empty file, a sign, or other text before or after the digits is
// an error, as is a number over 64 bits.
errors::Result<std::uint64_t> readUintFromFile(const std::string& path) {
  QM_ASSIGN_OR_RETURN(const std::string text, procfs::ReadFile(path));
  std::string_view s = text;
  // from_chars skips no whitespace, and the kernel ends these files with a newline. The cast is
  // needed because isspace is undefined for negative char values.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Tested before the syntax check, which would otherwise report a number that is too large as
  // malformed.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(errors::Errorf(
        "strconv.ParseUint: parsing {}: value out of range", text::Quote(s)));
  }
  // from_chars is content with a leading number: for "12ab" it yields 12 and stops at the 'a'.
  // Comparing `end` with the end of the text is what rejects such input.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return std::unexpected(errors::Errorf(
        "strconv.ParseUint: parsing {}: invalid syntax", text::Quote(s)));
  }
  return value;
}

// Buffers reused for every directory and stat file of one walk.
struct ProcessesCollector::walk {
  std::vector<char> dirents;
  std::vector<int> threads;
  std::string stat;
  procfs::Dir task;
};

// `kernel` is the directory that holds threads-max and pid_max, which Update reads anew at each
// scrape. Process groups are off until configureGroups sets groups_.
ProcessesCollector::ProcessesCollector(const std::string& proc,
                                       std::string kernel)
    : collectorBase("processes", "Error updating processes metrics"),
      fs(openProcRoot(logger, proc)),
      kernel_(std::move(kernel)),
      threadAlloc(
          Gauge("node_processes_threads", "Allocated threads in system")),
      threadLimit(Gauge("node_processes_max_threads",
                        "Limit of threads in the system")),
      threadsState(Gauge("node_processes_threads_state",
                         "Number of threads in each state.", {"thread_state"})),
      procsState(Gauge("node_processes_state",
                       "Number of processes in each state.", {"state"})),
      pidUsed(Gauge("node_processes_pids", "Number of PIDs")),
      pidMax(
          Gauge("node_processes_max_processes", "Number of max PIDs limit")) {}

// Adds the state of each of the process's threads to `states` and, when `group` is not null, to
// the process's group entry. Threads and whole processes may end at any moment of the walk: that
// is logged at debug level and passed over, and what was counted before it stays counted. Any
// other error is returned and ends the scrape. The buffers in `w` are overwritten for each
// process.
errors::Status ProcessesCollector::getThreadStates(
    const procfs::Dir& proc, int pid, const procfs::ProcessStat& stat,
    stateTable& states, walk& w, ProcessGroupTable::Entry* group) const {
  char rel[32];
  // Builds "1234/task" for pid 1234. The pid gets at most 20 of the 32 bytes, and the 6 bytes
  // copied after it include the terminator.
  const auto end = std::to_chars(rel, rel + 20, pid).ptr;
  std::memcpy(end, "/task", 6);
  // Opened relative to /proc's descriptor; the path is only for messages.
  if (auto opened = w.task.Open(proc.fd(), rel, proc.path() + "/" + rel);
      !opened) {
    // The process ended after its own stat was read. Returning Ok lets the caller go on and still
    // count it.
    if (isIgnoredError(opened.error())) {
      logger.Debug("file not found when retrieving tasks for pid",
                   {{"pid", pid}, {"err", opened.error()}});
      return errors::Ok();
    }
    logger.Debug("error reading tasks for pid",
                 {{"pid", pid}, {"err", opened.error()}});
    return std::unexpected(errors::Errorf("error reading task for pid {}: {}",
                                          pid, opened.error()));
  }
  if (auto listed = w.task.ListIds(w.threads, w.dirents); !listed) {
    if (isIgnoredError(listed.error())) {
      logger.Debug("file not found when retrieving tasks for pid",
                   {{"pid", pid}, {"err", listed.error()}});
      return errors::Ok();
    }
    return std::unexpected(errors::Errorf(
        "unable to list all threads for pid: {} {}", pid, listed.error()));
  }
  for (const int tid : w.threads) {
    // The main thread's tid is the pid, and the caller has already read its state. Using that
    // saves a second read and counts the main thread in the same state as the process.
    if (tid == pid) {
      ++states[stat.state];
      ProcessGroupTable::ThreadState(group,
                                     stat.state.empty() ? '?' : stat.state[0]);
      continue;
    }
    const auto thread = w.task.ReadStat(tid, w.stat);
    if (!thread) {
      // Only this thread is skipped, so the states may add up to less than the process's
      // num_threads.
      if (isIgnoredError(thread.error())) {
        logger.Debug(
            "file not found when retrieving stats for thread",
            {{"pid", pid}, {"threadId", tid}, {"err", thread.error()}});
        continue;
      }
      logger.Debug("error reading stat for thread",
                   {{"pid", pid}, {"threadId", tid}, {"err", thread.error()}});
      return std::unexpected(
          errors::Errorf("error reading stat for pid:{} thread:{} err:{}", pid,
                         tid, thread.error()));
    }
    // The table keeps the state as it was read; the group's count takes its first letter, or '?'
    // when it is empty.
    ++states[thread->state];
    ProcessGroupTable::ThreadState(
        group, thread->state.empty() ? '?' : thread->state[0]);
  }
  return errors::Ok();
}

// Walks /proc once and returns the number of processes and threads and the count of each state.
// With `groups` set, each process is also entered in the group table, in the same pass and from
// the same stat reading. The caller must have called Begin on that table and must hold its lock. A
// process that ends before its stat is read is left out; any other read error discards the whole
// result.
errors::Result<ProcessesCollector::allocated>
ProcessesCollector::getAllocatedThreads(ProcessGroupTable* groups) const {
  walk w;
  procfs::Dir proc;
  std::vector<int> pids;
  auto listed = proc.Open(-1, nullptr, fs.path());
  // Runs only if the open succeeded, so that the one check below covers both steps.
  if (listed) listed = proc.ListIds(pids, w.dirents);
  if (!listed) {
    return std::unexpected(
        errors::Errorf("unable to list all processes: {}", listed.error()));
  }
  allocated result;
  for (const int pid : pids) {
    const auto stat = proc.ReadStat(pid, w.stat);
    if (!stat) {
      if (isIgnoredError(stat.error())) {
        logger.Debug("file not found when retrieving stats for pid",
                     {{"pid", pid}, {"err", stat.error()}});
        continue;
      }
      logger.Debug("error reading stat for pid",
                   {{"pid", pid}, {"err", stat.error()}});
      return std::unexpected(errors::Errorf("error reading stat for pid {}: {}",
                                            pid, stat.error()));
    }
    ++result.processStates[stat->state];
    // Stays null without a table or for a process in no group, and its threads are then counted
    // only in the system's totals.
    ProcessGroupTable::Entry* group = nullptr;
    if (groups != nullptr) {
      // Must come before the thread walk: it clears the entry's thread counts and returns the
      // entry that getThreadStates counts into.
      group = groups->Process(
          {.pid = pid,
           .starttime = stat->starttime,
           .comm = stat->comm,
           .utime = stat->utime,
           .stime = stat->stime,
           .majflt = stat->majflt,
           .vsize = stat->vsize,
           .rssPages = stat->rss,
           .numThreads = stat->num_threads},
          [&proc](int id, std::string& exe, std::string& cmdline) {
            // Called within Process, and only for a process that is new to the table or has
            // changed its name, so most scrapes need no more than stat for a known process.
            return IdentifyProcess(proc.fd(), id, exe, cmdline);
          });
    }
    QM_RETURN_IF_ERROR(
        getThreadStates(proc, pid, *stat, result.threadStates, w, group));
    // The total comes from the process's own thread count, not from the threads listed, so one
    // that ends during the walk does not lower it.
    result.threads += stat->num_threads;
    ++result.processes;
  }
  return result;
}

errors::Status ProcessesCollector::Update(prom::MetricSink& sink) {
  if (!fs.set())
    return std::unexpected(errors::Error("procfs not initialized"));
  // One scrape at a time goes through the process groups' table.
  std::unique_lock<std::mutex> groupLock;
  ProcessGroupTable* table = nullptr;
  if (groups_) {
    // Held until Update returns, as the walk fills the table and Send reads and prunes it. Without
    // process groups nothing is locked here.
    groupLock = std::unique_lock(groups_->mu);
    table = &groups_->table;
    // Has to precede the walk: Process stamps entries with the new scrape number, and Send drops
    // those that lack it.
    table->Begin();
  }
  auto counts = iterating() ? countIterated(table) : getAllocatedThreads(table);
  // Returning here, or at either limit below, skips the table's Send. No group usage is lost by
  // that: the entries keep their readings, and the next Send includes them.
  if (!counts) {
    return std::unexpected(errors::Errorf(
        "unable to retrieve number of allocated threads: {}", counts.error()));
  }
  send(sink,
       threadAlloc.mustNewConstMetric(static_cast<double>(counts->threads)));
  const auto max_threads = readUintFromFile(kernel_ + "/threads-max");
  if (!max_threads) {
    return std::unexpected(errors::Errorf(
        "unable to retrieve limit number of threads: {}", max_threads.error()));
  }
  send(sink, threadLimit.mustNewConstMetric(static_cast<double>(*max_threads)));
  // Only states found in this scrape have an entry, so a state that no process is in sends no
  // sample.
  for (const auto& [state, n] : counts->processStates) {
    send(sink, procsState.mustNewConstMetric(n, {state}));
  }
  for (const auto& [state, n] : counts->threadStates) {
    send(sink, threadsState.mustNewConstMetric(n, {state}));
  }
  const auto max_pids = readUintFromFile(kernel_ + "/pid_max");
  if (!max_pids) {
    return std::unexpected(errors::Errorf(
        "unable to retrieve limit number of maximum pids allowed: {}",
        max_pids.error()));
  }
  send(sink,
       pidUsed.mustNewConstMetric(static_cast<double>(counts->processes)));
  send(sink, pidMax.mustNewConstMetric(static_cast<double>(*max_pids)));
  if (table != nullptr) {
    // Comes last, once the walk has shown the table every process it found. Run after a partial
    // walk, it would retire processes that are still alive.
    table->Send(
        [&](errors::Result<prom::ConstSample>&& s) {
          send(sink, std::move(s));
        },
        groups_->bootTime, groups_->ticks, groups_->pageSize);
  }
  return errors::Ok();
}

std::shared_ptr<ProcessesCollector> NewProcessesCollector(
    const std::string& proc, std::string kernel) {
  return std::make_shared<ProcessesCollector>(proc, std::move(kernel));
}

// Lists the families that Update can send, so a family added there belongs here too. The group
// families are listed even when no groups are configured; they come from a static function and
// need no table.
void ProcessesCollector::describe(std::vector<typedDesc>& families) const {
  families.insert(families.end(), {threadAlloc, threadLimit, threadsState,
                                   procsState, pidUsed, pidMax});
  const auto& groups = ProcessGroupTable::families();
  families.insert(
      families.end(),
      {groups.processes, groups.threads, groups.threadStates, groups.cpu,
       groups.memory, groups.majorFaults, groups.oldestStart});
}

}  // namespace metrics
