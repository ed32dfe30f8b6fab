#include "src/exporter/self_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "src/exporter/registry.h"

namespace exporter {
namespace {

// Every sample a registry gathers, as "family{label values}" -> value.
std::map<std::string, double> Gathered(const prom::ScrapeRegistry& scrape) {
  const prom::GatherResult result = scrape.Gather();
  EXPECT_FALSE(result.error) << result.error->message();
  std::map<std::string, double> out;
  for (const auto& family : result.families) {
    for (const auto& sample : family.samples) {
      std::string key = family.name;
      for (std::size_t i = 0; i < sample.label_values.size(); ++i) {
        key += (i == 0 ? "{" : ",") + std::string(sample.label_values[i]);
      }
      if (sample.label_values.size() > 0) key += "}";
      out[key] = sample.value;
    }
  }
  return out;
}

TEST(SelfMetricsTest, TheProcessAndTheBuild) {
  prom::ScrapeRegistry scrape;
  scrape.Register(NewSelfCollector("1.2.3"));
  const auto got = Gathered(scrape);
  EXPECT_EQ(got.size(), 7u);
  EXPECT_GE(got.at("process_cpu_seconds_total"), 0);
  EXPECT_GT(got.at("process_open_fds"), 2);  // stdin, stdout, stderr at least
  EXPECT_GE(got.at("process_max_fds"), got.at("process_open_fds"));
  EXPECT_GT(got.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(got.at("process_virtual_memory_bytes"),
            got.at("process_resident_memory_bytes"));
  // This test process started a moment ago.
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_LE(got.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(got.at("process_start_time_seconds"), now - 600);
  EXPECT_EQ(got.at("quillmark_build_info{1.2.3}"), 1);
}

class Fixed : public Metric {
 public:
  Fixed(std::string name, bool ok) : name_(std::move(name)), ok_(ok) {}
  void Collect(prom::MetricSink&) override {}
  bool Collected(prom::MetricSink&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ok_ ? 20 : 0));
    return ok_;
  }
  std::string_view Name() const override { return name_; }

 private:
  std::string name_;
  bool ok_;
};

// After each named collector that runs: how long it took and whether it
// succeeded; nothing for one switched off or without a name, nothing at all
// with self metrics off.
TEST(SelfMetricsTest, EachCollectorsDurationAndSuccess) {
  auto registry = std::make_shared<Registry>();
  registry->Register(std::make_shared<Fixed>("slow", true));
  registry->Register(std::make_shared<Fixed>("broken", false));
  registry->Register(std::make_shared<Fixed>("off", true));
  registry->Register(std::make_shared<Fixed>("", true));
  registry->Select({{"off", false}});
  prom::ScrapeRegistry scrape;
  scrape.Register(registry);
  EXPECT_TRUE(Gathered(scrape).empty());

  registry->SetSelfMetrics(true);
  const auto got = Gathered(scrape);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_GE(got.at("quillmark_collector_duration_seconds{slow}"), 0.02);
  EXPECT_LT(got.at("quillmark_collector_duration_seconds{broken}"), 0.02);
  EXPECT_EQ(got.at("quillmark_collector_success{slow}"), 1);
  EXPECT_EQ(got.at("quillmark_collector_success{broken}"), 0);
}

class Waiting : public Metric {
 public:
  explicit Waiting(std::vector<prom::MetricSink::Deadline>* seen,
                   std::chrono::milliseconds takes = {})
      : seen_(seen), takes_(takes) {}
  void Collect(prom::MetricSink& sink) override {
    seen_->push_back(sink.deadline());
    std::this_thread::sleep_for(takes_);
  }
  bool WaitsOnPeer() const override { return true; }

 private:
  std::vector<prom::MetricSink::Deadline>* seen_;
  std::chrono::milliseconds takes_;
};

// Each collector that waits on a peer gets an equal share of the time left
// to the scrape's deadline; the others see the deadline itself.
TEST(ScrapeDeadlineShareTest, EqualSharesOfTheTimeLeft) {
  using std::chrono::milliseconds;
  std::vector<prom::MetricSink::Deadline> seen;
  Registry registry;
  registry.Register(std::make_shared<Waiting>(&seen, milliseconds(300)));
  registry.Register(std::make_shared<Fixed>("local", true));
  registry.Register(std::make_shared<Waiting>(&seen));
  registry.Register(std::make_shared<Waiting>(&seen));
  prom::MetricSink sink;
  const auto start = std::chrono::steady_clock::now();
  sink.set_deadline(start + milliseconds(1200));
  registry.Collect(sink);
  ASSERT_EQ(seen.size(), 3u);
  const auto at = [&](std::size_t i) {
    return std::chrono::duration_cast<milliseconds>(*seen[i] - start).count();
  };
  EXPECT_NEAR(at(0), 400, 50);   // a third of 1200 ms
  EXPECT_NEAR(at(1), 750, 100);  // half of the ~900 ms left after it
  EXPECT_NEAR(at(2), 1200, 50);  // all that is left
  EXPECT_EQ(sink.deadline(), start + milliseconds(1200));

  // Without a deadline, none.
  seen.clear();
  prom::MetricSink plain;
  registry.Collect(plain);
  for (const auto& d : seen) EXPECT_FALSE(d);
}

}  // namespace
}  // namespace exporter
