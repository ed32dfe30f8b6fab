// The six sub-collections of the systemd collector, as pipeline streams.

#include <fmt/format.h>

#include <array>
#include <memory>
#include <span>

#include "lib/dbus/object_path.h"
#include "src/metrics/systemd.h"

namespace metrics {
namespace {

constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kSocketInterface = "org.freedesktop.systemd1.Socket";
constexpr const char* kTimerInterface = "org.freedesktop.systemd1.Timer";

constexpr std::array<std::string_view, 5> unitStateValues = {
    "active", "activating", "deactivating", "inactive", "failed"};

// The step index a placeholder is delivered with.
constexpr std::size_t kNoRead = static_cast<std::size_t>(-1);

bool isService(const unit& u) { return u.name.ends_with(".service"); }
bool isSocket(const unit& u) { return u.name.ends_with(".socket"); }
bool isTimer(const unit& u) { return u.name.ends_with(".timer"); }
bool isActive(const unit& u) { return u.activeState == "active"; }

// A read result as a number, when the value has the type T.
template <typename T>
errors::Result<double> number(const errors::Result<dbus::Value>& result) {
  const auto v = dbus::As<T>(result);
  if (!v) return std::unexpected(v.error());
  return static_cast<double>(*v);
}

// A stream that reads `properties` of `interface` from each unit that
// `wants`, in unit order, and hands every result to `on` with its unit and
// property index. With `placeholders`, a unit that wants no read still gets
// one step, delivered with kNoRead, so that per-unit samples that need no
// read keep their place in the unit order.
struct unitWalk {
  using Handler = std::function<void(const unit&, std::size_t,
                                     const errors::Result<dbus::Value>&)>;

  unitWalk(const std::vector<unit>& walked, const char* iface,
           std::span<const char* const> props, char valueType,
           bool (*wanted)(const unit&), bool withPlaceholders, Handler handler)
      : units(walked),
        interface(iface),
        properties(props),
        type(valueType),
        placeholders(withPlaceholders),
        on(std::move(handler)) {
    // Asked once per unit: both ends of the walk need it for every unit,
    // and the names lie scattered over the heap.
    wants.reserve(units.size());
    for (const unit& u : units) wants.push_back(wanted(u));
  }

  const std::vector<unit>& units;
  const char* interface;
  std::span<const char* const> properties;
  char type;                // every property's
  std::vector<bool> wants;  // by unit index
  bool placeholders;
  Handler on;

  std::size_t nextUnit = 0;
  std::size_t nextStep = 0;
  std::size_t doneUnit = 0;
  std::size_t doneStep = 0;

  std::size_t steps(std::size_t i) const {
    if (wants[i]) return properties.size();
    return placeholders ? 1 : 0;
  }

  bool next(dbus::PropertyRead& read) {
    for (; nextUnit < units.size(); ++nextUnit, nextStep = 0) {
      if (nextStep >= steps(nextUnit)) continue;
      if (!wants[nextUnit]) {
        read = {};
      } else {
        read = {units[nextUnit].object().c_str(), interface,
                properties[nextStep]};
        read.type = type;
      }
      // Every walk goes over the same units: reads of a unit go out
      // together across the sub-collections.
      read.order = nextUnit;
      ++nextStep;
      return true;
    }
    return false;
  }

  void deliver(const errors::Result<dbus::Value>& result) {
    for (;; ++doneUnit, doneStep = 0) {
      if (doneStep >= steps(doneUnit)) continue;
      on(units[doneUnit], wants[doneUnit] ? doneStep : kNoRead, result);
      ++doneStep;
      return;
    }
  }

  template <typename... Args>
  static dbus::Stream Make(Args&&... args) {
    auto walk = std::make_shared<unitWalk>(std::forward<Args>(args)...);
    return dbus::Stream{
        [walk](dbus::PropertyRead& read) { return walk->next(read); },
        [walk](const errors::Result<dbus::Value>& result) {
          walk->deliver(result);
        }};
  }
};

void readFailed(CollectorLog& logger, std::string_view property, const unit& u,
                const errors::Error& err) {
  logger.Debug(fmt::format("couldn't get unit {}", property),
               {{"unit", u.name}, {"err", err}});
}

}  // namespace

dbus::Stream systemdCollector::collectUnitStatusMetrics(
    prom::MetricSink& sink, const std::vector<unit>& units) {
  static constexpr const char* kProperties[] = {"NRestarts"};
  return unitWalk::Make(
      units, kServiceInterface, kProperties, 'u', isService, true,
      [this, &sink](const unit& u, std::size_t step, const auto& result) {
        const std::string_view type = u.unitType();
        for (const std::string_view state : unitStateValues) {
          send(sink, unitDesc.mustNewConstMetric(state == u.activeState ? 1 : 0,
                                                 {u.name, state, type}));
        }
        if (step == kNoRead) return;
        const auto restarts = number<std::uint32_t>(result);
        if (!restarts) {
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
  const typedDesc* descs[] = {&socketAcceptedConnectionsDesc,
                              &socketCurrentConnectionsDesc,
                              &socketRefusedConnectionsDesc};
  // All three reads are in flight together; a failed one still ends the
  // unit's samples, so the later results of that unit are dropped.
  auto failed = std::make_shared<bool>(false);
  return unitWalk::Make(
      units, kSocketInterface, kProperties, 'u', isSocket, false,
      [this, &sink, descs, failed](const unit& u, std::size_t step,
                                   const auto& result) {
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
        send(sink,
             systemRunningDesc.mustNewConstMetric(*state == "running" ? 1 : 0));
      }};
}

dbus::Stream systemdCollector::collectUnitStartTimeMetrics(
    prom::MetricSink& sink, const std::vector<unit>& units) {
  static constexpr const char* kProperties[] = {"ActiveEnterTimestamp"};
  return unitWalk::Make(
      units, kUnitInterface, kProperties, 't', isActive, true,
      [this, &sink](const unit& u, std::size_t step, const auto& result) {
        double seconds = 0;
        if (step != kNoRead) {
          const auto micros = number<std::uint64_t>(result);
          if (!micros) {
            readFailed(logger, kProperties[0], u, micros.error());
            return;
          }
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
      units, kServiceInterface, kProperties, 't', isService, false,
      [this, &sink, descs](const unit& u, std::size_t step,
                           const auto& result) {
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
  return unitWalk::Make(
      units, kTimerInterface, kProperties, 't', isTimer, false,
      [this, &sink](const unit& u, std::size_t, const auto& result) {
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
