// Process groups' cost: the processes collector with 20 groups against the
// same collector without groups, both walking /proc, and with the task
// iterator against the walk with groups; then the groups' state after
// 1,000 processes have come and gone. On a host with extra sleeping threads
// in a few thousand processes (at most 2,000 processes of at least five
// threads), named after 20 applications, which 20 rules put in 20 groups.
// CPU time of the measuring thread, so the iterator's work in the kernel
// counts; medians of 15 rounds.
//
//   process_groups_bench <extra threads> [<pinned task iterator>]
//   process_groups_bench --hold <extra threads>
//   process_groups_bench --rules
//
// With an iterator, run it where the iterator and /proc see the same tasks
// (unshare --pid --fork --mount-proc). --hold only makes the processes, says
// "ready" and holds them until its standard input closes; --rules prints the
// configuration file's process_groups section the bench uses.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/median.h"
#include "bench/sleepers.h"
#include "lib/prom/sink.h"
#include "lib/yaml_fields/yaml_fields.h"
#include "src/exporter/config_yaml.h"
#include "src/metrics/processes/collector.h"

namespace {

constexpr int kApplications = 20;
constexpr long kMostProcesses = 2000;
constexpr long kLeastThreadsEach = 5;
constexpr int kRounds = 15;
constexpr int kChurn = 1000;

std::string AppName(long i) {
  char name[16];
  std::snprintf(name, sizeof name, "qm-app-%02ld", i % kApplications);
  return name;
}

// One rule per application, by name, as an operator would list them.
std::string Rules() {
  std::string yaml = "process_groups:\n  rules:\n";
  for (int i = 0; i < kApplications; ++i) {
    const std::string app = AppName(i);
    yaml += "    - name: " + app.substr(3) + "\n      comm: [" + app + "]\n";
  }
  return yaml;
}

exporter::CollectorSettings Settings(const std::string& iterator, bool groups) {
  exporter::Config config;
  if (groups) {
    const auto root = yaml_fields::LoadFirstDocument(Rules());
    if (!root || !exporter::DecodeServiceSettings(*root, config)) {
      std::fprintf(stderr, "the rules do not decode\n");
      std::exit(1);
    }
  }
  config.CollectorOptions.ProcessesTaskIterator = iterator;
  return config.CollectorOptions;
}

// `extra` threads in processes named after the applications in turn.
std::vector<pid_t> MakeHost(long extra) {
  const long processes =
      std::max(1L, std::min(kMostProcesses, extra / kLeastThreadsEach));
  std::vector<pid_t> sleepers;
  long made = 0;
  for (long i = 0; i < processes; ++i) {
    const long want = extra / processes + (i < extra % processes ? 1 : 0);
    long got = 0;
    const pid_t pid = SpawnSleeper(want, got, AppName(i).c_str());
    if (pid < 0) break;
    sleepers.push_back(pid);
    made += got;
    if (got < want) break;
  }
  if (made < extra) {
    KillAll(sleepers);
    std::fprintf(stderr, "made only %ld of %ld extra threads\n", made, extra);
    std::exit(1);
  }
  std::printf("extra threads: %ld in %zu processes\n", made, sleepers.size());
  return sleepers;
}

long StatusKib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  const std::size_t n = std::string_view(field).size();
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::string_view(line).substr(0, n) == field) {
      kib = std::atol(line + n + 1);
    }
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

