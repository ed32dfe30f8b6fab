/*
 * Reads the softirq table once per scrape and sends one counter sample for each pair of softirq
 * kind and CPU column. Update pairs ten kind names with the matching rows of the parsed result and
 * walks them; a failed read fails the scrape before anything is sent.
 */
#include "src/metrics/softirqs.h"

namespace metrics {

softirqsCollector::softirqsCollector(const std::string& proc)
    : collectorBase("softirqs", "Error updating softirqs metrics"),
      fs(openProcRoot(logger, proc)),
      desc{prom::NewDesc("node_softirqs_functions_total",
                         "Softirq counts per CPU.", {"cpu", "type"}),
           prom::ValueType::kCounter} {}

errors::Status softirqsCollector::Update(prom::MetricSink& sink) {
  const auto counts = procfs::ReadSoftirqs(fs);
  if (!counts)
    return std::unexpected(
        errors::Errorf("couldn't get softirqs: {}", counts.error()));
  // The table holds pointers into counts, so no row is copied and counts has to outlive the loop.
  const std::pair<const char*, const std::vector<std::uint64_t>*> kinds[] = {
      {"HI", &counts->hi},           {"TIMER", &counts->timer},
      {"NET_TX", &counts->net_tx},   {"NET_RX", &counts->net_rx},
      {"BLOCK", &counts->block},     {"IRQ_POLL", &counts->irq_poll},
      {"TASKLET", &counts->tasklet}, {"SCHED", &counts->sched},
      {"HRTIMER", &counts->hrtimer}, {"RCU", &counts->rcu},
  };
  for (const auto& [type, row] : kinds) {
    // The cpu label is the position in the row, from 0. Rows are sized independently, and an empty
    // one sends nothing.
    for (std::size_t cpu = 0; cpu < row->size(); ++cpu) {
      send(sink, desc.mustNewConstMetric(static_cast<double>((*row)[cpu]),
                                         {std::to_string(cpu), type}));
    }
  }
  return errors::Ok();
}

std::shared_ptr<softirqsCollector> NewSoftirqsCollector(
    const std::string& proc) {
  return std::make_shared<softirqsCollector>(proc);
}

void softirqsCollector::describe(std::vector<typedDesc>& families) const {
  families.insert(families.end(), {desc});
}

}  // namespace metrics
