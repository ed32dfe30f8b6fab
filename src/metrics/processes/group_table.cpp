/*
 * Keeps the running totals of each process group from scrape to scrape and turns them into
 * samples. Begin numbers the scrape, Process stamps each entry it is given with that number, and
 * Send folds entries with an older stamp into their group's past before it adds up. A group's
 * counter is that past plus, for each live member, the latest reading less the base set on
 * joining. Groups are only ever appended, so the indexes held in entries and in byName_ stay
 * valid.
 */
#include "src/metrics/processes/group_table.h"

#include <pwd.h>

#include <algorithm>
#include <limits>

#include "src/metrics/processes/group_rules.h"

namespace metrics {
namespace {

typedDesc Family(const char* name, const char* help,
                 std::vector<std::string> labels, prom::ValueType type) {
  return typedDesc{prom::NewDesc(name, help, std::move(labels)), type,
                   "process_groups"};
}

}  // namespace

ProcessGroupTable::ProcessGroupTable(exporter::ProcessGroupSettings settings,
                                     CollectorLog& log)
    : settings_(std::move(settings)), log_(log) {}

const ProcessGroupTable::Families& ProcessGroupTable::families() {
  using prom::ValueType;
  static const Families kFamilies{
      Family("node_process_group_processes",
             "Number of processes in the process group.", {"groupname"},
             ValueType::kGauge),
      Family("node_process_group_threads",
             "Number of threads of the process group's processes.",
             {"groupname"}, ValueType::kGauge),
      Family("node_process_group_threads_state",
             "Number of the process group's threads in each state.",
             {"groupname", "thread_state"}, ValueType::kGauge),
      Family("node_process_group_cpu_seconds_total",
             "CPU time the process group's processes used, in user and "
             "system mode, since the agent first saw them.",
             {"groupname", "mode"}, ValueType::kCounter),
      Family("node_process_group_memory_bytes",
             "Resident and virtual memory of the process group's processes.",
             {"groupname", "memtype"}, ValueType::kGauge),
      Family("node_process_group_major_page_faults_total",
             "Major page faults of the process group's processes since the "
             "agent first saw them.",
             {"groupname"}, ValueType::kCounter),
      Family("node_process_group_oldest_start_time_seconds",
             "Start time of the process group's oldest process, in seconds "
             "since the epoch.",
             {"groupname"}, ValueType::kGauge),
  };
  return kFamilies;
}

const std::string& ProcessGroupTable::UserName(std::uint32_t uid) {
  // Each uid is looked up once. The decimal fallback is cached as well, so a uid that had no name
  // keeps its number for the table's life.
  auto [it, fresh] = users_.try_emplace(uid);
  if (fresh) {
    passwd pw{};
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when there is no such user and then leaves `found` null, so both
    // are tested. The name lies in `buffer` and has to be copied out before it goes.
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr) {
      it->second = found->pw_name;
    } else {
      it->second = std::to_string(uid);
    }
  }
  return it->second;
}

std::int32_t ProcessGroupTable::GroupIndex(const std::string& name) {
  if (const auto it = byName_.find(name); it != byName_.end()) {
    return it->second;
  }
  // The count includes the overflow group once that exists. With max_groups at 2, a third name
  // goes to overflow, and groups_ then holds three.
  if (static_cast<std::int64_t>(byName_.size()) < settings_.maxGroups) {
    groups_.push_back({name});
    const auto index = static_cast<std::int32_t>(groups_.size() - 1);
    byName_.emplace(name, index);
    return index;
  }
  // insert reports false for a name already told, which keeps the warning to one per name. The
  // size is tested first, so the set stops growing at its limit; names refused after that are
  // still counted in overflow, without a warning.
  if (refused_.size() < kMaxRefusedTold && refused_.insert(name).second) {
    log_.Warn(
        "More process groups than max_groups, counting this one's processes "
        "in the overflow group",
        {{"group", name},
         {"max_groups", settings_.maxGroups},
         {"overflow_group", kOverflowGroup}});
  }
  // Made on first need and outside the limit. A rule that renders this very name shares the group.
  const std::string overflow(kOverflowGroup);
  if (const auto it = byName_.find(overflow); it != byName_.end()) {
    return it->second;
  }
  groups_.push_back({overflow});
  const auto index = static_cast<std::int32_t>(groups_.size() - 1);
  byName_.emplace(overflow, index);
  return index;
}

// Moves what the process used since its base into the group's past: a base of 120 ticks and a
// latest reading of 150 add 30. Clearing the index makes a second call do nothing, so no usage is
// added twice.
void ProcessGroupTable::Leave(Entry& e) {
  if (e.group < 0) return;
  Group& g = groups_[static_cast<std::size_t>(e.group)];
  g.pastUtime += e.utime - e.baseUtime;
  g.pastStime += e.stime - e.baseStime;
  g.pastMajflt += e.majflt - e.baseMajflt;
  e.group = -1;
}

void ProcessGroupTable::Begin() { ++scrape_; }

