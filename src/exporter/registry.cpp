/*
 * Keeps the collectors in registration order beside a set of the names switched off, and runs
 * those left on for each scrape. Both sit behind one shared mutex, but Configure and Collect work
 * on a copied list, so no lock is held while a collector runs. Order of calls matters: Select
 * knows just the names registered so far, and Configure reaches just the collectors that are on at
 * that moment.
 */
#include "src/exporter/registry.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "src/exporter/self_metrics.h"

namespace exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

std::vector<std::string> Registry::Select(const CollectorChoice& choice) {
  std::unique_lock lock(mu_);
  // Each call starts from nothing switched off, so a new choice replaces the earlier one instead
  // of adding to it.
  off_.clear();
  std::vector<std::string> unknown;
  for (const auto& entry : choice) {
    const std::string& name = entry.first;
    // Unnamed collectors answer with an empty name. Were an empty key accepted here, setting it to
    // false would put "" in off_ and switch all of them off at once.
    const bool known =
        !name.empty() &&
        std::any_of(metrics_.begin(), metrics_.end(),
                    [&name](const auto& m) { return m->Name() == name; });
    if (!known) {
      unknown.push_back(name);
    } else if (!entry.second) {
      off_.insert(name);
    }
  }
  return unknown;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& m : metrics_) {
    if (!m->Name().empty()) names.emplace_back(m->Name());
  }
  return names;
}

std::vector<std::shared_ptr<Metric>> Registry::switchedOn() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Metric>> on;
  on.reserve(metrics_.size());
  for (const auto& m : metrics_) {
    if (!off_.contains(m->Name())) on.push_back(m);
  }
  return on;
}

void Registry::Configure(const CollectorSettings& settings) {
  for (const auto& metric : switchedOn()) metric->Configure(settings);
}

void Registry::SetSelfMetrics(bool on) {
  std::unique_lock lock(mu_);
  self_metrics_ = on;
}

void Registry::Describe(std::vector<prom::DescPtr>&) const {}

void Registry::Collect(prom::MetricSink& sink) {
  // switchedOn takes and releases mu_ itself, so it has to run before the lock below: one thread
  // must not lock a shared_mutex twice.
  const std::vector<std::shared_ptr<Metric>> on = switchedOn();
  bool self_metrics = false;
  {
    std::shared_lock lock(mu_);
    self_metrics = self_metrics_;
  }
  // With a scrape deadline, each collector that waits on a peer gets an
  // equal share of the time left between itself and those after it, so one
  // stalled peer cannot leave the others none.
  const prom::MetricSink::Deadline deadline = sink.deadline();
  std::size_t waiting = std::count_if(
      on.begin(), on.end(), [](const auto& m) { return m->WaitsOnPeer(); });
  for (const auto& metric : on) {
    const bool shared = deadline && metric->WaitsOnPeer();
    if (shared) {
      const auto now = std::chrono::steady_clock::now();
      // A deadline already passed counts as zero time left, not a negative share.
      const auto left = std::max(*deadline - now, decltype(now - now){0});
      // With 9 s left and three waiting, the first gets 3 s; if it needs just 1 s, the next gets 8
      // / 2 = 4 s. The divisor stays above zero as long as WaitsOnPeer gives the same answer here
      // as in the count above.
      sink.set_deadline(now + left / waiting--);
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = metric->Collected(sink);
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    // Puts the full deadline back, so a collector that does not wait never runs under its
    // predecessor's share.
    if (shared) sink.set_deadline(deadline);
    const std::string_view name = metric->Name();
    if (!self_metrics || name.empty()) continue;
    sink.Send(prom::ConstSample{CollectorDurationDesc(),
                                prom::ValueType::kGauge,
                                took.count(),
                                {name}});
    sink.Send(prom::ConstSample{CollectorSuccessDesc(),
                                prom::ValueType::kGauge,
                                ok ? 1.0 : 0.0,
                                {name}});
  }
}

std::shared_ptr<Registry> DefaultRegistry() {
  static auto* const registry =
      new std::shared_ptr<Registry>(std::make_shared<Registry>());
  return *registry;
}

void RegisterPrometheus(prom::ScrapeRegistry& registry) {
  registry.Register(DefaultRegistry());
}

}  // namespace exporter
