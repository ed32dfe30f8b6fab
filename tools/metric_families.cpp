// Writes the table of every metric family the service can send, made from
// the collectors themselves, into the README between its markers, or checks
// that the README's table is current.
//
//   metric_families                 prints the table
//   metric_families --check README  exit status 1 when the README's is stale
//   metric_families --write README  replaces the README's table

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "src/exporter/registry.h"
#include "src/exporter/self_metrics.h"
#include "src/metrics/collectors.h"
#include "src/metrics/metrics.h"

namespace {

constexpr std::string_view kBegin =
    "<!-- metric families: written by tools/metric_families, do not edit -->";
constexpr std::string_view kEnd = "<!-- end of metric families -->";

// Text for a Markdown table cell.
std::string Cell(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '|') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

std::string Labels(const prom::MetricDesc& d) {
  std::string out;
  for (const auto& [name, value] : d.const_labels()) {
    if (!out.empty()) out += ", ";
    out += "`" + name + "=\"" + value + "\"`";
  }
  for (const std::string& name : d.variable_labels()) {
    if (!out.empty()) out += ", ";
    out += "`" + name + "`";
  }
  return out.empty() ? "–" : out;
}

std::string Row(const prom::MetricDesc& desc, prom::ValueType type,
                std::string_view note = "") {
  return "| `" + desc.name() + "` | " +
         (type == prom::ValueType::kCounter ? "counter" : "gauge") + " | " +
         Labels(desc) + " | " + Cell(desc.help()) + std::string(note) + " |\n";
}

std::string Table() {
  exporter::Registry registry;
  metrics::RegisterCollectors(registry);
  std::string out =
      "| family | type | labels | help |\n| --- | --- | --- | --- |\n";
  for (const auto& metric : registry.GetMetrics()) {
    const auto* collector =
        dynamic_cast<const metrics::collectorBase*>(metric.get());
    if (collector == nullptr) continue;
    for (const metrics::typedDesc& f : collector->Families()) {
      out +=
          Row(*f.desc, f.valueType,
              f.optIn.empty() ? std::string()
                              : " (only with `" + std::string(f.optIn) + "`)");
    }
  }
  for (const exporter::SelfFamily& f : exporter::SelfMetricFamilies()) {
    out += Row(*f.desc, f.type, " (only with `self_metrics: true`)");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string table = Table();
  if (argc == 1) {
    std::fputs(table.c_str(), stdout);
    return 0;
  }
  const std::string_view mode = argv[1];
  if (argc != 3 || (mode != "--check" && mode != "--write")) {
    std::fputs("usage: metric_families [--check|--write README.md]\n", stderr);
    return 2;
  }
  std::ostringstream read;
  read << std::ifstream(argv[2]).rdbuf();
  const std::string readme = read.str();
  const std::size_t begin = readme.find(kBegin);
  const std::size_t end = readme.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) {
    std::cerr << argv[2] << ": no metric families markers\n";
    return 1;
  }
  const std::size_t from = begin + kBegin.size() + 1;
  const std::string current = readme.substr(from, end - from);
  if (mode == "--check") {
    if (current == table) return 0;
    std::cerr << argv[2]
              << ": the metric families table is stale; run "
                 "tools/metric_families --write README.md (make readme)\n";
    return 1;
  }
  std::ofstream(argv[2]) << readme.substr(0, from) << table
                         << readme.substr(end);
  return 0;
}
