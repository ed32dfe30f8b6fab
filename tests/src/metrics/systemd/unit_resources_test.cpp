// The systemd collector's per-unit resources against a fake systemd on a
// private dbus-daemon, so that sd-bus itself answers for a property the
// peer does not have, and a read can be left unanswered.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/dbus/object_path.h"
#include "src/metrics/systemd/collector.h"
#include "tests/support/process.h"
#include "tests/support/sample_key.h"
#include "tests/support/temp_dir.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A resource property with this value must give no sample, whereas a plain 0 is a measurement and
// is sent.
constexpr std::uint64_t kNotTracked = UINT64_MAX;

// Also the list NoteRead goes by: reads of properties outside it, such as those for unit states or
// start times, are not recorded.
const std::set<std::string> kEveryProperty = {
    "CPUUsageNSec",    "MemoryCurrent",          "IOReadBytes",
    "IOWriteBytes",    "IOReadOperations",       "IOWriteOperations",
    "IPIngressBytes",  "IPIngressPackets",       "IPEgressBytes",
    "IPEgressPackets", "NextElapseUSecRealtime", "NextElapseUSecMonotonic"};

// What the fake systemd has and answers.
struct FakeState {
  std::vector<std::string> units;  // all active
  // The unit properties it knows; every unit object has them all, on the
  // interface of its type.
  std::set<std::string> known = kEveryProperty;
  // Values by "unit:Property"; a known property without one is not
  // tracked (2^64 - 1), as systemd answers.
  std::map<std::string, std::uint64_t> values;
  // "unit:Property" that is answered only after `slowBy`.
  std::string slow = {};
  // The wait blocks the thread that serves the bus, so everything asked after the slow property is
  // held up too.
  std::chrono::milliseconds slowBy{0};
};

// Chosen by the end of the name, with the general unit interface for any other ending. A read that
// names a different interface than the one registered here is refused by sd-bus.
const char* InterfaceOf(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".service", "org.freedesktop.systemd1.Service"},
      {".socket", "org.freedesktop.systemd1.Socket"},
      {".slice", "org.freedesktop.systemd1.Slice"},
      {".scope", "org.freedesktop.systemd1.Scope"},
      {".mount", "org.freedesktop.systemd1.Mount"},
      {".swap", "org.freedesktop.systemd1.Swap"},
      {".timer", "org.freedesktop.systemd1.Timer"},
      {".target", "org.freedesktop.systemd1.Target"},
  };
  for (const auto& [suffix, iface] : kTypes) {
    if (name.ends_with(suffix)) return iface;
  }
  return "org.freedesktop.systemd1.Unit";
}

