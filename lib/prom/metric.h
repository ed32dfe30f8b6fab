#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"
#include "lib/prom/label_values.h"

namespace prom {

enum class ValueType : std::uint8_t { kCounter, kGauge };

// A metric's name, help text, variable label names and constant labels.
// Built once when a collector is built and shared by every sample made from
// it; immutable, so any thread may read it.
class MetricDesc {
 public:
  MetricDesc(
      std::string name, std::string help,
      std::vector<std::string> variable_labels,
      std::vector<std::pair<std::string, std::string>> const_labels = {});

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variable_labels() const {
    return variable_labels_;
  }
  const std::vector<std::pair<std::string, std::string>>& const_labels() const {
    return const_labels_;
  }

  // All labels, constant ones first, then the variable ones; a sample's
  // label values follow the same order after the constant values.
  std::size_t label_count() const { return label_names_.size(); }
  // The index (in the order above) of the label at rank `k` by name.
  std::size_t SortedIndex(std::size_t k) const { return sorted_[k]; }
  const std::string& LabelName(std::size_t index) const {
    return label_names_[index];
  }

  // The first label-name problem of the descriptor, if any, as found when
  // the labels are sorted by name: a repeated name, or an invalid one.
  enum class LabelProblem : std::uint8_t { kNone, kDuplicate, kInvalid };
  LabelProblem label_problem() const { return problem_; }
  const std::string& problem_label() const { return problem_label_; }
  // The rank (by name) at which the problem shows.
  std::size_t problem_rank() const { return problem_rank_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::vector<std::pair<std::string, std::string>> const_labels_;
  std::vector<std::string> label_names_;
  std::vector<std::uint16_t> sorted_;
  LabelProblem problem_ = LabelProblem::kNone;
  std::string problem_label_;
  std::size_t problem_rank_ = 0;
};

using DescPtr = std::shared_ptr<const MetricDesc>;

DescPtr NewDesc(std::string name, std::string help,
                std::vector<std::string> variable_labels);

// One immutable sample: a descriptor, a value type, a value and one value
// per variable label, in the descriptor's order. No timestamp.
struct ConstSample {
  DescPtr desc;
  ValueType type = ValueType::kGauge;
  double value = 0;
  LabelValues label_values;

  // The value of the label at rank `k` by label name.
  std::string_view SortedLabelValue(std::size_t k) const {
    const std::size_t i = desc->SortedIndex(k);
    const std::size_t n_const = desc->const_labels().size();
    if (i < n_const) return desc->const_labels()[i].second;
    return label_values[i - n_const];
  }
};

static_assert(sizeof(LabelValues) == 96);

// A checked sample: exactly one value per variable label, each valid UTF-8.
errors::Result<ConstSample> NewConstSample(const DescPtr& desc, ValueType type,
                                           double value,
                                           LabelValues&& label_values);

// A label name the exposition formats accept: [a-zA-Z_][a-zA-Z0-9_]*, not
// starting with the reserved "__".
bool ValidLabelName(std::string_view name);

// Appends `v` as the shortest text that reads back to the same double, in
// %g style (exponent form below 1e-4 and from 1e+06), or NaN, +Inf, -Inf.
void AppendValue(std::string& out, double v);

// The same, written at `p` (room for kMaxValueChars); returns the end.
inline constexpr std::size_t kMaxValueChars = 32;
char* WriteValue(char* p, double v);

// A one-line text form of a sample for error messages, such as
// label:<name:"cpu" value:"0" > counter:<value:1 > (labels sorted by name).
std::string SampleText(const ConstSample& s);

}  // namespace prom
