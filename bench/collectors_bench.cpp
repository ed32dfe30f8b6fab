// What choosing collectors and self_metrics cost, as the agent's own CPU
// (this process, every thread; the client is a curl process of its own):
//   - a scrape with every collector switched off but processes, against a
//     scrape of that collector registered alone, and against its own work
//     alone (in this thread, warm) plus the round trip of a scrape with
//     every collector off (the request, the gathering threads, an empty
//     answer), each on a kept-alive connection of its own;
//   - what self_metrics adds to a scrape (each collector timed, the process
//     families read), in-process, over many scrapes of collectors that send
//     nothing, so nothing else varies;
//   - a whole scrape with every collector on, reading what this host offers,
//     against the least a walk over every thread's stat file costs (in this
//     thread): on a small host most of a scrape is its fixed cost.
// Prints "name value unit" lines for bench/report.
//
//   collectors_bench [scrapes]
//   collectors_bench --shares [scrapes]
//
// With --shares, only each collector's CPU for one Collect (this process,
// the sink drained as a scrape drains it), collector by collector, reading
// whatever peers the host has: "share <collector> <value> us" lines.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/proc_walk.h"
#include "bench/serving.h"
#include "lib/prom/handler.h"
#include "lib/prom/scrape_registry.h"
#include "src/exporter/registry.h"
#include "src/exporter/self_metrics.h"
#include "src/metrics/collectors.h"

namespace {

// The CPU of one Collect of `metric` into a sink drained as a scrape drains
// it, averaged over `times`.
double CpuPerCollect(exporter::Metric& metric, int times) {
  double total = 0;
  for (int i = 0; i < times; ++i) {
    prom::MetricSink sink;
    std::thread drain([&sink] {
      while (sink.Receive([](prom::ConstSample&&) {})) {
      }
    });
    const double before = bench::CpuSeconds();
    metric.Collect(sink);
    total += bench::CpuSeconds() - before;
    sink.Close();
    drain.join();
  }
  return total / times;
}

// A collector with a name that sends nothing.
class Quiet : public exporter::Metric {
 public:
  explicit Quiet(std::string name) : name_(std::move(name)) {}
  void Collect(prom::MetricSink&) override {}
  std::string_view Name() const override { return name_; }

 private:
  std::string name_;
};

// The CPU of one scrape answered in-process, over `times`.
double CpuPerServe(const prom::ScrapeRegistry& registry, int times) {
  const http::Request req(http::bhttp::verb::get, "/metrics", 11);
  const double before = bench::CpuSeconds();
  for (int i = 0; i < times; ++i) {
    http::Response res;
    prom::ServeMetrics(registry, req, res);
  }
  return (bench::CpuSeconds() - before) / times;
}

}  // namespace

