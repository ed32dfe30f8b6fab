// The systemd collector against the least a pipelined sd-bus reader of the
// same properties costs (64 calls in flight) and against one call at a time,
// on a sandboxed systemd with 1,000 extra services, 100 sockets and 100
// timers. Prints each median and the ratios; the goals are at most 1.2x the
// minimal pipelined reader and at least 4x faster than one at a time, and
// the collector's own CPU per read at most 1.1x the minimal reader's.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "bench/systemd_reads.h"
#include "lib/prom/sink.h"
#include "src/metrics/systemd.h"

namespace {

constexpr int kRounds = 15;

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

// One Update with a consumer draining the sink as the gatherer would.
std::size_t Update(metrics::systemdCollector& collector) {
  prom::MetricSink sink;
  std::size_t samples = 0;
  std::thread consumer([&] {
    while (sink.Receive([&](prom::ConstSample&&) { ++samples; })) {
    }
  });
  if (!collector.Update(sink)) std::fprintf(stderr, "update failed\n");
  sink.Close();
  consumer.join();
  return samples;
}

}  // namespace

// With a sandbox's pid and name as arguments, measures against that
// sandbox instead of booting one (for profiling against one kept running).
int main(int argc, char** argv) {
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
  int status = 1;
  auto collector =
      metrics::NewSystemdCollector(address, "unix:path=/nonexistent");
  const long reads = PipelinedUnitReads(address.c_str(), 64);
  const std::size_t samples = Update(*collector);
  if (reads > 0 && samples > 0) {
    const auto medians =
        MedianTimings({[&] { PipelinedUnitReads(address.c_str(), 64); },
                       [&] { Update(*collector); },
                       [&] { OneAtATimeUnitReads(address.c_str()); }},
                      kRounds);
    const double minimal = medians[0].wall, update = medians[1].wall,
                 single = medians[2].wall;
    std::printf("units listed: %ld\n", ListedUnits(address.c_str()));
    std::printf("property reads per scrape: %ld, samples: %zu\n", reads,
                samples);
    std::printf("minimal pipelined (64)   %8.2f ms\n", minimal);
    std::printf("collector Update         %8.2f ms\n", update);
    std::printf("one call at a time       %8.2f ms\n", single);
    std::printf("collector / minimal pipelined: %.3f (goal <= 1.2)\n",
                update / minimal);
    std::printf("one at a time / collector:     %.2f (goal >= 4)\n",
                single / update);
    // What is ours: the CPU time of the thread that reads (the collector's,
    // which also makes and queues the samples; the gatherer draining them
    // is another thread), per property read.
    const double minimalCpu = medians[0].cpu * 1000 / reads,
                 updateCpu = medians[1].cpu * 1000 / reads;
    std::printf(
        "own CPU per read: minimal pipelined %.2f us, collector %.2f "
        "us, ratio %.3f (goal <= 1.1)\n",
        minimalCpu, updateCpu, updateCpu / minimalCpu);
    std::printf("of which user: minimal pipelined %.2f us, collector %.2f us\n",
                medians[0].user * 1000 / reads, medians[1].user * 1000 / reads);
    // The peers' side: with every call pipelined, systemd and dbus-daemon
    // are busy all the time, and their CPU time per read bounds any reader.
    const double cpu0 = SandboxCpuMillis(name);
    for (int i = 0; i < 5; ++i) PipelinedUnitReads(address.c_str(), 64);
    const double cpu1 = SandboxCpuMillis(name);
    if (cpu0 >= 0) {
      const double perRead = (cpu1 - cpu0) / 5 / reads;
      std::printf(
          "systemd + dbus-daemon CPU per read: %.1f us; on %u cores no "
          "reader can finish a scrape in less than %.0f ms\n",
          perRead * 1000, std::thread::hardware_concurrency(),
          perRead * reads / std::thread::hardware_concurrency());
    }
    status = 0;
  } else {
    std::fprintf(stderr, "no reads: %ld, samples %zu\n", reads, samples);
  }
  if (own) Sandbox("stop " + pid + " " + name);
  return status;
}
