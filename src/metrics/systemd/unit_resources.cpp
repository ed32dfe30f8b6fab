// What each unit uses (CPU, memory, IO, IP traffic) and when each timer
// elapses next: the systemd collector's opt-in sub-collections.

#include <time.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

#include "src/metrics/systemd/collector.h"
#include "src/metrics/systemd/unit_walk.h"

namespace metrics {
namespace detail {
namespace {

constexpr std::string_view kOptIn = "systemd_unit_resources: true";

// systemd's answer for a value it does not track: accounting off for the
// unit, no control group, a controller or the kernel support missing.
constexpr std::uint64_t kNotTracked = std::numeric_limits<std::uint64_t>::max();

// One property of the control group's accounting and its family.
struct resource {
  const char* property;
  const char* family;
  const char* help;
  prom::ValueType type;
  double scale;  // to the family's base unit
};

constexpr std::array<resource, 10> kResources = {{
    {"CPUUsageNSec", "node_systemd_unit_cpu_seconds_total",
     "CPU time consumed by the unit's processes in seconds, as systemd "
     "accounts it (CPUUsageNSec).",
     prom::ValueType::kCounter, 1e-9},
    {"MemoryCurrent", "node_systemd_unit_memory_current_bytes",
     "Memory used by the unit's control group in bytes, as systemd accounts "
     "it (MemoryCurrent).",
     prom::ValueType::kGauge, 1},
    {"IOReadBytes", "node_systemd_unit_io_read_bytes_total",
     "Bytes the unit's processes read from block devices, as systemd "
     "accounts them (IOReadBytes).",
     prom::ValueType::kCounter, 1},
    {"IOWriteBytes", "node_systemd_unit_io_write_bytes_total",
     "Bytes the unit's processes wrote to block devices, as systemd accounts "
     "them (IOWriteBytes).",
     prom::ValueType::kCounter, 1},
    {"IOReadOperations", "node_systemd_unit_io_read_operations_total",
     "Read operations of the unit's processes on block devices, as systemd "
     "accounts them (IOReadOperations).",
     prom::ValueType::kCounter, 1},
    {"IOWriteOperations", "node_systemd_unit_io_write_operations_total",
     "Write operations of the unit's processes on block devices, as systemd "
     "accounts them (IOWriteOperations).",
     prom::ValueType::kCounter, 1},
    {"IPIngressBytes", "node_systemd_unit_ip_ingress_bytes_total",
     "IP bytes received by the unit's processes, as systemd accounts them "
     "(IPIngressBytes).",
     prom::ValueType::kCounter, 1},
    {"IPIngressPackets", "node_systemd_unit_ip_ingress_packets_total",
     "IP packets received by the unit's processes, as systemd accounts them "
     "(IPIngressPackets).",
     prom::ValueType::kCounter, 1},
    {"IPEgressBytes", "node_systemd_unit_ip_egress_bytes_total",
     "IP bytes sent by the unit's processes, as systemd accounts them "
     "(IPEgressBytes).",
     prom::ValueType::kCounter, 1},
    {"IPEgressPackets", "node_systemd_unit_ip_egress_packets_total",
     "IP packets sent by the unit's processes, as systemd accounts them "
     "(IPEgressPackets).",
     prom::ValueType::kCounter, 1},
}};

// A timer's next elapse on the wall clock, and on the monotonic clock for
// timers that count from boot or from a unit's activation. Their bits in
// the unknown-property mask follow the resources'.
constexpr const char* kNextElapse[] = {"NextElapseUSecRealtime",
                                       "NextElapseUSecMonotonic"};
constexpr unsigned kNextElapseBit = kResources.size();

// The property of each bit of the unknown-property mask.
const char* propertyOf(unsigned bit) {
  return bit < kResources.size() ? kResources[bit].property
                                 : kNextElapse[bit - kNextElapseBit];
}

// The properties with bits [first, first + count) that the running systemd
// has not said it does not know, and the bit of each.
struct knownProperties {
  std::vector<const char*> names;
  std::shared_ptr<std::vector<unsigned>> bits =
      std::make_shared<std::vector<unsigned>>();
};

knownProperties known(std::uint32_t unknown, unsigned first, unsigned count) {
  knownProperties out;
  for (unsigned bit = first; bit < first + count; ++bit) {
    if ((unknown & (1u << bit)) != 0) continue;
    out.names.push_back(propertyOf(bit));
    out.bits->push_back(bit);
  }
  return out;
}

// The interface of the unit types that have a control group.
const char* cgroupInterface(const unit& u) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".service", kServiceInterface},
      {".socket", kSocketInterface},
      {".scope", "org.freedesktop.systemd1.Scope"},
      {".slice", "org.freedesktop.systemd1.Slice"},
      {".mount", "org.freedesktop.systemd1.Mount"},
      {".swap", "org.freedesktop.systemd1.Swap"},
  };
  for (const auto& [suffix, iface] : kTypes) {
    if (u.name.ends_with(suffix)) return iface;
  }
  return nullptr;
}