// Each collector's CPU per Collect, in the order they run in a scrape.
int Shares(int scrapes) {
  exporter::Registry all;
  metrics::RegisterCollectors(all);
  for (const auto& m : all.GetMetrics()) {
    CpuPerCollect(*m, 1);  // warm
  }
  for (const auto& m : all.GetMetrics()) {
    std::printf("share %s %.1f us\n", std::string(m->Name()).c_str(),
                CpuPerCollect(*m, scrapes) * 1e6);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--shares") {
    return Shares(argc > 2 ? std::atoi(argv[2]) : 20);
  }
  const int scrapes = argc > 1 ? std::atoi(argv[1]) : 200;

  auto exporter = std::make_shared<exporter::Registry>();
  metrics::RegisterCollectors(*exporter);
  exporter::CollectorChoice choice;
  std::shared_ptr<exporter::Metric> processes;
  for (const auto& m : exporter->GetMetrics()) {
    if (m->Name() == "processes") {
      processes = m;
    } else {
      choice.emplace(m->Name(), false);
    }
  }
  exporter->Select(choice);
  auto registry = std::make_shared<prom::ScrapeRegistry>();
  registry->Register(exporter);
  // The processes collector alone, nothing else registered.
  auto alone = std::make_shared<exporter::Registry>();
  alone->Register(processes);
  auto only = std::make_shared<prom::ScrapeRegistry>();
  only->Register(alone);
  // The same collectors, every one off.
  auto none = std::make_shared<exporter::Registry>();
  metrics::RegisterCollectors(*none);
  choice.emplace("processes", false);
  none->Select(choice);
  auto empty = std::make_shared<prom::ScrapeRegistry>();
  empty->Register(none);
  {
    bench::Serving serving(registry, {});
    bench::Serving serving_alone(only, {});
    bench::Serving serving_empty(empty, {});
    const auto url = [](const bench::Serving& s) {
      return s.Url("http", "/metrics");
    };
    double scrape = 0, alone_scrape = 0, round_trip = 0, update = 0;
    // Alternated, so a change in the machine's load hits all four.
    for (int round = 0; round < 3; ++round) {
      scrape += bench::CpuPerRequest(url(serving), {}, scrapes, false);
      alone_scrape +=
          bench::CpuPerRequest(url(serving_alone), {}, scrapes, false);
      round_trip +=
          bench::CpuPerRequest(url(serving_empty), {}, scrapes, false);
      update += CpuPerCollect(*processes, scrapes);
    }
    std::printf("processes_only_scrape_cpu %.1f us\n", scrape / 3 * 1e6);
    std::printf("processes_alone_scrape_cpu %.1f us\n", alone_scrape / 3 * 1e6);
    std::printf("processes_only_against_alone %.3f x\n", scrape / alone_scrape);
    std::printf("processes_collect_cpu %.1f us\n", update / 3 * 1e6);
    std::printf("empty_scrape_cpu %.1f us\n", round_trip / 3 * 1e6);
    std::printf("processes_only_ratio %.3f x\n",
                scrape / (update + round_trip));
  }
  {
    const auto quiet = [](bool self) {
      auto r = std::make_shared<exporter::Registry>();
      for (const char* name :
           {"interrupts", "logind", "processes", "runit", "schedstat",
            "softirqs", "supervisord", "systemd"}) {
        r->Register(std::make_shared<Quiet>(name));
      }
      r->SetSelfMetrics(self);
      auto scrape = std::make_shared<prom::ScrapeRegistry>();
      scrape->Register(r);
      if (self) scrape->Register(exporter::NewSelfCollector("bench"));
      return scrape;
    };
    const auto without = quiet(false);
    const auto with = quiet(true);
    double off = 0, on = 0;
    for (int round = 0; round < 5; ++round) {
      off += CpuPerServe(*without, scrapes * 10);
      on += CpuPerServe(*with, scrapes * 10);
    }
    std::printf("self_metrics_scrape_cpu_added %.1f us\n",
                (on - off) / 5 * 1e6);
  }
  {
    auto all = std::make_shared<exporter::Registry>();
    metrics::RegisterCollectors(*all);
    auto registry_all = std::make_shared<prom::ScrapeRegistry>();
    registry_all->Register(all);
    bench::Serving serving(registry_all, {});
    const std::string url = serving.Url("http", "/metrics");
    double scrape = 0, walk = 0;
    long threads = 0;
    for (int round = 0; round < 3; ++round) {
      scrape += bench::CpuPerRequest(url, {}, scrapes, false);
      const double before = bench::CpuSeconds();
      for (int i = 0; i < scrapes; ++i) threads = MinimalProcWalk();
      walk += (bench::CpuSeconds() - before) / scrapes;
    }
    std::printf("host_threads %ld threads\n", threads);
    std::printf("whole_scrape_cpu %.1f us\n", scrape / 3 * 1e6);
    std::printf("minimal_walk_cpu %.1f us\n", walk / 3 * 1e6);
    std::printf("whole_scrape_against_walk %.3f x\n", scrape / walk);
  }
  return 0;
}
