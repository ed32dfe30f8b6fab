#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "lib/prom/scrape_registry.h"

namespace exporter {

// One collector of the service.
class Metric {
 public:
  virtual ~Metric() = default;
};

// The ordered list of the service's collectors. Towards the ScrapeRegistry it
// is a single collector.
//
// Thread safety: Register takes the write lock, GetMetrics the read lock; the
// list it returns is a copy, walked without the lock.
class Registry : public prom::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;  // guarded by mu_
};

// The process's one Registry, built on first use with every collector
// registered in the fixed order. Never destroyed: a scrape still running
// while the process exits may keep using it.
std::shared_ptr<Registry> DefaultRegistry();

// Registers the process's Registry in `registry` as its one collector.
void RegisterPrometheus(prom::ScrapeRegistry& registry);

}  // namespace exporter