// A systemd stand-in: the manager's version, state and unit list, and each
// unit's properties, on a dbus-daemon of its own.
class FakeSystemd {
 public:
  explicit FakeSystemd(FakeState state) : state_(std::move(state)) {
    // The daemon prints its address once it listens, so a full line of output means that the
    // socket can be connected to.
    daemon_.WaitForStdout(
        [](const std::string& out) { return out.find('\n') != out.npos; });
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { Serve(ready); });
    // Blocks until Serve has set the promise. By then the bus name is owned and the objects are
    // registered, so a test cannot connect too early.
    if (!started.get()) ADD_FAILURE() << "the fake systemd did not start";
  }

  ~FakeSystemd() {
    // Serve looks at the flag between messages and at least about every 50 ms when idle. The join
    // has to come before the members go, because the thread uses the daemon, the vtables and the
    // maps.
    stop_ = true;
    thread_.join();
  }

  std::string address() const { return "unix:path=" + dir_ / "bus"; }

  // Every "unit:Property" of the resources asked since the last call.
  std::set<std::string> TakeAsked() {
    // The test thread empties the set while the bus thread may be adding to it.
    const std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }

 private:
  // One getter for all three manager properties, told apart by name; what is neither Version nor
  // Virtualization is SystemState and answers "running".
  static int GetVersion(sd_bus*, const char*, const char*, const char* property,
                        sd_bus_message* reply, void*, sd_bus_error*) {
    const std::string_view p = property;
    return sd_bus_message_append(reply, "s",
                                 p == "Version"          ? "252"
                                 : p == "Virtualization" ? ""
                                                         : "running");
  }

  // Builds the reply by hand because the list has a variable length. r carries the first failure
  // past the later steps, so a partly built reply is not sent, and the reply is released on each
  // path after its creation.
  static int ListUnits(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeSystemd*>(userdata);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    for (const std::string& name : self->state_.units) {
      if (r < 0) break;
      const std::string path = dbus::UnitObjectPath(name);
      // The job fields at the end say that no job is queued. The job path has to be "/" since an
      // empty string is not a valid object path, and 0u matches the 32-bit 'u' in the signature.
      r = sd_bus_message_append(reply, "(ssssssouso)", name.c_str(), "",
                                "loaded", "active", "running", "", path.c_str(),
                                0u, "", "/");
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // With a null bus, sd-bus sends the message on the bus it was created for.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int GetUnitProperty(sd_bus*, const char* path, const char*,
                             const char* property, sd_bus_message* reply,
                             void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeSystemd*>(userdata);
    // All units share one vtable, so the unit is found from the object path. at() cannot miss, as
    // Serve enters each path in names_ before it registers the object.
    const std::string key = self->names_.at(path) + ":" + property;
    if (key == self->state_.slow)
      std::this_thread::sleep_for(self->state_.slowBy);
    // A known property without a value answers kNotTracked instead of an error; errors are left to
    // sd-bus for properties that are not in the vtable.
    const auto it = self->state_.values.find(key);
    return sd_bus_message_append(
        reply, "t", it == self->state_.values.end() ? kNotTracked : it->second);
  }

  // Notes each read of a resource property, also those sd-bus refuses
  // itself because no vtable has the property.
  static int NoteRead(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Runs as a filter, before sd-bus looks for an object to handle the message, which is why
    // refused reads are seen as well.
    auto* self = static_cast<FakeSystemd*>(userdata);
    const char* iface = nullptr;
    const char* property = nullptr;
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties",
                                      "Get") > 0 &&
        sd_bus_message_read(m, "ss", &iface, &property) >= 0) {
      const auto unit = self->names_.find(sd_bus_message_get_path(m));
      if (unit != self->names_.end() && kEveryProperty.contains(property)) {
        const std::lock_guard lock(self->mu_);
        self->asked_.insert(unit->second + ":" + property);
      }
      // Reading moved the position in the message. Without going back to the start, the property
      // handling that follows would find no arguments left.
      sd_bus_message_rewind(m, 1);
    }
    // Zero means not handled, so the message goes on to its object.
    return 0;
  }

  // Runs on thread_ and does everything with the bus there: set up, serve and close. The callbacks
  // run inside sd_bus_process on this same thread, so names_ needs no lock.
  void Serve(std::promise<bool>& ready) {
    sd_bus* bus = nullptr;
    // Each step runs only if the one before it succeeded, and `ok` carries the outcome on to
    // `ready`.
    bool ok = sd_bus_new(&bus) >= 0 &&
              sd_bus_set_address(bus, address().c_str()) >= 0 &&
              sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
              sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) >= 0;
    // Kept in a member because sd-bus refers to the table for as long as the object is registered.
    // The offset of 0 in the properties makes their getters receive `this` unchanged.
    manager_ = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "s", GetVersion, 0, 0),
        SD_BUS_PROPERTY("Virtualization", "s", GetVersion, 0, 0),
        SD_BUS_PROPERTY("SystemState", "s", GetVersion, 0, 0),
        SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", ListUnits, 0),
        SD_BUS_VTABLE_END,
    };
    unit_.push_back(SD_BUS_VTABLE_START(0));
    // c_str() points into state_.known, which is const and outlives the bus. The table is
    // completed before its data() is handed out below, since a later push_back could move it.
    for (const std::string& p : state_.known) {
      unit_.push_back(SD_BUS_PROPERTY(p.c_str(), "t", GetUnitProperty, 0, 0));
    }
    unit_.push_back(SD_BUS_VTABLE_END);
    ok = ok &&
         sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                                  "org.freedesktop.systemd1.Manager",
                                  manager_.data(), this) >= 0;
    // Each unit gets its own object path but the same table, under the interface of its type.
    for (const std::string& name : state_.units) {
      const std::string path = dbus::UnitObjectPath(name);
      names_[path] = name;
      ok = ok &&
           sd_bus_add_object_vtable(bus, nullptr, path.c_str(),
                                    InterfaceOf(name), unit_.data(), this) >= 0;
    }
    ok = ok && sd_bus_add_filter(bus, nullptr, NoteRead, this) >= 0;
    // Set on failure too, or the constructor would wait for ever.
    ready.set_value(ok);
    while (ok && !stop_) {
      // A positive result means that something was handled and more may be queued, so the wait is
      // reached only when there is nothing left to do. The wait is limited to 50000 microseconds
      // so that stop_ is noticed without traffic.
      if (sd_bus_process(bus, nullptr) > 0) continue;
      sd_bus_wait(bus, 50000);
    }
    sd_bus_flush_close_unref(bus);
  }

  // Const, so both threads can read it without a lock.
  const FakeState state_;
  // The daemon's socket lies in this directory, so dir_ is declared before daemon_: it exists
  // before the daemon starts and is removed after the daemon object is gone.
  test_support::TempDir dir_{"quillmark-fake-systemd"};
  test_support::Process daemon_{"/usr/bin/dbus-daemon",
                                {"--session", "--nofork", "--print-address",
                                 "--address=unix:path=" + dir_ / "bus"}};
  std::vector<sd_bus_vtable> manager_;
  std::vector<sd_bus_vtable> unit_;
  std::map<std::string, std::string> names_;  // unit name by object path
  // Guards asked_, which both threads change.
  std::mutex mu_;
  std::set<std::string> asked_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Picks out the families the setting switches on. The "next_" in the timer prefix matters: without
