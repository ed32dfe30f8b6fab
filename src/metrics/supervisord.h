#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/xmlrpc/client.h"
#include "src/metrics/metrics.h"

namespace metrics {

// The processes a supervisord manages, from one XML-RPC call per scrape.
// Deprecated: building it logs a warning.
class supervisordCollector : public collectorBase {
 public:
  explicit supervisordCollector(std::string url);
  errors::Status Update(prom::MetricSink& sink) override;
  void describe(std::vector<typedDesc>& families) const override;
  bool WaitsOnPeer() const override { return true; }

 private:
  const typedDesc upDesc;
  const typedDesc stateDesc;
  const typedDesc exitStatusDesc;
  const typedDesc startTimeDesc;
  const std::string supervisordURL;
  const xmlrpc::Client xrpc;
};

std::shared_ptr<supervisordCollector> NewSupervisordCollector(
    std::string url = "http://localhost:9001/RPC2");

// Whether a supervisord process state counts as up: STARTING, RUNNING and
// STOPPING.
bool isRunning(std::int64_t state);

// The members of one getAllProcessInfo entry that the collector uses.
struct supervisordProcess {
  std::string name;
  std::string group;
  std::int64_t state = 0;
  std::int64_t exitStatus = 0;
  std::int64_t start = 0;
  std::string stateName;
  std::int64_t pid = 0;
};

// The entries of a getAllProcessInfo answer, in order. An answer of another
// shape, or a member missing or of another type, is an error naming it.
errors::Result<std::vector<supervisordProcess>> decodeProcessInfo(
    const xmlrpc::Value& answer);

}  // namespace metrics
