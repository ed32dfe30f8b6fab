#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/metrics/metrics.h"

namespace metrics {

// The services runit supervises, from the status files its supervisors
// write. Deprecated: building it logs a warning.
class runitCollector : public collectorBase {
 public:
  explicit runitCollector(std::string serviceDir);
  errors::Status Update(prom::MetricSink& sink) override;
  void describe(std::vector<typedDesc>& families) const override;

 private:
  const typedDesc state;
  const typedDesc stateDesired;
  const typedDesc stateNormal;
  const typedDesc stateTimestamp;
  const std::string runitServiceDir;
};

std::shared_ptr<runitCollector> NewRunitCollector(
    std::string serviceDir = "/etc/service");

// One supervise/status file, decoded.
struct runitStatus {
  std::int64_t changedUnixSeconds = 0;  // from the TAI64 label
  std::uint32_t pid = 0;
  bool wantUp = false;
  std::uint8_t state = 0;  // 0 down, 1 up, 2 finish
};

// Decodes the first 20 bytes of a status file; missing bytes read as zero.
runitStatus decodeRunitStatus(std::string_view bytes);

}  // namespace metrics
