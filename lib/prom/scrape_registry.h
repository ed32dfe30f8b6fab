#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace prom {

// Something the ScrapeRegistry gathers samples from on every scrape.
class Collector {
 public:
  virtual ~Collector() = default;
};

// The registry that the metrics route gathers.
//
// Thread safety: Register takes a lock; registration happens during set-up.
class ScrapeRegistry {
 public:
  void Register(std::shared_ptr<Collector> collector);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // guarded by mu_
};

}  // namespace prom
