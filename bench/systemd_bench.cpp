// The systemd collector against the least a pipelined sd-bus reader of the
// same properties costs (64 calls in flight) and against one call at a time,
// on a sandboxed systemd with 1,000 extra services, 100 sockets and 100
// timers; first with systemd_unit_resources off, then with it on against
// minimal readers of the same larger set of properties. Prints each median
// and the ratios; the goals are at most 1.2x the minimal pipelined reader
// and at least 4x faster than one at a time, and the collector's own CPU
// per read at most 1.1x the minimal reader's, with the key off or on.

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "bench/systemd_reads.h"
#include "lib/prom/sink.h"
#include "lib/workers/workers.h"
#include "src/exporter/registry.h"
#include "src/metrics/systemd/collector.h"

namespace {

constexpr int kRounds = 15;
// What starts each line of the runs with systemd_unit_resources on.
constexpr const char* kResourcesPrefix = "unit resources on: ";

std::string Sandbox(const std::string& args) {
  const std::string command =
      std::string(QUILLMARK_SOURCE_DIR) + "/scripts/systemd-sandbox " + args;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (::pclose(p) != 0) out.clear();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// CPU time used so far by everything in the sandbox (systemd, dbus-daemon
// and the rest), or -1 when its accounting cgroup is not there.
double SandboxCpuMillis(const std::string& name) {
  FILE* f = std::fopen(
      ("/sys/fs/cgroup/cpuacct/qm-sandbox-" + name + "/cpuacct.usage").c_str(),
      "r");
  if (f == nullptr) return -1;
  unsigned long long ns = 0;
  const bool ok = std::fscanf(f, "%llu", &ns) == 1;
  std::fclose(f);
  return ok ? ns / 1e6 : -1;
}

// On a machine of two cores or more, systemd and dbus-daemon get a core of
// their own and the reading thread another, so that the reader is not
// preempted in the middle of its work, nor bent by where the scheduler put
// the peers this run. The thread draining the collector's sink shares the
// reader's core: on the peers' core it would slow their answers to the
// collector only (the minimal reader has none), and the collector would wait
// for replies, and wake up, more often than the minimal reader.
constexpr int kPeerCpu = 0;
constexpr int kReaderCpu = 1;
bool pinned = false;

cpu_set_t Cpus(int only) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (only < 0 || c == only) CPU_SET(c, &set);
  }
  return set;
}

// Calls `each` with every task (thread) id in the sandbox's cgroups.
void ForEachSandboxTask(const std::string& name,
                        const std::function<void(pid_t)>& each) {
  const std::function<void(const std::string&)> walk =
      [&](const std::string& dir) {
        if (FILE* f = std::fopen((dir + "/tasks").c_str(), "r")) {
          int tid = 0;
          while (std::fscanf(f, "%d", &tid) == 1) each(tid);
          std::fclose(f);
        }
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return;
        while (const dirent* e = ::readdir(d)) {
          if (e->d_type == DT_DIR && e->d_name[0] != '.') {
            walk(dir + "/" + e->d_name);
          }
        }
        ::closedir(d);
      };
  walk("/sys/fs/cgroup/pids/qm-sandbox-" + name);
}

void PinApart(const std::string& name) {
  if (std::thread::hardware_concurrency() < 2) return;
  const cpu_set_t peers = Cpus(kPeerCpu), reader = Cpus(kReaderCpu);
  ForEachSandboxTask(
      name, [&](pid_t tid) { ::sched_setaffinity(tid, sizeof peers, &peers); });
  pinned = ::sched_setaffinity(0, sizeof reader, &reader) == 0;
}

void Unpin(const std::string& name) {
  const cpu_set_t all = Cpus(-1);
  ForEachSandboxTask(
      name, [&](pid_t tid) { ::sched_setaffinity(tid, sizeof all, &all); });
  ::sched_setaffinity(0, sizeof all, &all);
}

