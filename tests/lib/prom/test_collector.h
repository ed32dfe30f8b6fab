#pragma once

#include <functional>
#include <utility>

#include "lib/prom/scrape_registry.h"

namespace prom::testing {

// A collector that runs the given function on every scrape.
class FuncCollector : public Collector {
 public:
  explicit FuncCollector(std::function<void(MetricSink&)> f)
      : f_(std::move(f)) {}
  void Collect(MetricSink& sink) override { f_(sink); }

 private:
  std::function<void(MetricSink&)> f_;
};

inline ConstSample Sample(const DescPtr& d, ValueType t, double v,
                          const std::vector<std::string>& labels = {}) {
  return ConstSample{d, t, v, LabelValues(labels)};
}

}  // namespace prom::testing