// it the last trigger times, which are sent regardless, would match as well.
bool IsResourceFamily(const std::string& line) {
  for (const char* family :
       {"node_systemd_unit_cpu_", "node_systemd_unit_memory_",
        "node_systemd_unit_io_", "node_systemd_unit_ip_",
        "node_systemd_timer_next_"}) {
    if (line.starts_with(family)) return true;
  }
  return false;
}

struct Scrape {
  errors::Status status;
  Lines resources;  // the samples of the resource families
};

// Samples outside the resource families are dropped, so the tests need not list states and start
// times. The status is kept as it is, because a failed collection can still have sent samples.
Scrape Collect(systemdCollector& c) {
  prom::MetricSink sink;
  Scrape out{c.Update(sink), {}};
  for (std::string& line : test_support::SampleLines(sink)) {
    if (IsResourceFamily(line)) out.resources.push_back(std::move(line));
  }
  return out;
}

// The fallback address does not exist, so a test cannot reach the machine's own systemd by way of
// it. `limit` is the collector's time limit, long enough by default not to matter here.
std::shared_ptr<systemdCollector> Collector(const FakeSystemd& fake, bool on,
                                            dbus::Clock::duration limit = 5s) {
  auto c = NewSystemdCollector(fake.address(), "unix:path=/nonexistent", limit);
  exporter::CollectorSettings settings;
  settings.SystemdUnitResources = on;
  c->Configure(settings);
  return c;
}

