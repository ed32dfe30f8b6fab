#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/prom/metric.h"
#include "lib/prom/sink.h"

namespace prom {

// Something the ScrapeRegistry gathers samples from on every scrape.
// Collect may run concurrently with itself (overlapping scrapes).
class Collector {
 public:
  virtual ~Collector() = default;
  // Announces the descriptors the collector uses; none makes it unchecked.
  virtual void Describe(std::vector<DescPtr>& /*descs*/) const {}
  virtual void Collect(MetricSink& sink) = 0;
};

// The samples of one metric name, in exposition order once gathered.
struct MetricFamily {
  std::string name;
  std::string help;
  ValueType type = ValueType::kGauge;
  std::vector<ConstSample> samples;
};

using FamilyVisitor = std::function<void(const MetricFamily&)>;

class Gatherer;

struct GatherResult {
  std::vector<MetricFamily> families;  // sorted by name, none empty
  std::optional<errors::Error> error;  // set when any sample failed a check
};

// The registry that the metrics route gathers. Samples are not compared
// against described descriptors: every collector is treated as unchecked.
//
// Thread safety: Register takes a lock and happens during set-up; Gather may
// run from many threads at once, each with its own sink and families.
class ScrapeRegistry {
 public:
  void Register(std::shared_ptr<Collector> collector);

  // Runs every collector on a thread of its own while this thread checks
  // the samples and files them into families.
  GatherResult Gather() const;

  // The same for serving: on any failed check returns the error and visits
  // nothing; otherwise hands the families to `visit` in order, each sorted
  // just before its visit.
  // `deadline` is the scrape's (MetricSink::deadline).
  std::optional<errors::Error> GatherTo(
      const FamilyVisitor& visit,
      MetricSink::Deadline deadline = std::nullopt) const;

 private:
  // Runs the collectors into `gatherer`; false (with `failure`) when the
  // collecting thread could not start.
  bool Collect(Gatherer& gatherer, std::optional<errors::Error>& failure,
               MetricSink::Deadline deadline) const;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // guarded by mu_
};

}  // namespace prom