// One Update as a scrape runs it, timed by the Update call alone. The
// thread draining the sink plays the gatherer: on a thread of the agent's
// own pool (started once, as for scrapes), it makes the sink, keeps every
// sample until the collector is done, so none is released while the
// collector runs, and then frees them and the sink. The collector's thread,
// the one measured, does none of that, as in the agent.
std::size_t Update(metrics::systemdCollector& collector) {
  std::mutex mu;
  std::condition_variable cv;
  prom::MetricSink* sink = nullptr;
  bool updated = false, done = false;
  std::size_t samples = 0;
  workers::Run([&] {
    if (pinned) {
      const cpu_set_t reader = Cpus(kReaderCpu);
      ::pthread_setaffinity_np(::pthread_self(), sizeof reader, &reader);
    }
    {
      prom::MetricSink own;
      std::vector<prom::ConstSample> kept;
      {
        const std::lock_guard lock(mu);
        sink = &own;
      }
      cv.notify_one();
      while (own.Receive(kept)) {
      }
      samples = kept.size();
      // The collector's thread may still be inside Close.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return updated; });
    }
    const std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sink != nullptr; });
  }
  {
    // What is measured: the collector's Update, as the collecting thread of
    // a scrape runs it; not the hand-over to the draining thread nor the
    // waits for it, which in a scrape are the gatherer's.
    const TimedPart measured;
    if (!collector.Update(*sink)) std::fprintf(stderr, "update failed\n");
  }
  sink->Close();
  std::unique_lock lock(mu);
  updated = true;
  cv.notify_one();
  cv.wait(lock, [&] { return done; });
  return samples;
}

// The comparison at one setting of systemd_unit_resources: the collector
// configured so against the minimal pipelined reader of the same
// properties, and with `oneAtATime` against one call at a time too. Every
// line starts with `prefix`, so that the runs with the key on can be told
// from those with it off. False when nothing could be read.
bool Compare(const std::string& address, const std::string& name,
             bool resources, bool oneAtATime, const char* prefix) {
  // The agent's time limit per scrape would cut the slowest rounds short on
  // a busy machine (with the key on, a scrape of 4,000 units reads for
  // seconds), and a cut Update reads less: the measure is of whole scrapes.
  auto collector = metrics::NewSystemdCollector(
      address, "unix:path=/nonexistent", std::chrono::minutes(2));
  exporter::CollectorSettings settings;
  settings.SystemdUnitResources = resources;
  collector->Configure(settings);
  const long reads = PipelinedUnitReads(address.c_str(), 64, resources);
  const std::size_t samples = Update(*collector);
  if (reads <= 0 || samples == 0) {
    std::fprintf(stderr, "%sno reads: %ld, samples %zu\n", prefix, reads,
                 samples);
    return false;
  }
  std::vector<std::function<void()>> runs = {
      [&] { PipelinedUnitReads(address.c_str(), 64, resources); },
      [&] { Update(*collector); }};
  if (oneAtATime) {
    runs.push_back([&] { OneAtATimeUnitReads(address.c_str(), resources); });
  }
  const auto rounds = TimedRounds(runs, kRounds);
  const auto medians = Medians(rounds);
  const double minimal = medians[0].wall, update = medians[1].wall;
  std::printf("%sproperty reads per scrape: %ld, samples: %zu\n", prefix, reads,
              samples);
  std::printf("%sminimal pipelined (64)   %8.2f ms\n", prefix, minimal);
  std::printf("%scollector Update         %8.2f ms\n", prefix, update);
  if (oneAtATime) {
    std::printf("%sone call at a time       %8.2f ms\n", prefix,
                medians[2].wall);
  }
  std::printf("%scollector / minimal pipelined: %.3f (goal <= 1.2)\n", prefix,
              update / minimal);
  if (oneAtATime) {
    std::printf("%sone at a time / collector:     %.2f (goal >= 4)\n", prefix,
                medians[2].wall / update);
  }
  // What is ours: the CPU time of the thread that reads (the collector's,
  // which also makes and queues the samples; the gatherer draining them
  // is another thread), per property read. The ratio is the median of
  // each round's: the two run back to back, so a round that the machine
  // slowed for both cancels out.
  const double minimalCpu = medians[0].cpu * 1000 / reads,
               updateCpu = medians[1].cpu * 1000 / reads;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < rounds[0].size(); ++i) {
    ratios.push_back(rounds[1][i].cpu / rounds[0][i].cpu);
  }
  std::printf(
      "%sown CPU per read: minimal pipelined %.2f us, collector %.2f "
      "us, ratio %.3f (goal <= 1.1)\n",
      prefix, minimalCpu, updateCpu, Median(ratios));
  std::printf("%sof which user: minimal pipelined %.2f us, collector %.2f us\n",
              prefix, medians[0].user * 1000 / reads,
              medians[1].user * 1000 / reads);
  // The whole of the collector's thread per scrape, which is what turning
  // the key on costs a host, beside the minimal reader's.
  std::printf(
      "%sCPU per scrape: minimal pipelined %.2f ms, collector %.2f ms "
      "(user %.2f ms)\n",
      prefix, medians[0].cpu, medians[1].cpu, medians[1].user);
  // Each sleep (waiting for replies) costs the kernel a wake-up.
  std::printf(
      "%ssleeps per 100 reads: minimal pipelined %.1f, collector %.1f\n",
      prefix, medians[0].sleeps * 100 / reads, medians[1].sleeps * 100 / reads);
  // The peers' side: with every call pipelined, systemd and dbus-daemon
  // are busy all the time, and their CPU time per read bounds any reader.
  const double cpu0 = SandboxCpuMillis(name);
  for (int i = 0; i < 5; ++i) {
    PipelinedUnitReads(address.c_str(), 64, resources);
  }
  const double cpu1 = SandboxCpuMillis(name);
  if (cpu0 >= 0) {
    const double perRead = (cpu1 - cpu0) / 5 / reads;
    std::printf(
        "%ssystemd + dbus-daemon CPU per read: %.1f us; on %u cores no "
        "reader can finish a scrape in less than %.0f ms\n",
        prefix, perRead * 1000, std::thread::hardware_concurrency(),
        perRead * reads / std::thread::hardware_concurrency());
  }
  return true;
}

}  // namespace

