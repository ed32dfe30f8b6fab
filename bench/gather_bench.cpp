// Gathering plus text encoding of one large scrape: 1,000 families of 100
// samples with 4 labels each. The collector sends copies of prepared
// samples, so the figure is the gatherer's and encoder's cost per sample.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/prom/encode.h"
#include "lib/prom/scrape_registry.h"

namespace {

constexpr int kFamilies = 1000;
constexpr int kPerFamily = 100;

class PreparedCollector : public prom::Collector {
 public:
  PreparedCollector() {
    samples_.reserve(kFamilies * kPerFamily);
    for (int f = 0; f < kFamilies; ++f) {
      const auto desc = prom::NewDesc(
          "node_bench_family_" + std::to_string(f) + "_total",
          "A benchmark family.", {"unit", "state", "type", "cpu"});
      for (int i = 0; i < kPerFamily; ++i) {
        samples_.push_back(
            prom::ConstSample{desc,
                              prom::ValueType::kCounter,
                              1234.5 + i,
                              {"unit-" + std::to_string(i % 25) + ".service",
                               i % 2 == 0 ? "active" : "inactive", "service",
                               std::to_string(i / 25)}});
      }
    }
  }
  void Collect(prom::MetricSink& sink) override {
    for (const auto& s : samples_) sink.Send(s);
  }

 private:
  std::vector<prom::ConstSample> samples_;
};

void BM_GatherAndEncodeText(benchmark::State& state) {
  prom::ScrapeRegistry registry;
  registry.Register(std::make_shared<PreparedCollector>());
  std::string body;
  for (auto _ : state) {
    // As the metrics route does it: each family encoded once it is in order.
    body.clear();
    const auto failed = registry.GatherTo(
        [&body](const prom::MetricFamily& f) { prom::EncodeText(f, body); });
    benchmark::DoNotOptimize(body.data());
    if (failed) state.SkipWithError("gathering failed");
  }
  state.SetItemsProcessed(state.iterations() * kFamilies * kPerFamily);
  // Seconds per sample (shown with its unit, e.g. "350ns").
  state.counters["per_sample"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFamilies * kPerFamily,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GatherAndEncodeText)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves on their own.
void BM_GatherOnly(benchmark::State& state) {
  prom::ScrapeRegistry registry;
  registry.Register(std::make_shared<PreparedCollector>());
  for (auto _ : state) {
    const prom::GatherResult g = registry.Gather();
    benchmark::DoNotOptimize(g.families.data());
  }
}
BENCHMARK(BM_GatherOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeTextOnly(benchmark::State& state) {
  prom::ScrapeRegistry registry;
  registry.Register(std::make_shared<PreparedCollector>());
  const prom::GatherResult g = registry.Gather();
  std::string body;
  for (auto _ : state) {
    body.clear();
    for (const auto& f : g.families) prom::EncodeText(f, body);
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_EncodeTextOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
