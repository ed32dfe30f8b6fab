/*
 * Builds metric descriptors and their samples, and writes sample values as text. A descriptor
 * works out the name order of its labels once, and records a bad label rather than failing;
 * samples share the descriptor and are checked against it when made. SampleText follows that
 * stored order and formats its number through AppendValue and WriteValue.
 */
#include "lib/prom/metric.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>

#include "lib/text/quote.h"
#include "lib/text/utf8.h"

namespace prom {

MetricDesc::MetricDesc(
    std::string name, std::string help,
    std::vector<std::string> variable_labels,
    std::vector<std::pair<std::string, std::string>> const_labels)
    : name_(std::move(name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)),
      const_labels_(std::move(const_labels)) {
  // Constant labels come first, so an index below their number is a constant label and the rest
  // are variable ones.
  for (const auto& [n, v] : const_labels_) label_names_.push_back(n);
  for (const auto& n : variable_labels_) label_names_.push_back(n);
  sorted_.resize(label_names_.size());
  std::iota(sorted_.begin(), sorted_.end(), 0);
  // Sorts indices and leaves the names in place: with constant "zone" and variable "cpu" and
  // "mode", sorted_ becomes 1, 2, 0.
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [this](std::uint16_t a, std::uint16_t b) {
                     return label_names_[a] < label_names_[b];
                   });
  const std::string* previous = nullptr;
  for (std::size_t k = 0; k < sorted_.size(); ++k) {
    const std::string& n = label_names_[sorted_[k]];
    // Sorting puts equal names side by side, so comparing with the one before finds every
    // duplicate. The walk stops at the first problem in name order: "b", "a", "b" stops at rank 2
    // as a duplicate.
    if (previous != nullptr && *previous == n) {
      problem_ = LabelProblem::kDuplicate;
    } else if (!ValidLabelName(n)) {
      problem_ = LabelProblem::kInvalid;
    }
    if (problem_ != LabelProblem::kNone) {
      problem_label_ = n;
      problem_rank_ = k;
      break;
    }
    previous = &n;
  }
}

DescPtr NewDesc(std::string name, std::string help,
                std::vector<std::string> variable_labels) {
  return std::make_shared<const MetricDesc>(std::move(name), std::move(help),
                                            std::move(variable_labels));
}

errors::Result<ConstSample> NewConstSample(const DescPtr& desc, ValueType type,
                                           double value,
                                           LabelValues&& label_values) {
  // Counts the variable labels only, since the constant ones have their values in the descriptor.
  // On an error the caller's values have not been moved from.
  if (label_values.size() != desc->variable_labels().size()) {
    return std::unexpected(errors::Errorf(
        "inconsistent label cardinality: expected {} label values but got {} "
        "for metric {}",
        desc->variable_labels().size(), label_values.size(), desc->name()));
  }
  // ASCII text is valid UTF-8 however it is cut into values: one look at
  // all the text of a typical sample spares a check per value.
  if (label_values.stored_inline() &&
      text::AllAscii(label_values.inline_text())) {
    return ConstSample{desc, type, value, std::move(label_values)};
  }
  // Reached by values on the heap and by text that is not all ASCII. Each value is checked alone,
  // because a character split between two of them would look valid in the joined text.
  for (std::size_t i = 0; i < label_values.size(); ++i) {
    const std::string_view v = label_values[i];
    if (!text::ValidUtf8(v)) {
      return std::unexpected(
          errors::Errorf("label value {} is not valid UTF-8 for metric {}",
                         text::Quote(v), desc->name()));
    }
  }
  return ConstSample{desc, type, value, std::move(label_values)};
}

bool ValidLabelName(std::string_view name) {
  // Prometheus reserves names with two leading underscores for internal use.
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit may not come first: "p99" passes and "99p" does not. The explicit ranges keep the
    // result independent of the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The caller provides room for kMaxValueChars at `p`. No NUL is written; the returned pointer
// marks the end of the text.
char* WriteValue(char* p, double v) {
  const auto put = [&p](std::string_view t) {
    if (t.empty()) return;  // an empty view may hold no pointer
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  };
  if (std::isnan(v)) {
    put("NaN");
    return p;
  }
  if (std::isinf(v)) {
    put(v > 0 ? "+Inf" : "-Inf");
    return p;
  }
  // Whole numbers below 1e6 print as integers: the common case for counts.
  if (v == std::trunc(v) && std::fabs(v) < 1e6 &&
      !(v == 0 && std::signbit(v))) {
    // Negative zero is kept out of this branch because the integer would lose its sign; it takes
    // the longer way below and prints as "-0".
    return std::to_chars(p, p + kMaxValueChars, static_cast<std::int64_t>(v))
        .ptr;
  }
  // The shortest digits in exponent form; kept so outside [1e-4, 1e6), else
  // laid out as a plain decimal.
  char buf[kMaxValueChars];
  const char* end =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
          .ptr;
  const char* e = end - 1;
  while (*e != 'e') --e;  // the exponent is the last few characters
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  // 1234567 stays "1.234567e+06" and 0.00001 stays "1e-05".
  if (exponent < -4 || exponent >= 6) {
    put(std::string_view(buf, end - buf));
    return p;
  }
  const char* d = buf;
  if (*d == '-') *p++ = *d++;
  const char lead = *d;
  std::string_view fraction;
  // Scientific form has a single digit before the point, and no point at all when that digit is
  // enough, as in "1e-01"; the fraction is then empty.
  if (d[1] == '.') fraction = std::string_view(d + 2, e - (d + 2));
  if (exponent < 0) {
    put("0.");
    // 0.00123 arrives as "1.23e-03": two zeros follow "0.", then the lead 1 and the fraction 23.
    for (int i = 0; i < -exponent - 1; ++i) *p++ = '0';
    *p++ = lead;
    put(fraction);
    return p;
  }
  *p++ = lead;
  const auto whole = static_cast<std::size_t>(exponent);
  if (fraction.size() <= whole) {
    put(fraction);
    for (std::size_t i = fraction.size(); i < whole; ++i) *p++ = '0';
    return p;
  }
  // 1234.5 arrives as "1.2345e+03": after the lead 1, three fraction digits go before the point
  // and the 5 after it.
  put(fraction.substr(0, whole));
  *p++ = '.';
  put(fraction.substr(whole));
  return p;
}

void AppendValue(std::string& out, double v) {
  char buf[kMaxValueChars];
  out.append(buf, WriteValue(buf, v));
}

std::string SampleText(const ConstSample& s) {
  std::string out;
  for (std::size_t k = 0; k < s.desc->label_count(); ++k) {
    out += "label:<name:";
    text::AppendQuoted(out, s.desc->LabelName(s.desc->SortedIndex(k)));
    out += " value:";
    text::AppendQuoted(out, s.SortedLabelValue(k));
    out += " > ";
  }
  // A type other than kCounter is written as a gauge.
  out += s.type == ValueType::kCounter ? "counter:<value:" : "gauge:<value:";
  AppendValue(out, s.value);
  out += " > ";
  return out;
}

}  // namespace prom
