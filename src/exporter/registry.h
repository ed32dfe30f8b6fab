#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/prom/scrape_registry.h"
#include "src/exporter/process_groups.h"

namespace exporter {

// What the configuration file sets for single collectors.
struct CollectorSettings {
  // Opt-in: the pinned task iterator (quillmark-bpf-pin) the processes
  // collector counts with instead of walking /proc; empty: the walk.
  std::string ProcessesTaskIterator;
  // Opt-in: each systemd unit's CPU, memory, IO and IP traffic, and when
  // each timer elapses next.
  bool SystemdUnitResources = false;
  // Opt-in: per-application groups of processes; no rules: none.
  ProcessGroupSettings ProcessGroups{};
};

// One collector of the service. Collect puts this collector's samples of
// the current scrape into the sink and reports its own failures; it may run
// concurrently with itself.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prom::MetricSink& sink) = 0;
  // Collect, telling whether it went without error (for the agent's own
  // metrics); true unless the collector says otherwise.
  virtual bool Collected(prom::MetricSink& sink) {
    Collect(sink);
    return true;
  }
  // Whether it waits on a peer (a bus, a daemon), and so stops by the
  // scrape's deadline (MetricSink::deadline) when there is one.
  virtual bool WaitsOnPeer() const { return false; }
  // The name the configuration file's collectors map knows it by; empty:
  // it cannot be switched off.
  virtual std::string_view Name() const { return {}; }
  // Takes the settings meant for it, once, before any scrape.
  virtual void Configure(const CollectorSettings&) {}
};

// The configuration file's choice of collectors: name -> on or off.
using CollectorChoice = std::map<std::string, bool, std::less<>>;

// The ordered list of the service's collectors. Towards the ScrapeRegistry it
// is a single collector.
//
// Thread safety: Register takes the write lock, GetMetrics the read lock; the
// list it returns is a copy, walked without the lock.
class Registry : public prom::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  // Switches off the collectors `choice` sets to false, and on every other
  // one. Returns the names in `choice` that no collector has.
  std::vector<std::string> Select(const CollectorChoice& choice);
  // The names of the collectors that have one, in registration order.
  std::vector<std::string> Names() const;
  // On: after each named collector, how long it took and whether it
  // succeeded (quillmark_collector_duration_seconds, _success).
  void SetSelfMetrics(bool on);
  // Hands `settings` to every collector that is on; after Select, since a
  // collector that is off does nothing at all.
  void Configure(const CollectorSettings& settings);

  // Announces nothing, so the ScrapeRegistry treats it as unchecked.
  void Describe(std::vector<prom::DescPtr>& descs) const override;
  // Calls every collector that is on in registration order on this thread.
  void Collect(prom::MetricSink& sink) override;

 private:
  // The collectors that are on, in registration order.
  std::vector<std::shared_ptr<Metric>> switchedOn() const;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;  // guarded by mu_
  std::set<std::string, std::less<>> off_;        // guarded by mu_
  bool self_metrics_ = false;                     // guarded by mu_
};

// The process's one Registry, empty until the entry registers the
// collectors into it (before anything gathers). Never destroyed: a scrape still
// running while the process exits may keep using it.
std::shared_ptr<Registry> DefaultRegistry();

// Registers the process's Registry in `registry` as its one collector.
void RegisterPrometheus(prom::ScrapeRegistry& registry);

}  // namespace exporter
