#pragma once

#include <string>

#include "lib/prom/metric.h"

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

}  // namespace test_support
