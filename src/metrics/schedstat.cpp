/*
 * Turns the per-CPU rows of schedstat into three counters, with the two nanosecond totals
 * converted to seconds. The constructor opens the proc root and makes the shared descriptors;
 * Update reads the rows afresh on each scrape and sends three samples per row, labelled with its
 * CPU. A missing file is a success without samples, and other read errors fail the scrape.
 */
#include "src/metrics/schedstat.h"

namespace metrics {
namespace {

// Program-wide descriptors, shared by every schedstat collector.
struct schedstatDescs {
  typedDesc running{
      prom::NewDesc("node_schedstat_running_seconds_total",
                    "Number of seconds CPU spent running a process.", {"cpu"}),
      prom::ValueType::kCounter};
  typedDesc waiting{
      prom::NewDesc(
          "node_schedstat_waiting_seconds_total",
          "Number of seconds spent by processing waiting for this CPU.",
          {"cpu"}),
      prom::ValueType::kCounter};
  typedDesc timeslices{
      prom::NewDesc("node_schedstat_timeslices_total",
                    "Number of timeslices executed by CPU.", {"cpu"}),
      prom::ValueType::kCounter};
};

const schedstatDescs& descs() {
  // Deliberately not deleted, so the reference stays valid even during static destruction.
  // Initialization of a local static is thread-safe.
  static const schedstatDescs* const d = new schedstatDescs;
  return *d;
}

constexpr double kNanosPerSecond = 1e9;

}  // namespace

schedstatCollector::schedstatCollector(const std::string& proc)
    : collectorBase("schedstat", "Error updating schedstat metrics"),
      fs(openProcRoot(logger, proc)) {
  (void)descs();  // made with the first collector, before any scrape
}

errors::Status schedstatCollector::Update(prom::MetricSink& sink) {
  const auto stats = procfs::ReadSchedstat(fs);
  if (!stats) {
    // A kernel can be built without this file, so its absence is no error.
    if (stats.error().IsNotExist()) {
      logger.Debug("schedstat file does not exist");
      return errors::Ok();
    }
    return std::unexpected(stats.error());
  }
  const schedstatDescs& d = descs();
  for (const procfs::CpuSchedStat& s : *stats) {
    // The cast comes before the division to keep the fraction: 1500000000 ns gives 1.5, where
    // integer division would give 1.
    send(sink,
         d.running.mustNewConstMetric(
             static_cast<double>(s.running_ns) / kNanosPerSecond, {s.cpu}));
    send(sink,
         d.waiting.mustNewConstMetric(
             static_cast<double>(s.waiting_ns) / kNanosPerSecond, {s.cpu}));
    send(sink, d.timeslices.mustNewConstMetric(
                   static_cast<double>(s.timeslices), {s.cpu}));
  }
  return errors::Ok();
}

std::shared_ptr<schedstatCollector> NewSchedstatCollector(
    const std::string& proc) {
  return std::make_shared<schedstatCollector>(proc);
}

void schedstatCollector::describe(std::vector<typedDesc>& families) const {
  families.insert(families.end(),
                  {descs().running, descs().waiting, descs().timeslices});
}

}  // namespace metrics
