#pragma once

#include <memory>
#include <string>

#include "lib/procfs/procfs.h"
#include "src/metrics/metrics.h"

namespace metrics {

// Softirq counts per kind and CPU column, from /proc/softirqs.
class softirqsCollector : public collectorBase {
 public:
  explicit softirqsCollector(const std::string& proc);
  errors::Status Update(prom::MetricSink& sink) override;
  void describe(std::vector<typedDesc>& families) const override;

 private:
  procfs::ProcRoot fs;  // unset when /proc could not be opened
  const typedDesc desc;
};

std::shared_ptr<softirqsCollector> NewSoftirqsCollector(
    const std::string& proc = "/proc");

}  // namespace metrics
