// The processes collector against the least a walk can cost and against ps,
// on a host with extra sleeping threads (10,000 unless given as the first
// argument; in processes of at most 1,000 threads, small stacks). Prints each
// median and the ratios; the goals are at most 1.15x the minimal walk and at
// least 3x faster than `ps -eLo stat=`.
//
//   processes_bench [<extra threads>]
//   processes_bench --hold <extra threads>
//   processes_bench --iterator <pinned task iterator> <extra threads>
//
// With --hold it only makes the threads, says "ready" and holds them until
// its standard input closes, for measuring something else on such a host.
// With --iterator it measures the collector counting with the task iterator
// pinned there (quillmark-bpf-pin) against the minimal walk, in CPU time of
// the measuring thread; run it where the iterator and /proc see the same
// tasks (unshare --pid --fork --mount-proc), or the collector walks.
// Each extra thread takes a pid: with more than pid_max (or threads-max)
// allows, the bench says so and stops rather than measure a smaller host.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/median.h"
#include "bench/proc_walk.h"
#include "bench/sleepers.h"
#include "lib/prom/sink.h"
#include "src/metrics/processes/collector.h"

extern char** environ;

namespace {

constexpr long kDefaultThreads = 10000;
constexpr long kMostPerProcess = 1000;
constexpr int kRounds = 15;

long ReadLimit(const char* path) {
  long value = -1;
  if (FILE* f = std::fopen(path, "r")) {
    if (std::fscanf(f, "%ld", &value) != 1) value = -1;
    std::fclose(f);
  }
  return value;
}

void RunPs() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"ps", "-eLo", "stat=", nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "ps", &actions, nullptr, const_cast<char**>(argv),
                     environ) == 0) {
    ::waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main(int argc, char** argv) {
  const bool hold = argc > 1 && std::string_view(argv[1]) == "--hold";
  const bool iterator = argc > 2 && std::string_view(argv[1]) == "--iterator";
  const int count_arg = hold ? 2 : iterator ? 3 : 1;
  const long wanted =
      argc > count_arg ? std::atol(argv[count_arg]) : kDefaultThreads;
  if (wanted < 1 || argc > count_arg + 1) {
    std::fprintf(stderr,
                 "usage: %s [<extra threads>]\n"
                 "       %s --hold <extra threads>\n"
                 "       %s --iterator <pin> <extra threads>\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  const long before = MinimalProcWalk();
  const long pid_max = ReadLimit("/proc/sys/kernel/pid_max");
  const long threads_max = ReadLimit("/proc/sys/kernel/threads-max");
  // Room for the host's own threads to come and go while we measure.
  const long headroom = before + 1000;
  if (wanted + headroom > std::min(pid_max, threads_max)) {
    std::fprintf(stderr,
                 "%ld extra threads do not fit beside the %ld there are: "
                 "pid_max is %ld, threads-max %ld\n",
                 wanted, before, pid_max, threads_max);
    return 1;
  }
  LiftProcessLimit();

  std::vector<pid_t> sleepers;
  long extra = 0;
  for (long left = wanted; left > 0;) {
    const long want = std::min(left, kMostPerProcess);
    long made = 0;
    const pid_t pid = SpawnSleeper(want, made);
    if (pid < 0) break;
    sleepers.push_back(pid);
    extra += made;
    left -= want;
    if (made < want) break;
  }
  if (extra < wanted) {
    KillAll(sleepers);
    std::fprintf(stderr, "made only %ld of %ld extra threads\n", extra, wanted);
    return 1;
  }
  const long threads = MinimalProcWalk();
  std::printf("extra threads: %ld in %zu processes\n", extra, sleepers.size());
  std::printf("threads on the host: %ld\n", threads);
  if (hold) {
    HoldUntilInputCloses(sleepers);
    return 0;
  }

  auto collector = metrics::NewProcessesCollector();
  if (iterator) {
    collector->Configure({.ProcessesTaskIterator = argv[2]});
    if (!collector->iterating()) {
      KillAll(sleepers);
      std::fprintf(stderr, "the collector does not count with %s\n", argv[2]);
      return 1;
    }
    // A thread's CPU time is brought up to date only now and then: on a
    // small host a round repeats each run enough to be measured, and the
    // figures are per run. Where the runs pass a check of the iterator
    // against the walk, its cost is in them, as it is in scrapes.
    const long repeats = std::max(1L, 20000 / threads);
    auto measured =
        MedianTimings({[repeats] {
                         for (long i = 0; i < repeats; ++i) MinimalProcWalk();
                       },
                       [&collector, repeats] {
                         for (long i = 0; i < repeats; ++i) {
                           prom::MetricSink sink;
                           if (!collector->Update(sink)) {
                             std::fprintf(stderr, "update failed\n");
                           }
                         }
                       }},
                      kRounds);
    for (auto& t : measured) {
      t.cpu /= static_cast<double>(repeats);
      t.wall /= static_cast<double>(repeats);
    }
    KillAll(sleepers);
    const bool counted = collector->iterating();
    std::printf("minimal walk CPU        %8.3f ms\n", measured[0].cpu);
    std::printf("collector by iterator   %8.3f ms CPU (%.2f ms wall)%s\n",
                measured[1].cpu, measured[1].wall,
                counted ? "" : ", but it fell back to the walk");
    std::printf("iterator / minimal walk CPU: %.4f (goal <= 0.05)\n",
                measured[1].cpu / measured[0].cpu);
    return counted ? 0 : 1;
  }
  const auto medians = MedianMillis(
      {[] { MinimalProcWalk(); },
       [&collector] {
         prom::MetricSink sink;  // room for every sample of one update
         if (!collector->Update(sink)) std::fprintf(stderr, "update failed\n");
       },
       RunPs},
      kRounds);
  const double walk = medians[0], update = medians[1], ps = medians[2];
  KillAll(sleepers);

  std::printf("minimal walk      %8.2f ms  (%.2f us per thread)\n", walk,
              walk * 1000 / threads);
  std::printf("collector Update  %8.2f ms  (%.2f us per thread)\n", update,
              update * 1000 / threads);
  std::printf("ps -eLo stat=     %8.2f ms  (%.2f us per thread)\n", ps,
              ps * 1000 / threads);
  std::printf("collector / minimal walk: %.3f (goal <= 1.15)\n", update / walk);
  std::printf("ps / collector:           %.2f (goal >= 3)\n", ps / update);
  return 0;
}