ProcessGroupTable::Entry* ProcessGroupTable::Process(const Reading& r,
                                                     const Identify& identify) {
  auto [it, fresh] = entries_.try_emplace(r.pid);
  Entry& e = it->second;
  if (!fresh && e.starttime != r.starttime) {
    // The pid of a process that is gone, used again.
    Leave(e);
    e = Entry{};
    fresh = true;
  }
  // A process that matched no rule keeps its entry too, with group -1, and so is not identified
  // again at every scrape.
  if (fresh || e.comm != r.comm) {
    std::int32_t group = -1;
    if (auto id = identify(r.pid, exe_, cmdline_)) {
      if (id->comm.empty()) id->comm = r.comm;
      id->username = UserName(id->uid);
      if (auto name = MatchProcessGroup(settings_.rules, *id)) {
        group = GroupIndex(*name);
      }
    }
    if (group != e.group) {
      // An exec into another group: the old one keeps what the process had
      // used by the last scrape; the new one counts from there.
      Leave(e);
      // The entry still holds the last scrape's figures here, as this reading is stored further
      // down. If they were 120 ticks and the reading says 150, the old group is credited up to 120
      // and the new one starts with 30.
      e.baseUtime = e.utime;
      e.baseStime = e.stime;
      e.baseMajflt = e.majflt;
      e.group = group;
    }
    e.starttime = r.starttime;
    e.comm.assign(r.comm);
  }
  e.seen = scrape_;
  // The kernel's counts only grow; a reading that seems to go back (an
  // adjusted CPU time) keeps the last.
  e.utime = std::max(e.utime, r.utime);
  e.stime = std::max(e.stime, r.stime);
  e.majflt = std::max(e.majflt, r.majflt);
  e.vsize = r.vsize;
  e.rssPages = r.rssPages;
  e.numThreads = r.numThreads;
  // Thread counts belong to one scrape, and ThreadState counts up from zero.
  e.threads.fill(0);
  // The pointer stays good until Send: an unordered_map does not move its elements when it grows,
  // and only Send erases entries.
  return e.group >= 0 ? &e : nullptr;
}

// 'D' gives 2; a letter that kStates lacks gives 11, the place of '?'.
std::size_t ProcessGroupTable::StateIndex(char state) {
  const auto at = kStates.find(state);
  return at == std::string_view::npos ? kStates.size() - 1 : at;
}

void ProcessGroupTable::ThreadState(Entry* e, char state) {
  // A process in no group has no entry to count in, so callers may pass on the null that Process
  // gave them.
  if (e != nullptr) ++e->threads[StateIndex(state)];
}

// Replaces the counts instead of adding to them, for a caller that has tallied the threads itself.
void ProcessGroupTable::ThreadStates(Entry* e, const StateCounts& counts) {
  if (e != nullptr) e->threads = counts;
}

void ProcessGroupTable::Send(const Emit& emit, double bootTime, double ticks,
                             double pageSize) {
  const Families& f = families();
  struct Sum {
    std::int64_t processes = 0, threads = 0, utime = 0, stime = 0, majflt = 0,
                 vsize = 0, rssPages = 0;
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    std::array<std::int64_t, kStates.size()> states{};
  };
  // The processes this scrape did not see are gone: what they had used goes
  // into their groups' past first, so that no counter dips for a scrape.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.seen == scrape_) {
      ++it;
      continue;
    }
    Leave(it->second);
    it = entries_.erase(it);
  }
  std::vector<Sum> sums(groups_.size());
  // Starting from the past keeps a group's counters going when its processes have all ended.
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    sums[i].utime = groups_[i].pastUtime;
    sums[i].stime = groups_[i].pastStime;
    sums[i].majflt = groups_[i].pastMajflt;
  }
  for (const auto& [pid, e] : entries_) {
    if (e.group >= 0) {
      Sum& s = sums[static_cast<std::size_t>(e.group)];
      ++s.processes;
      s.threads += e.numThreads;
      s.utime += e.utime - e.baseUtime;
      s.stime += e.stime - e.baseStime;
      s.majflt += e.majflt - e.baseMajflt;
      s.vsize += e.vsize;
      s.rssPages += e.rssPages;
      s.oldest = std::min(s.oldest, e.starttime);
      for (std::size_t k = 0; k < kStates.size(); ++k) {
        s.states[k] += e.threads[k];
      }
    }
  }
  const auto d = [](std::int64_t v) { return static_cast<double>(v); };
  // Groups without a live process are sent as well: their gauges read 0 and their counters hold
  // their value.
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    const std::string& name = groups_[i].name;
    const Sum& s = sums[i];
    emit(f.processes.mustNewConstMetric(d(s.processes), {name}));
    emit(f.threads.mustNewConstMetric(d(s.threads), {name}));
    for (std::size_t k = 0; k < kStates.size(); ++k) {
      if (s.states[k] == 0) continue;
      emit(f.threadStates.mustNewConstMetric(d(s.states[k]),
                                             {name, kStates.substr(k, 1)}));
    }
    // Ticks become seconds: 250 ticks at 100 per second are 2.5.
    emit(f.cpu.mustNewConstMetric(d(s.utime) / ticks, {name, "user"}));
    emit(f.cpu.mustNewConstMetric(d(s.stime) / ticks, {name, "system"}));
    emit(f.memory.mustNewConstMetric(d(s.rssPages) * pageSize,
                                     {name, "resident"}));
    emit(f.memory.mustNewConstMetric(d(s.vsize), {name, "virtual"}));
    emit(f.majorFaults.mustNewConstMetric(d(s.majflt), {name}));
    // With no process, `oldest` still holds the largest int64, which is no start time.
    if (s.processes > 0) {
      emit(f.oldestStart.mustNewConstMetric(bootTime + d(s.oldest) / ticks,
                                            {name}));
    }
  }
}

}  // namespace metrics