bool Scrape(metrics::ProcessesCollector& c) {
  prom::MetricSink sink;  // room for every sample of one update
  return c.Update(sink).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--rules" && argc == 2) {
    std::fputs(Rules().c_str(), stdout);
    return 0;
  }
  const bool hold = first == "--hold";
  const int at = hold ? 2 : 1;
  const long extra = argc > at ? std::atol(argv[at]) : 0;
  const std::string iterator = !hold && argc > 2 ? argv[2] : "";
  if (extra < 1 || argc > at + (hold ? 1 : 2)) {
    std::fprintf(stderr,
                 "usage: %s <extra threads> [<pinned task iterator>]\n"
                 "       %s --hold <extra threads>\n"
                 "       %s --rules\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  LiftProcessLimit();
  const std::vector<pid_t> sleepers = MakeHost(extra);
  if (hold) {
    HoldUntilInputCloses(sleepers);
    return 0;
  }

  auto plain = metrics::NewProcessesCollector();
  auto groups = metrics::NewProcessesCollector();
  plain->Configure(Settings("", false));
  groups->Configure(Settings("", true));
  std::vector<std::shared_ptr<metrics::ProcessesCollector>> measured{plain,
                                                                     groups};
  if (!iterator.empty()) {
    auto iterating = metrics::NewProcessesCollector();
    iterating->Configure(Settings(iterator, true));
    if (!iterating->iterating()) {
      KillAll(sleepers);
      std::fprintf(stderr, "the collector does not count with %s\n",
                   iterator.c_str());
      return 1;
    }
    measured.push_back(iterating);
  }
  // Each process is matched on its first scrape, once: the rounds measure
  // the scrapes after it.
  for (const auto& c : measured) Scrape(*c);
  // The kernel brings a running thread's CPU time up to date only at a
  // tick: each round repeats a scrape until it has covered 20,000 threads
  // walking, and ten times as many by the iterator, which costs a
  // twentieth as much; the figures are per scrape.
  std::vector<long> repeats;
  std::vector<std::function<void()>> runs;
  for (std::size_t i = 0; i < measured.size(); ++i) {
    const long covered = i < 2 ? 20000 : 200000;
    repeats.push_back(std::max(1L, covered / extra));
    runs.push_back([c = measured[i], n = repeats.back()] {
      for (long k = 0; k < n; ++k) {
        if (!Scrape(*c)) std::fprintf(stderr, "update failed\n");
      }
    });
  }
  auto timings = MedianTimings(runs, kRounds);
  for (std::size_t i = 0; i < timings.size(); ++i) {
    timings[i].cpu /= static_cast<double>(repeats[i]);
    timings[i].wall /= static_cast<double>(repeats[i]);
  }
  std::printf("walk without groups CPU  %9.3f ms\n", timings[0].cpu);
  std::printf("walk with groups CPU     %9.3f ms\n", timings[1].cpu);
  std::printf("with groups / without: %.3f (goal <= 1.3)\n",
              timings[1].cpu / timings[0].cpu);
  if (timings.size() > 2) {
    std::printf("iterator with groups CPU %9.3f ms (%.3f ms wall)%s\n",
                timings[2].cpu, timings[2].wall,
                measured[2]->iterating() ? "" : ", but it fell back");
    std::printf("iterator / walk with groups: %.4f (goal <= 0.05)\n",
                timings[2].cpu / timings[1].cpu);
  }

  // 1,000 processes in the groups, seen by a scrape, then gone.
  const auto& churned = measured.back();
  const auto tracked = [&churned] {
    return churned->trackedForTest() + churned->iteratedForTest();
  };
  const std::size_t before = tracked();
  const long rss = StatusKib("VmRSS:");
  std::vector<pid_t> passing;
  for (int i = 0; i < kChurn; ++i) {
    long got = 0;
    passing.push_back(SpawnSleeper(1, got, AppName(i).c_str()));
  }
  Scrape(*churned);
  const std::size_t during = tracked();
  KillAll(passing);
  Scrape(*churned);
  const std::size_t after = tracked();
  std::printf(
      "entries kept: %zu, with %d more processes %zu, after they "
      "went %zu (goal: no more than before)\n",
      before, kChurn, during, after);
  std::printf(
      "bench VmRSS: %ld KiB before them, %ld KiB after; VmHWM %ld KiB\n", rss,
      StatusKib("VmRSS:"), StatusKib("VmHWM:"));
  KillAll(sleepers);
  const bool ok = churned->iterating() == !iterator.empty() && after <= before;
  return ok ? 0 : 1;
}