const char* timerInterface(const unit& u) {
  return u.name.ends_with(".timer") ? kTimerInterface : nullptr;
}

// systemd's test for a timestamp: 0 and infinity both mean none.
bool isSet(std::uint64_t usec) { return usec != 0 && usec != kNotTracked; }

std::uint64_t nowMicros(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

std::vector<typedDesc> unitResourceFamilies() {
  std::vector<typedDesc> descs;
  descs.reserve(kResources.size());
  for (const resource& r : kResources) {
    descs.push_back(
        {prom::NewDesc(r.family, r.help, {"name"}), r.type, kOptIn});
  }
  return descs;
}

typedDesc timerNextTriggerFamily() {
  return {prom::NewDesc("node_systemd_timer_next_trigger_seconds",
                        "Seconds since epoch of next trigger.", {"name"}),
          prom::ValueType::kGauge, kOptIn};
}

}  // namespace detail

using namespace detail;

void systemdCollector::Configure(const exporter::CollectorSettings& settings) {
  unitResources.store(settings.SystemdUnitResources, std::memory_order_relaxed);
}

std::uint32_t systemdCollector::unknownProperties(
    std::string_view version) const {
  const std::lock_guard lock(unknownMu);
  if (unknownVersion != version) {
    unknownVersion = version;
    unknownMask = 0;
  }
  return unknownMask;
}

void systemdCollector::addUnknownProperty(std::string_view version,
                                          unsigned index) const {
  const std::lock_guard lock(unknownMu);
  if (unknownVersion != version) {
    unknownVersion = version;
    unknownMask = 0;
  }
  if ((unknownMask & (1u << index)) == 0) {
    logger.Debug("systemd does not know the unit property, not asking again",
                 {{"property", propertyOf(index)}, {"version", version}});
  }
  unknownMask |= 1u << index;
}

errors::Result<std::uint64_t> systemdCollector::accountedValue(
    std::string_view version, unsigned bit, const unit& u,
    const errors::Result<dbus::Value>& result) const {
  auto value = dbus::As<std::uint64_t>(result);
  if (!value) {
    if (dbus::IsUnknownProperty(value.error())) {
      addUnknownProperty(version, bit);
    } else {
      readFailed(logger, propertyOf(bit), u, value.error());
    }
  }
  return value;
}

dbus::Stream systemdCollector::collectUnitResources(
    prom::MetricSink& sink, const std::vector<unit>& units,
    std::string_view version) {
  auto [properties, bits] =
      known(unknownProperties(version), 0, kResources.size());
  return unitWalk::Make(
      units, cgroupInterface, std::move(properties), 't', false,
      [this, &sink, bits = bits, version = std::string(version)](
          const unit& u, std::size_t step, const auto& result) {
        const unsigned i = (*bits)[step];
        const auto value = accountedValue(version, i, u, result);
        if (!value || *value == kNotTracked) return;
        send(sink,
             unitResourceDescs[i].mustNewConstMetric(
                 static_cast<double>(*value) * kResources[i].scale, {u.name}));
      });
}

dbus::Stream systemdCollector::collectTimerNextTrigger(
    prom::MetricSink& sink, const std::vector<unit>& units,
    std::string_view version) {
  auto [properties, bits] =
      known(unknownProperties(version), kNextElapseBit, std::size(kNextElapse));
  // The wall clock's lead over the monotonic clock, once per scrape, for
  // the timers that elapse on the monotonic one, as systemctl list-timers
  // converts them.
  const std::uint64_t realtime = nowMicros(CLOCK_REALTIME);
  const std::uint64_t monotonic = nowMicros(CLOCK_MONOTONIC);
  struct pending {
    std::uint64_t next = kNotTracked;  // the earliest so far, in realtime
    bool failed = false;
  };
  auto state = std::make_shared<pending>();
  return unitWalk::Make(
      units, timerInterface, std::move(properties), 't', false,
      [this, &sink, bits = bits, state, realtime, monotonic,
       version = std::string(version)](const unit& u, std::size_t step,
                                       const auto& result) {
        if (step == 0) *state = {};
        const unsigned bit = (*bits)[step];
        const auto value = accountedValue(version, bit, u, result);
        if (!value) {
          state->failed |= !dbus::IsUnknownProperty(value.error());
        } else if (isSet(*value)) {
          const std::uint64_t wall =
              bit == kNextElapseBit ? *value : realtime + *value - monotonic;
          state->next = std::min(state->next, wall);
        }
        if (step + 1 < bits->size() || state->failed) return;
        if (state->next == kNotTracked) return;
        send(sink, timerNextTriggerDesc.mustNewConstMetric(
                       static_cast<double>(state->next) / 1e6, {u.name}));
      });
}

}  // namespace metrics