// With a sandbox's pid and name as arguments, measures against that
// sandbox instead of booting one (for profiling against one kept running).
// Runs the comparison with systemd_unit_resources off, then on; its lines
// then start with "unit resources on: ". `--resources-only` (before the pid
// and name) runs only that.
int main(int argc, char** argv) {
  bool withoutKey = true;
  if (argc > 1 && std::string(argv[1]) == "--resources-only") {
    withoutKey = false;
    --argc;
    ++argv;
  }
  std::string pid;
  std::string name = "qm-bench";
  bool own = false;
  if (argc > 2) {
    pid = argv[1];
    name = argv[2];
  } else {
    own = true;
    pid = Sandbox("start " + name);
    if (pid.empty()) {
      std::fprintf(stderr, "could not boot the systemd sandbox\n");
      return 1;
    }
    Sandbox("units " + pid + " bench");
  }
  const std::string address =
      "unix:path=/proc/" + pid + "/root/run/dbus/system_bus_socket";
  PinApart(name);
  std::printf("units listed: %ld\n", ListedUnits(address.c_str()));
  std::printf(pinned ? "pinned: the reader and the sink's consumer on CPU "
                       "%d, the peers on CPU %d\n"
                     : "not pinned\n",
              kReaderCpu, kPeerCpu);
  std::fflush(stdout);
  bool ok = !withoutKey || Compare(address, name, false, true, "");
  std::fflush(stdout);
  // One call at a time is left out with the key on: what the pipeline gains
  // over it is the same with more reads per unit, and with more than three
  // times the reads it would take minutes at 4,000 units.
  ok = ok && Compare(address, name, true, false, kResourcesPrefix);
  Unpin(name);
  if (own) Sandbox("stop " + pid + " " + name);
  return ok ? 0 : 1;
}
