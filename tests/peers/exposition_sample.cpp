// Writes a text exposition gathered from sample collectors to standard
// output, for outside consumers to check.

#include <unistd.h>

#include <limits>
#include <string>

#include "lib/prom/encode.h"
#include "lib/prom/scrape_registry.h"
#include "src/exporter/registry.h"
#include "src/metrics/metrics.h"

namespace {

// Feeds the text encoder values and labels that are awkward to write, then ends its update with an
// error. main gathers it once through the registry, encodes each family into one string and writes
// that out.
class sampleCollector : public metrics::collectorBase {
 public:
  sampleCollector()
      : collectorBase("sample", "Error updating sample metrics"),
        seconds_{prom::NewDesc("node_sample_seconds_total",
                               "Seconds spent, with \\ and\nnew line.",
                               {"cpu", "mode"}),
                 prom::ValueType::kCounter},
        state_{
            prom::NewDesc("node_sample_state", "State \"quoted\".", {"name"}),
            prom::ValueType::kGauge} {}

  // Appends at the end, so descriptions already in the vector stay.
  void describe(std::vector<metrics::typedDesc>& families) const override {
    families.insert(families.end(), {seconds_, state_});
  }

  errors::Status Update(prom::MetricSink& sink) override {
    for (int cpu = 0; cpu < 2; ++cpu) {
      for (const char* mode : {"idle", "user", "system"}) {
        // cpu 0 gives 0.25 and cpu 1 gives 1000000.25, which six significant digits would round to
        // 1e+06.
        send(sink, seconds_.mustNewConstMetric(cpu * 1e6 + 0.25,
                                               {std::to_string(cpu), mode}));
      }
    }
    // The label holds the three characters the text format escapes in label values: quote,
    // backslash and newline.
    send(sink,
         state_.mustNewConstMetric(std::numeric_limits<double>::quiet_NaN(),
                                   {"with \"quotes\", \\ and\nnew line"}));
    send(sink, state_.mustNewConstMetric(
                   std::numeric_limits<double>::infinity(), {"inf"}));
    send(sink, state_.mustNewConstMetric(1.5e-7, {"tiny"}));
    // The two escaped bytes are one UTF-8 character, é.
    send(sink, state_.mustNewConstMetric(-3, {"caf\xc3\xa9"}));
    // Returned only after ten samples have been sent, so one run covers both samples and a failed
    // update.
    return std::unexpected(errors::Error("sample failure"));
  }

 private:
  metrics::typedDesc seconds_;
  metrics::typedDesc state_;
};

}  // namespace

int main() {
  auto registry = std::make_shared<exporter::Registry>();
  registry->Register(std::make_shared<sampleCollector>());
  prom::ScrapeRegistry scrape;
  scrape.Register(registry);
  const prom::GatherResult g = scrape.Gather();
  if (g.error) return 2;
  std::string out;
  for (const auto& f : g.families) prom::EncodeText(f, out);
  // A short write also exits 1, so status 0 means the whole text went out.
  return ::write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size())
             ? 0
             : 1;
}
