#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/dbus/connection.h"
#include "lib/dbus/pipeline.h"
#include "src/metrics/metrics.h"
#include "src/metrics/systemd/unit.h"

namespace metrics {

inline constexpr double minimumSystemdVersion = 212;

// The state of systemd and its units, read over the system bus on every
// scrape. The unit properties of one scrape are read through one connection
// with many calls in flight; the sub-collections are streams on it.
class systemdCollector : public collectorBase {
 public:
  // `systemBus` empty: the system bus address of the environment, read at
  // every connection. `privateBus`: systemd's own socket, tried as root when
  // the system bus fails. `timeLimit`: how long one scrape's connection may
  // take for all its calls.
  systemdCollector(std::string systemBus, std::string privateBus,
                   dbus::Clock::duration timeLimit = dbus::kDefaultTimeLimit);
  ~systemdCollector() override;

  errors::Status Update(prom::MetricSink& sink) override;
  void describe(std::vector<typedDesc>& families) const override;
  bool WaitsOnPeer() const override { return true; }
  // Turns the per-unit resource and next-trigger families on or off.
  void Configure(const exporter::CollectorSettings& settings) override;

  // The version text and number (NaN when unreadable or unparsable).
  std::pair<std::string, double> getSystemdVersion(dbus::Connection& conn);
  std::pair<std::string, double> parseSystemdVersion(std::string_view value);
  std::string getSystemdVirtualization(dbus::Connection& conn);
  std::vector<unit> filterUnits(std::vector<unit> units) const;

  // The sub-collections, each a stream of property reads over `units` (which
  // must outlive it) that sends its samples as the results arrive in order.
  dbus::Stream collectUnitStatusMetrics(prom::MetricSink& sink,
                                        const std::vector<unit>& units);
  dbus::Stream collectSockets(prom::MetricSink& sink,
                              const std::vector<unit>& units);
  dbus::Stream collectSystemState(prom::MetricSink& sink);
  dbus::Stream collectUnitStartTimeMetrics(prom::MetricSink& sink,
                                           const std::vector<unit>& units);
  dbus::Stream collectUnitTasksMetrics(prom::MetricSink& sink,
                                       const std::vector<unit>& units);
  dbus::Stream collectTimers(prom::MetricSink& sink,
                             const std::vector<unit>& units);
  // CPU, memory, IO and IP traffic of each unit that has a control group,
  // as systemd accounts them. `version` is the running systemd's: what it
  // turned out not to know is not asked again while it runs.
  dbus::Stream collectUnitResources(prom::MetricSink& sink,
                                    const std::vector<unit>& units,
                                    std::string_view version);
  // When each timer elapses next, in seconds since the epoch.
  dbus::Stream collectTimerNextTrigger(prom::MetricSink& sink,
                                       const std::vector<unit>& units,
                                       std::string_view version);

  void collectSummaryMetrics(
      prom::MetricSink& sink,
      const std::vector<std::pair<std::string_view, double>>& counts);

 private:
  // A connection bounded by the time limit and by `deadline`, the scrape's.
  errors::Result<dbus::Connection> connect(
      prom::MetricSink::Deadline deadline) const;

  const std::string systemBus_;
  const std::string privateBus_;
  const dbus::Clock::duration timeLimit_;
  const typedDesc unitDesc;
  const typedDesc unitStartTimeDesc;
  const typedDesc unitTasksCurrentDesc;
  const typedDesc unitTasksMaxDesc;
  const typedDesc systemRunningDesc;
  const typedDesc summaryDesc;
  const typedDesc nRestartsDesc;
  const typedDesc timerLastTriggerDesc;
  const typedDesc socketAcceptedConnectionsDesc;
  const typedDesc socketCurrentConnectionsDesc;
  const typedDesc socketRefusedConnectionsDesc;
  const typedDesc systemdVersionDesc;
  const typedDesc virtualizationDesc;
  // The resource families, in the order of the properties they come from
  // (see unit_resources.cpp), and the timers' next trigger.
  const std::vector<typedDesc> unitResourceDescs;
  const typedDesc timerNextTriggerDesc;
  std::atomic<bool> unitResources{false};

  // The properties (bits by the index unit_resources.cpp gives them)
  // that the running systemd answered it does not know. An older systemd
  // knows fewer; asking every unit for them on every scrape would cost as
  // much as the reads that work. Forgotten when the version changes.
  std::uint32_t unknownProperties(std::string_view version) const;
  void addUnknownProperty(std::string_view version, unsigned index) const;
  // The value of a read of the property `bit`; when the read failed, the
  // property is noted as unknown or the failure logged, as it was.
  errors::Result<std::uint64_t> accountedValue(
      std::string_view version, unsigned bit, const unit& u,
      const errors::Result<dbus::Value>& result) const;
  mutable std::mutex unknownMu;
  mutable std::string unknownVersion;
  mutable std::uint32_t unknownMask = 0;
  const std::unique_ptr<re2::RE2> systemdUnitIncludePattern;
  const std::unique_ptr<re2::RE2> systemdUnitExcludePattern;
  // Whether each unit name seen lately passes the patterns. Matching both
  // costs about as much as a property read, and a host's unit names hardly
  // change from one scrape to the next. Scrapes may run at once.
  mutable std::mutex filterMu;
  mutable std::unordered_map<std::string, bool> filterVerdicts;
  // How many units the last scrape listed: the room the next list starts
  // with, rather than growing through copies as large as the host's list.
  std::atomic<std::size_t> listedUnits{0};
};

// The systemd private socket, reachable only by root.
inline constexpr const char* kSystemdPrivateBus =
    "unix:path=/run/systemd/private";

std::shared_ptr<systemdCollector> NewSystemdCollector(
    std::string systemBus = "", std::string privateBus = kSystemdPrivateBus,
    dbus::Clock::duration timeLimit = dbus::kDefaultTimeLimit);

// The manager's units, in reply order; room is made for `expected` at once.
errors::Result<std::vector<unit>> getAllUnits(dbus::Connection& conn,
                                              std::size_t expected = 0);

}  // namespace metrics
