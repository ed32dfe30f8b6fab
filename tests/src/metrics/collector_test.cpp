/*
 * Checks what a scrape yields when collectors fail, and how device filter patterns select names.
 * Scrape puts the given collectors in a fresh exporter registry, adds that to a scrape registry
 * and gathers once. A failing Update does not fail the gather: it shows up as an extra error-count
 * family and a line on standard error, which is why the tests capture that stream around the call.
 */
#include <gtest/gtest.h>

#include "lib/prom/scrape_registry.h"
#include "src/metrics/metrics.h"

namespace metrics {
namespace {

// A collector whose Update sends `good` samples and then fails or not.
class testCollector : public collectorBase {
 public:
  testCollector(std::string subsystem, int good, bool fail)
      : collectorBase(subsystem, "Error updating " + subsystem + " metrics"),
        value_{prom::NewDesc("node_" + subsystem + "_value", "A value.", {"n"}),
               prom::ValueType::kGauge},
        good_(good),
        fail_(fail) {}

  void describe(std::vector<metrics::typedDesc>& families) const override {
    families.push_back(value_);
  }

  errors::Status Update(prom::MetricSink& sink) override {
    for (int i = 0; i < good_; ++i) {
      // The index serves as both value and label, so the samples of one update stay distinct.
      send(sink, value_.mustNewConstMetric(i, {std::to_string(i)}));
    }
    // Both bad samples are sent on each update, even one that succeeds. The descriptor has the
    // single label "n", so an empty list does not fit it. Neither sample may end the update.
    send(sink, value_.mustNewConstMetric(9, {}));           // wrong count
    send(sink, value_.mustNewConstMetric(9, {"bad\xff"}));  // not UTF-8
    if (fail_) return std::unexpected(errors::Error("open /x: no such file"));
    return errors::Ok();
  }

 private:
  typedDesc value_;
  int good_;
  bool fail_;
};

prom::GatherResult Scrape(
    std::vector<std::shared_ptr<exporter::Metric>> collectors) {
  auto registry = std::make_shared<exporter::Registry>();
  for (auto& c : collectors) registry->Register(c);
  prom::ScrapeRegistry scrape;
  scrape.Register(registry);
  return scrape.Gather();
}

TEST(CollectConventionTest, AFailureKeepsEarlierSamplesAndAddsTheErrorMetric) {
  ::testing::internal::CaptureStderr();
  const auto g = Scrape({std::make_shared<testCollector>("alpha", 2, true)});
  // The capture ends before the first ASSERT, which could otherwise return with standard error
  // still redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(g.error.has_value()) << g.error->message();
  ASSERT_EQ(g.families.size(), 2u);
  // Families come sorted by name: "node_alpha_collect_errors_total" precedes "node_alpha_value".
  const auto& errors_family = g.families[0];
  EXPECT_EQ(errors_family.name, "node_alpha_collect_errors_total");
  EXPECT_EQ(errors_family.help,
            "Number of errors that occurred during alpha collection");
  EXPECT_EQ(errors_family.type, prom::ValueType::kCounter);
  ASSERT_EQ(errors_family.samples.size(), 1u);
  EXPECT_EQ(errors_family.samples[0].value, 1);
  EXPECT_EQ(g.families[1].samples.size(), 2u);  // the bad ones were skipped
  EXPECT_NE(log.find(" ERROR Error updating alpha metrics error=\"open /x: no "
                     "such file\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find(" ERROR Skipping sample error=\"inconsistent label cardinality"),
      std::string::npos)
      << log;
  // The value is quoted twice, once inside the error text and again as a log attribute, so its
  // quotes and its backslash are each escaped once more.
  EXPECT_NE(log.find(" ERROR Skipping sample error=\"label value "
                     "\\\"bad\\\\xff\\\" is not valid UTF-8"),
            std::string::npos)
      << log;
}

TEST(CollectConventionTest, TwoFailuresTwoErrorFamiliesSuccessNone) {
  ::testing::internal::CaptureStderr();
  const auto g = Scrape({std::make_shared<testCollector>("one", 0, true),
                         std::make_shared<testCollector>("two", 1, false),
                         std::make_shared<testCollector>("three", 0, true)});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(g.error.has_value());
  std::vector<std::string> names;
  for (const auto& f : g.families) names.push_back(f.name);
  // Sorted by name, not by registration: "three" comes before "two". The failing collectors sent
  // no valid samples, so only their error families appear.
  EXPECT_EQ(names, (std::vector<std::string>{"node_one_collect_errors_total",
                                             "node_three_collect_errors_total",
                                             "node_two_value"}));
}

TEST(DeviceFilterTest, IgnoreAndAccept) {
  struct Case {
    std::string_view ignore, accept, name;
    bool want;
  };
  // A name is ignored if it matches the ignore pattern, or if an accept pattern is set and it does
  // not match that. An empty pattern sets no condition. When both match, as for "0$" and "^eth"
  // with eth0, ignore wins.
  constexpr Case kCases[] = {
      {"", "", "eth0", false},
      {"^lo$", "", "lo", true},
      {"^lo$", "", "lo0", false},
      {"th", "", "eth0", true},  // matches anywhere
      {"", "^eth", "eth0", false},
      {"", "^eth", "wlan0", true},
      {"0$", "^eth", "eth0", true},
      {"(", "", "eth0", false},  // an invalid pattern stays unset
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.ignore) + " " + std::string(c.accept) + " " +
                 std::string(c.name));
    EXPECT_EQ(newDeviceFilter(c.ignore, c.accept).ignored(c.name), c.want);
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "ERROR Invalid device filter pattern"),
            std::string::npos);
}

}  // namespace
}  // namespace metrics
