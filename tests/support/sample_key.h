#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "lib/prom/metric.h"
#include "lib/prom/sink.h"

namespace test_support {

// A sample as the exposition names it: family{label="value",...}, labels in
// name order, constant ones included.
inline std::string SampleKey(const prom::ConstSample& s) {
  std::string key = s.desc->name() + "{";
  for (std::size_t k = 0; k < s.desc->label_count(); ++k) {
    key += (k ? "," : "") + s.desc->LabelName(s.desc->SortedIndex(k)) + "=\"" +
           std::string(s.SortedLabelValue(k)) + "\"";
  }
  return key + "}";
}

// Every sample in `sink`, as "family{v1,...} value" in the order sent; the
// sink is closed.
inline std::vector<std::string> SampleLines(prom::MetricSink& sink) {
  sink.Close();
  std::vector<prom::ConstSample> batch;
  while (sink.Receive(batch)) {
  }
  std::vector<std::string> out;
  for (const auto& s : batch) {
    std::string line = s.desc->name() + "{";
    for (std::size_t i = 0; i < s.label_values.size(); ++i) {
      line += (i ? "," : "") + std::string(s.label_values[i]);
    }
    out.push_back(line + "} " + fmt::format("{}", s.value));
  }
  return out;
}

}  // namespace test_support
