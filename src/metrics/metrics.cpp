/*
 * Runs a collector for a scrape and holds the helpers that collectors build on. Collect and
 * Collected share one path through the subclass's Update, where a failure becomes a log line and
 * an error sample. Update can hand its samples to send, which logs a sample that could not be
 * built and carries on. Name filters are compiled once and afterwards only matched.
 */
#include "src/metrics/metrics.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "src/metrics/re2_text.h"

namespace metrics {

baseMetrics newBaseMetrics(std::string_view subsystem) {
  return baseMetrics{
      {},
      prom::NewDesc(
          fmt::format("node_{}_collect_errors_total", subsystem),
          fmt::format("Number of errors that occurred during {} collection",
                      subsystem),
          {}),
  };
}

errors::Result<prom::ConstSample> typedDesc::mustNewConstMetric(
    double value, prom::LabelValues labelValues) const {
  return prom::NewConstSample(desc, valueType, value, std::move(labelValues));
}

// Defaulted here because the header only declares RE2, and destroying a unique_ptr to it needs the
// full type.
deviceFilter::deviceFilter() = default;
deviceFilter::deviceFilter(deviceFilter&&) noexcept = default;
deviceFilter::~deviceFilter() = default;

namespace {

// Null stands for "no filter" to ignored(), both for an empty pattern and for one that does not
// compile.
std::unique_ptr<re2::RE2> Compile(std::string_view pattern) {
  if (pattern.empty()) return nullptr;
  // Quiet stops RE2 from logging the error itself; it is logged below with the pattern.
  auto re = std::make_unique<re2::RE2>(re2Text(pattern), re2::RE2::Quiet);
  if (!re->ok()) {
    DefaultLog().Error("Invalid device filter pattern",
                       {{"pattern", pattern}, {"error", re->error()}});
    return nullptr;
  }
  return re;
}

}  // namespace

deviceFilter newDeviceFilter(std::string_view ignore, std::string_view accept) {
  deviceFilter f;
  f.ignorePattern = Compile(ignore);
  f.acceptPattern = Compile(accept);
  return f;
}

bool deviceFilter::ignored(std::string_view name) const {
  // The ignore pattern wins. With ignore "^veth" and accept "eth", "veth1" is ignored here
  // although accept matches it, "eth0" is kept, and "wlan0" is ignored below.
  if (ignorePattern && re2::RE2::PartialMatch(re2Text(name), *ignorePattern))
    return true;
  return acceptPattern &&
         !re2::RE2::PartialMatch(re2Text(name), *acceptPattern);
}

procfs::ProcRoot openProcRoot(CollectorLog& log, const std::string& proc) {
  auto root = procfs::ProcRoot::Open(proc);
  if (!root) {
    log.Error("failed to open procfs", {{"error", root.error()}});
    return procfs::ProcRoot();
  }
  return *root;
}

collectorBase::collectorBase(std::string_view subsystem,
                             std::string errorMessage)
    : logger(DefaultLog()),
      name_(subsystem),
      base_(newBaseMetrics(subsystem)),
      errorMessage_(std::move(errorMessage)) {}

std::vector<typedDesc> collectorBase::Families() const {
  std::vector<typedDesc> families;
  describe(families);
  families.push_back(typedDesc{base_.desc, prom::ValueType::kCounter});
  return families;
}

void collectorBase::Collect(prom::MetricSink& sink) { Collected(sink); }

// The result tells the caller whether Update succeeded; Collect drops it.
bool collectorBase::Collected(prom::MetricSink& sink) {
  const errors::Status updated = Update(sink);
  if (updated) return true;
  logger.Error(errorMessage_, {{"error", updated.error()}});
  sink.Send(prom::ConstSample{base_.desc, prom::ValueType::kCounter, 1, {}});
  return false;
}

void collectorBase::send(prom::MetricSink& sink,
                         errors::Result<prom::ConstSample>&& sample) const {
  if (sample) {
    sink.Send(std::move(*sample));
    return;
  }
  logger.Error("Skipping sample", {{"error", sample.error()}});
}

}  // namespace metrics
