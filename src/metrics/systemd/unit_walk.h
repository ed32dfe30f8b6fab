#pragma once

// What the systemd collector's sub-collections share: a stream that walks
// the units and reads some of their properties in unit order.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/dbus/pipeline.h"
#include "lib/dbus/value.h"
#include "src/metrics/log.h"
#include "src/metrics/metrics.h"
#include "src/metrics/systemd/unit.h"

namespace metrics::detail {

inline constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
inline constexpr const char* kServiceInterface =
    "org.freedesktop.systemd1.Service";
inline constexpr const char* kSocketInterface =
    "org.freedesktop.systemd1.Socket";
inline constexpr const char* kTimerInterface = "org.freedesktop.systemd1.Timer";

// The step index a placeholder is delivered with.
inline constexpr std::size_t kNoRead = static_cast<std::size_t>(-1);

// A read result as a number, when the value has the type T.
template <typename T>
errors::Result<double> number(const errors::Result<dbus::Value>& result) {
  const auto v = dbus::As<T>(result);
  if (!v) return std::unexpected(v.error());
  return static_cast<double>(*v);
}

// `iface` for the units `wanted` picks, none for the others.
template <typename Wanted>
auto readOn(const char* iface, Wanted wanted) {
  return [iface, wanted](const unit& u) -> const char* {
    return wanted(u) ? iface : nullptr;
  };
}

// The properties a walk reads, from a fixed list.
template <std::size_t N>
std::vector<const char*> propertyList(const char* const (&names)[N]) {
  return {names, names + N};
}

// A stream that reads `properties` from each unit that has an interface to
// read them on (`interfaceOf`, nullptr for none), in unit order, and hands
// every result to `on` with its unit and property index. With
// `placeholders`, a unit with no reads still gets one step, delivered with
// kNoRead, so that per-unit samples that need no read keep their place in
// the unit order.
struct unitWalk {
  using Handler = std::function<void(const unit&, std::size_t,
                                     const errors::Result<dbus::Value>&)>;

  template <typename InterfaceOf>
  unitWalk(const std::vector<unit>& walked, InterfaceOf interfaceOf,
           std::vector<const char*> props, char valueType,
           bool withPlaceholders, Handler handler)
      : units(walked),
        properties(std::move(props)),
        type(valueType),
        placeholders(withPlaceholders),
        on(std::move(handler)) {
    // Asked once per unit: both ends of the walk need it for every unit,
    // and the names lie scattered over the heap.
    interfaces.reserve(units.size());
    for (const unit& u : units) interfaces.push_back(interfaceOf(u));
  }

  const std::vector<unit>& units;
  std::vector<const char*> properties;
  char type;                            // every property's
  std::vector<const char*> interfaces;  // by unit index
  bool placeholders;
  Handler on;

  std::size_t nextUnit = 0;
  std::size_t nextStep = 0;
  std::size_t doneUnit = 0;
  std::size_t doneStep = 0;

  bool wants(std::size_t i) const { return interfaces[i] != nullptr; }

  std::size_t steps(std::size_t i) const {
    if (wants(i)) return properties.size();
    return placeholders ? 1 : 0;
  }

  bool next(dbus::PropertyRead& read) {
    for (; nextUnit < units.size(); ++nextUnit, nextStep = 0) {
      if (nextStep >= steps(nextUnit)) continue;
      if (!wants(nextUnit)) {
        read = {};
      } else {
        read = {units[nextUnit].object().c_str(), interfaces[nextUnit],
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
      on(units[doneUnit], wants(doneUnit) ? doneStep : kNoRead, result);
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
                const errors::Error& err);

// The opt-in families of what each unit uses, in the order
// collectUnitResources reads their properties, and the timers' next
// trigger.
std::vector<typedDesc> unitResourceFamilies();
typedDesc timerNextTriggerFamily();

}  // namespace metrics::detail
