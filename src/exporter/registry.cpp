#include "src/exporter/registry.h"

#include <algorithm>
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

std::vector<std::string> Registry::Select(const CollectorChoice& choice) {
  std::unique_lock lock(mu_);
  off_.clear();
  std::vector<std::string> unknown;
  for (const auto& entry : choice) {
    const std::string& name = entry.first;
    const bool known =
        !name.empty() &&
        std::any_of(metrics_.begin(), metrics_.end(),
                    [&name](const auto& m) { return m->Name() == name; });
    if (!known) {
      unknown.push_back(name);
    } else if (!entry.second) {
      off_.insert(name);
    }
  }
  return unknown;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& m : metrics_) {
    if (!m->Name().empty()) names.emplace_back(m->Name());
  }
  return names;
}

void Registry::Describe(std::vector<prom::DescPtr>&) const {}

void Registry::Collect(prom::MetricSink& sink) {
  std::vector<std::shared_ptr<Metric>> on;
  {
    std::shared_lock lock(mu_);
    on.reserve(metrics_.size());
    for (const auto& m : metrics_) {
      if (!off_.contains(m->Name())) on.push_back(m);
    }
  }
  for (const auto& metric : on) metric->Collect(sink);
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
