// The six sub-collections of the systemd collector, as pipeline streams.

#include <fmt/format.h>

#include <array>
#include <memory>

#include "lib/dbus/object_path.h"
#include "src/metrics/systemd/collector.h"
#include "src/metrics/systemd/unit_walk.h"

namespace metrics {
namespace detail {

// Only logs, at debug level. The callers here then return without sending that sample, and the
// walk goes on with the next result.
void readFailed(CollectorLog& logger, std::string_view property, const unit& u,
                const errors::Error& err) {
  logger.Debug(fmt::format("couldn't get unit {}", property),
               {{"unit", u.name}, {"err", err}});
}

}  // namespace detail

namespace {

using namespace detail;

// The samples of a unit are sent in this order, one per state listed.
constexpr std::array<std::string_view, 5> unitStateValues = {
    "active", "activating", "deactivating", "inactive", "failed"};

bool isService(const unit& u) { return u.name.ends_with(".service"); }
bool isSocket(const unit& u) { return u.name.ends_with(".socket"); }
bool isTimer(const unit& u) { return u.name.ends_with(".timer"); }
// Tests the state from the unit listing, not a fresh read. The match is exact, so an "activating"
// unit does not pass.
bool isActive(const unit& u) { return u.activeState == "active"; }

}  // namespace

dbus::Stream systemdCollector::collectUnitStatusMetrics(
    prom::MetricSink& sink, const std::vector<unit>& units) {
  static constexpr const char* kProperties[] = {"NRestarts"};
  // Placeholders are on because the state samples come from the listing alone: a unit that is not
  // a service has no NRestarts to read but still needs its handler call.
  return unitWalk::Make(
      units, readOn(kServiceInterface, isService), propertyList(kProperties),
      'u', true,
      [this, &sink](const unit& u, std::size_t step, const auto& result) {
        const std::string_view type = u.unitType();
        // At most one of the five samples is 1: a "failed" unit gives 0, 0, 0, 0, 1, and a state
        // not in the list, such as "reloading", gives five zeros.
        for (const std::string_view state : unitStateValues) {
          send(sink, unitDesc.mustNewConstMetric(state == u.activeState ? 1 : 0,
                                                 {u.name, state, type}));
        }
        // A placeholder's result holds no restart count, so it must not be decoded.
        if (step == kNoRead) return;
        const auto restarts = number<std::uint32_t>(result);
        if (!restarts) {
          // The state samples are already out by now, so a failed read costs the unit only its
          // restart count.
          readFailed(logger, kProperties[0], u, restarts.error());
          return;
        }
        send(sink, nRestartsDesc.mustNewConstMetric(*restarts, {u.name}));
      });
}

dbus::Stream systemdCollector::collectSockets(prom::MetricSink& sink,
                                              const std::vector<unit>& units) {
  static constexpr const char* kProperties[] = {"NAccepted", "NConnections",
                                                "NRefused"};
  // Must stay in the order of kProperties, since the step indexes both. The handler captures a
  // copy of this array because it runs after this function has returned.
  const typedDesc* descs[] = {&socketAcceptedConnectionsDesc,
                              &socketCurrentConnectionsDesc,
                              &socketRefusedConnectionsDesc};
  // All three reads are in flight together; a failed one still ends the
  // unit's samples, so the later results of that unit are dropped.
  auto failed = std::make_shared<bool>(false);
  return unitWalk::Make(
      units, readOn(kSocketInterface, isSocket), propertyList(kProperties), 'u',
      false,
      [this, &sink, descs, failed](const unit& u, std::size_t step,
                                   const auto& result) {
        // Results arrive in unit order, so step 0 marks a new socket and clears the previous one's
        // failure. If NConnections fails, NAccepted has already been sent, NRefused is dropped,
        // and the next socket starts afresh.
        if (step == 0) *failed = false;
        if (*failed) return;
        const auto value = number<std::uint32_t>(result);
        if (!value) {
          readFailed(logger, kProperties[step], u, value.error());
          *failed = true;
          return;
        }
        send(sink, descs[step]->mustNewConstMetric(*value, {u.name}));
      });
}

dbus::Stream systemdCollector::collectSystemState(prom::MetricSink& sink) {
  auto asked = std::make_shared<bool>(false);
  return dbus::Stream{
      [asked](dbus::PropertyRead& read) {
        // Yields the old flag while setting it: the first call gets false and issues the read, the
        // second gets true and ends the stream.
        if (std::exchange(*asked, true)) return false;
        read = {dbus::kSystemdManagerPath, "org.freedesktop.systemd1.Manager",
                "SystemState"};
        read.type = 's';
        return true;
      },
      [this, &sink](const errors::Result<dbus::Value>& result) {
        const auto state = dbus::As<std::string>(result);
        if (!state) {
          // Nothing is sent; the line says why the sample is missing.
          logger.Debug("couldn't get system state",
                       {{"err", errors::Errorf("couldn't get system state: {}",
                                               state.error())}});
          return;
        }
        // Any state other than "running", "degraded" included, is reported as 0.
        send(sink,
             systemRunningDesc.mustNewConstMetric(*state == "running" ? 1 : 0));
      }};
}

dbus::Stream systemdCollector::collectUnitStartTimeMetrics(
    prom::MetricSink& sink, const std::vector<unit>& units) {
  static constexpr const char* kProperties[] = {"ActiveEnterTimestamp"};
  return unitWalk::Make(
      units, readOn(kUnitInterface, isActive), propertyList(kProperties), 't',
      true, [this, &sink](const unit& u, std::size_t step, const auto& result) {
        // Stays 0 for units that are not active: they get a placeholder step, so they report 0
        // without a read. A failed read sends nothing instead, which keeps the two cases apart.
        double seconds = 0;
        if (step != kNoRead) {
          const auto micros = number<std::uint64_t>(result);
          if (!micros) {
            readFailed(logger, kProperties[0], u, micros.error());
            return;
          }
          // The property is in microseconds: 1700000000500000 becomes 1700000000.5. number() has
          // already made it a double, so the fraction survives.
          seconds = *micros / 1e6;
        }
        send(sink, unitStartTimeDesc.mustNewConstMetric(seconds, {u.name}));
      });
}

dbus::Stream systemdCollector::collectUnitTasksMetrics(
    prom::MetricSink& sink, const std::vector<unit>& units) {
  static constexpr const char* kProperties[] = {"TasksCurrent", "TasksMax"};
  const typedDesc* descs[] = {&unitTasksCurrentDesc, &unitTasksMaxDesc};
  return unitWalk::Make(
      units, readOn(kServiceInterface, isService), propertyList(kProperties),
      't', false,
      [this, &sink, descs](const unit& u, std::size_t step,
                           const auto& result) {
        // The two properties stand alone, unlike those of a socket: when TasksCurrent fails,
        // TasksMax is still sent.
        const auto value = number<std::uint64_t>(result);
        if (!value) {
          readFailed(logger, kProperties[step], u, value.error());
          return;
        }
        send(sink, descs[step]->mustNewConstMetric(*value, {u.name}));
      });
}

dbus::Stream systemdCollector::collectTimers(prom::MetricSink& sink,
                                             const std::vector<unit>& units) {
  static constexpr const char* kProperties[] = {"LastTriggerUSec"};
  // Without placeholders only timers reach the handler, each with one result, so it needs neither
  // the step nor a kNoRead check.
  return unitWalk::Make(
      units, readOn(kTimerInterface, isTimer), propertyList(kProperties), 't',
      false, [this, &sink](const unit& u, std::size_t, const auto& result) {
        const auto micros = number<std::uint64_t>(result);
        if (!micros) {
          readFailed(logger, kProperties[0], u, micros.error());
          return;
        }
        send(sink,
             timerLastTriggerDesc.mustNewConstMetric(*micros / 1e6, {u.name}));
      });
}

}  // namespace metrics
