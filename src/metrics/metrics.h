#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/procfs/procfs.h"
#include "lib/prom/metric.h"
#include "lib/prom/sink.h"
#include "src/exporter/registry.h"
#include "src/metrics/log.h"

namespace re2 {
class RE2;
}

namespace metrics {

// A collector's error metric, "node_<subsystem>_collect_errors_total".
struct baseMetrics {
  std::vector<std::string> labels;  // always empty
  prom::DescPtr desc;
};

baseMetrics newBaseMetrics(std::string_view subsystem);

// A descriptor together with the value type of every sample made from it.
struct typedDesc {
  prom::DescPtr desc;
  prom::ValueType valueType;
  // The configuration setting that turns the family on ("key: value");
  // empty for a family that is always sent.
  std::string_view optIn = {};

  // A sample of this descriptor; an error when the label values do not fit
  // (wrong count, not UTF-8).
  errors::Result<prom::ConstSample> mustNewConstMetric(
      double value, prom::LabelValues labelValues = {}) const;
};

// Names to leave out: ignored when the ignore pattern matches, or when an
// accept pattern is set and does not match. Patterns are RE2, matching
// anywhere in the name. Immutable after construction.
class deviceFilter {
 public:
  deviceFilter();
  deviceFilter(deviceFilter&&) noexcept;
  ~deviceFilter();
  bool ignored(std::string_view name) const;

  friend deviceFilter newDeviceFilter(std::string_view ignore,
                                      std::string_view accept);

 private:
  std::unique_ptr<re2::RE2> ignorePattern;
  std::unique_ptr<re2::RE2> acceptPattern;
};

deviceFilter newDeviceFilter(std::string_view ignore, std::string_view accept);

// Opens `proc` for a collector, logging "failed to open procfs" and leaving
// the root unset when that fails.
procfs::ProcRoot openProcRoot(CollectorLog& log, const std::string& proc);

// What every collector shares: the error metric, the collectors' log and the
// Collect convention. Subclasses implement Update and keep all per-scrape
// data inside it, since overlapping scrapes call it concurrently.
class collectorBase : public exporter::Metric {
 public:
  // Runs Update; when it fails, logs the collector's message at ERROR with
  // the error and sends the error metric (counter, value 1). Samples sent
  // before the failure stay.
  void Collect(prom::MetricSink& sink) final;
  bool Collected(prom::MetricSink& sink) final;
  // The subsystem of its error metric.
  std::string_view Name() const final { return name_; }

  virtual errors::Status Update(prom::MetricSink& sink) = 0;

  // Every family the collector may send, its error metric last; what the
  // documentation of the metrics is made from.
  std::vector<typedDesc> Families() const;

 protected:
  // Appends the collector's own families (not the error metric).
  virtual void describe(std::vector<typedDesc>& families) const = 0;

  // `subsystem` names the error metric; `errorMessage` is the ERROR line.
  collectorBase(std::string_view subsystem, std::string errorMessage);

  // Sends a sample, or skips one whose labels did not fit with an ERROR
  // line: a bad label value never fails the scrape or the service.
  void send(prom::MetricSink& sink,
            errors::Result<prom::ConstSample>&& sample) const;

  CollectorLog& logger;

 private:
  const std::string name_;
  const baseMetrics base_;
  const std::string errorMessage_;
};

}  // namespace metrics
