#pragma once

#include <memory>
#include <string>

#include "lib/procfs/procfs.h"
#include "src/metrics/metrics.h"

namespace metrics {

// Per-CPU running time, waiting time and timeslices, from /proc/schedstat.
class schedstatCollector : public collectorBase {
 public:
  explicit schedstatCollector(const std::string& proc);
  errors::Status Update(prom::MetricSink& sink) override;
  void describe(std::vector<typedDesc>& families) const override;

 private:
  procfs::ProcRoot fs;  // unset when /proc could not be opened
};

std::shared_ptr<schedstatCollector> NewSchedstatCollector(
    const std::string& proc = "/proc");

}  // namespace metrics