TEST(SystemdResourcesTest, SamplesAreWhatSystemdTracksAndNothingElse) {
  const std::map<std::string, std::uint64_t> everything = {
      {"a.service:CPUUsageNSec", 1500000000},
      {"a.service:MemoryCurrent", 4096},
      {"a.service:IOReadBytes", 10},
      {"a.service:IOWriteBytes", 11},
      {"a.service:IOReadOperations", 12},
      {"a.service:IOWriteOperations", 13},
      {"a.service:IPIngressBytes", 14},
      {"a.service:IPIngressPackets", 15},
      {"a.service:IPEgressBytes", 16},
      {"a.service:IPEgressPackets", 17},
  };
  // Nanoseconds become seconds, 1500000000 giving 1.5, while the other values pass through
  // unchanged. The order is the order in which the samples are expected.
  const Lines everyFamily = {
      "node_systemd_unit_cpu_seconds_total{a.service} 1.5",
      "node_systemd_unit_memory_current_bytes{a.service} 4096",
      "node_systemd_unit_io_read_bytes_total{a.service} 10",
      "node_systemd_unit_io_write_bytes_total{a.service} 11",
      "node_systemd_unit_io_read_operations_total{a.service} 12",
      "node_systemd_unit_io_write_operations_total{a.service} 13",
      "node_systemd_unit_ip_ingress_bytes_total{a.service} 14",
      "node_systemd_unit_ip_ingress_packets_total{a.service} 15",
      "node_systemd_unit_ip_egress_bytes_total{a.service} 16",
      "node_systemd_unit_ip_egress_packets_total{a.service} 17",
  };
  const struct {
    const char* name;
    FakeState state;
    bool on;
    Lines want;
    std::set<std::string> asked;  // the units asked for their resources
  } cases[] = {
      {"the key off: nothing asked, nothing sent",
       {{"a.service"}, kEveryProperty, everything},
       false,
       {},
       {}},
      {"every property tracked, in base units",
       {{"a.service"}, kEveryProperty, everything},
       true,
       everyFamily,
       {"a.service"}},
      {"accounting off but CPU: only the CPU sample, zero kept",
       {{"b.socket", "c.swap"},
        kEveryProperty,
        {{"b.socket:CPUUsageNSec", 0}, {"c.swap:MemoryCurrent", 8192}}},
       true,
       {"node_systemd_unit_cpu_seconds_total{b.socket} 0",
        "node_systemd_unit_memory_current_bytes{c.swap} 8192"},
       {"b.socket", "c.swap"}},
      {"a unit without a control group: no sample at all",
       {{"gone.service"}, kEveryProperty, {}},
       true,
       {},
       {"gone.service"}},
      {"targets are not asked; mounts, scopes and slices are filtered out",
       {{"multi-user.target", "-.mount", "user.slice", "session-1.scope",
         "d.service"},
        kEveryProperty,
        {{"user.slice:CPUUsageNSec", 1},
         {"-.mount:CPUUsageNSec", 1},
         {"session-1.scope:CPUUsageNSec", 1},
         {"d.service:CPUUsageNSec", 2000000000}}},
       true,
       {"node_systemd_unit_cpu_seconds_total{d.service} 2"},
       {"d.service"}},
      {"an older systemd without IO and IP: those families left out",
       {{"a.service"}, {"CPUUsageNSec", "MemoryCurrent"}, everything},
       true,
       {everyFamily[0], everyFamily[1]},
       {"a.service"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSystemd fake(tc.state);
    auto c = Collector(fake, tc.on);
    const Scrape first = Collect(*c);
    EXPECT_TRUE(first.status) << first.status.error().message();
    EXPECT_EQ(first.resources, tc.want);
    std::set<std::string> asked;
    // Taken before the second scrape so that the set covers the first alone. Cutting each key at
    // the colon leaves the unit name, and the set merges a unit's properties into one entry.
    for (const std::string& key : fake.TakeAsked()) {
      asked.insert(key.substr(0, key.find(':')));
    }
    EXPECT_EQ(asked, tc.asked);
    // The same again: nothing the first scrape learnt changes the answer.
    const Scrape second = Collect(*c);
    EXPECT_TRUE(second.status);
    EXPECT_EQ(second.resources, tc.want);
  }
}

TEST(SystemdResourcesTest, WhatSystemdDoesNotKnowIsNotAskedAgain) {
  // CPUUsageNSec is known but has no value, so this also shows that "not tracked" is not mistaken
  // for "unknown": it must be asked again.
  FakeState state{{"a.service", "b.service"}, {"CPUUsageNSec"}, {}};
  FakeSystemd fake(state);
  auto c = Collector(fake, true);
  EXPECT_TRUE(Collect(*c).status);
  const std::set<std::string> first = fake.TakeAsked();
  // Something has to be asked once to find out that it is unknown. The check names one read of the
  // first unit and leaves open how many others were made before the refusal was seen.
  EXPECT_TRUE(first.contains("a.service:IOReadBytes"));
  // Later scrapes ask only for what systemd knows.
  EXPECT_TRUE(Collect(*c).status);
  EXPECT_EQ(fake.TakeAsked(),
            (std::set<std::string>{"a.service:CPUUsageNSec",
                                   "b.service:CPUUsageNSec"}));
}

TEST(SystemdResourcesTest, AReadCutShortFailsTheCollection) {
  // The answer takes 1500 ms and the collector is allowed 500 ms, so the limit passes while
  // b.service's memory is being waited for.
  FakeState state{{"a.service", "b.service"},
                  kEveryProperty,
                  {{"a.service:CPUUsageNSec", 1000000000},
                   {"b.service:CPUUsageNSec", 3000000000}},
                  "b.service:MemoryCurrent",
                  1500ms};
  FakeSystemd fake(state);
  auto c = Collector(fake, true, 500ms);
  const Scrape got = Collect(*c);
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(got.status.error().Is(ETIMEDOUT)) << got.status.error().message();
  EXPECT_NE(got.status.error().message().find("time limit"), std::string::npos)
      << got.status.error().message();
  // What arrived before the cut is sent.
  EXPECT_EQ(got.resources.front(),
            "node_systemd_unit_cpu_seconds_total{a.service} 1");
}

// Microseconds, the unit of the timer properties. The remainder below a microsecond is cut off.
std::uint64_t NowMicros(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

TEST(SystemdResourcesTest, TimersNextTriggerIsTheEarlierOfBothClocks) {
  const std::uint64_t monotonicNow = NowMicros(CLOCK_MONOTONIC);
  // How far the wall clock is ahead of the monotonic one. Added to a monotonic time it gives
  // wall-clock time, so inAMinute corresponds to about one minute from now.
  const std::uint64_t lead = NowMicros(CLOCK_REALTIME) - monotonicNow;
  const std::uint64_t inAMinute = monotonicNow + 60000000;
  // Properties left out answer as not tracked, so boot.timer has no realtime trigger at all. In
  // both.timer the realtime value lies in the past and is therefore the earlier one.
  FakeState state{
      {"calendar.timer", "boot.timer", "both.timer", "idle.timer"},
      kEveryProperty,
      {
          {"calendar.timer:NextElapseUSecRealtime", 1700000000500000},
          {"calendar.timer:NextElapseUSecMonotonic", 0},
          {"boot.timer:NextElapseUSecMonotonic", inAMinute},
          {"both.timer:NextElapseUSecRealtime", 1700000000000000},
          {"both.timer:NextElapseUSecMonotonic", inAMinute},
          {"idle.timer:NextElapseUSecRealtime", 0},
          {"idle.timer:NextElapseUSecMonotonic", 0},
      }};
  FakeSystemd fake(state);
  auto c = Collector(fake, true);
  const Scrape got = Collect(*c);
  ASSERT_TRUE(got.status);
  // Three samples from four timers: idle.timer has 0 on both clocks, which means no next trigger
  // and not a trigger at time 0. The size is asserted because the elements are indexed below.
  ASSERT_EQ(got.resources.size(), 3u);
  EXPECT_EQ(got.resources[0],
            "node_systemd_timer_next_trigger_seconds{calendar.timer} "
            "1700000000.5");
  // Turned into wall-clock time with the clocks read during the scrape.
  const std::string boot = got.resources[1];
  ASSERT_TRUE(
      boot.starts_with("node_systemd_timer_next_trigger_seconds{boot.timer} "));
  // Skips the closing brace and the space to reach the number.
  const double seconds = std::stod(boot.substr(boot.find("} ") + 2));
  // The collector reads the clocks later than this test did, so the result may differ slightly;
  // one second is allowed for that.
  EXPECT_NEAR(seconds, static_cast<double>(lead + inAMinute) / 1e6, 1.0);
  EXPECT_EQ(got.resources[2],
            "node_systemd_timer_next_trigger_seconds{both.timer} 1700000000");
}

}  // namespace
}  // namespace metrics
