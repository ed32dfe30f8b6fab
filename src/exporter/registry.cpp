#include "src/exporter/registry.h"

#include <mutex>

namespace exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Describe(std::vector<prom::DescPtr>&) const {}

void Registry::Collect(prom::MetricSink& sink) {
  for (const auto& metric : GetMetrics()) metric->Collect(sink);
}

std::shared_ptr<Registry> DefaultRegistry() {
  static auto* const registry =
      new std::shared_ptr<Registry>(std::make_shared<Registry>());
  return *registry;
}

void RegisterPrometheus(prom::ScrapeRegistry& registry) {
  registry.Register(DefaultRegistry());
}

}  // namespace exporter
