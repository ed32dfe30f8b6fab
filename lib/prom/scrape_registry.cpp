#include "lib/prom/scrape_registry.h"

namespace prom {

void ScrapeRegistry::Register(std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

}  // namespace prom
