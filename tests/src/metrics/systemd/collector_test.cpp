/*
 * Tests the systemd collector without a bus: version parsing, the error when no connection can be
 * made, unit filtering, and the sub-collections that turn property reads into samples. A
 * sub-collection returns a dbus::Stream that yields reads and takes their results. Drive plays the
 * bus for it, with Answers as the table of property values, and SampleLines turns what reached the
 * sink into text. Each SubCollectionsTest runs under two schedules, results in step with the reads
 * or all reads first, and must give the same samples in the same order under both.
 */
#include "src/metrics/systemd/collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "lib/dbus/object_path.h"
#include "tests/support/sample_key.h"

namespace metrics {
namespace {

// The label drops a leading "systemd " and then ends at the first space. The number is the first
// run of at least three digits with any fraction after it: in "12.345" the 12 is too short, so 345
// is taken, while "252.22-1~deb12u1" gives 252.22.
TEST(SystemdVersionTest, LabelIsTheFirstWordAndValueTheLeftmostNumber) {
  const double kNaN = std::nan("");
  const struct {
    std::string value;
    std::string label;
    double number;
  } cases[] = {
      {"252.22-1~deb12u1", "252.22-1~deb12u1", 252.22},
      {"systemd 219 (219-78)", "219", 219},
      {"211", "211", 211},
      {"v245.4-4ubuntu3", "v245.4-4ubuntu3", 245.4},
      {"no digits here", "no", kNaN},
      {"12.34", "12.34", kNaN},  // no run of three digits
      {"12.345", "12.345", 345},
      {"", "", kNaN},
      {std::string(400, '9'), std::string(400, '9'), kNaN},  // out of range
  };
  // The address leads nowhere, which is enough because parsing a version needs no connection.
  auto c = NewSystemdCollector("unix:path=/nowhere");
  for (const auto& tc : cases) {
    const auto [label, number] = c->parseSystemdVersion(tc.value);
    EXPECT_EQ(label, tc.label) << tc.value;
    // NaN is unequal to everything, itself included, so it needs its own check.
    if (std::isnan(tc.number)) {
      EXPECT_TRUE(std::isnan(number)) << tc.value;
    } else {
      EXPECT_DOUBLE_EQ(number, tc.number) << tc.value;
    }
  }
}

// The second address is the fallback. Which of the two the message names depends on the user
// running the test, so the expected text is chosen at run time.
TEST(SystemdCollectorTest, NoBusFailsTheScrapeWithTheFallbacksError) {
  auto c = NewSystemdCollector("unix:path=/nonexistent/bus",
                               "unix:path=/nonexistent/private");
  prom::MetricSink sink;
  const auto status = c->Update(sink);
  ASSERT_FALSE(status);
  // As root the private socket is tried last, and its error is the one kept.
  EXPECT_EQ(
      status.error().message(),
      std::string("couldn't get dbus connection: unix:path=/nonexistent/") +
          (::geteuid() == 0 ? "private" : "bus") +
          ": no such file or directory");
}

// Sets the two fields these tests rely on and leaves the others at their defaults.
unit Unit(std::string name, std::string activeState) {
  unit u;
  u.name = std::move(name);
  u.activeState = std::move(activeState);
  return u;
}

TEST(SystemdUnitsTest, TypeIsTheNameAfterItsFirstDot) {
  EXPECT_EQ(Unit("sshd.service", "").unitType(), "service");
  // The first dot decides, not the last, so the type can itself contain a dot.
  EXPECT_EQ(Unit("a.b.service", "").unitType(), "b.service");
  EXPECT_EQ(Unit("nodot", "").unitType(), "");
}

TEST(SystemdUnitsTest, FilterDropsDevicesMountsScopesSlicesAndAutomounts) {
  auto c = NewSystemdCollector("unix:path=/nowhere");
  std::vector<unit> units;
  // The last two names are the near misses: "mount" has no dot before it and "a.device.service"
  // has .device only in the middle, so both must stay. What is kept stays in the order given.
  for (const char* name :
       {"dev-sda.device", "sshd.service", "-.mount", "user.slice",
        "session-1.scope", "proc-sys.automount", "x.socket", "mount",
        "a.device.service"}) {
    units.push_back(Unit(name, "active"));
  }
  std::vector<std::string> kept;
  for (const unit& u : c->filterUnits(units)) kept.push_back(u.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"sshd.service", "x.socket", "mount",
                                            "a.device.service"}));
}

// Verdicts are remembered between scrapes; a later scrape, with units gone
// and new ones come, must still keep exactly the units that pass.
TEST(SystemdUnitsTest, FilterJudgesLaterScrapesAlike) {
  // One collector serves all three calls, since the remembered verdicts live in it.
  auto c = NewSystemdCollector("unix:path=/nowhere");
  const auto filter = [&](std::vector<const char*> names) {
    std::vector<unit> units;
    for (const char* name : names) units.push_back(Unit(name, "active"));
    std::vector<std::string> kept;
    for (const unit& u : c->filterUnits(units)) kept.push_back(u.name);
    return kept;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(filter({"a.service", "b.mount", "c.socket"}),
            (Names{"a.service", "c.socket"}));
  // The known units come in another order, so a verdict tied to a position instead of a name would
  // show here. d.slice and e.timer are new, one to be dropped and one to be kept.
  EXPECT_EQ(filter({"c.socket", "b.mount", "a.service", "d.slice", "e.timer"}),
            (Names{"c.socket", "a.service", "e.timer"}));
  EXPECT_EQ(filter({"b.mount", "e.timer"}), (Names{"e.timer"}));
}

using test_support::SampleLines;

// Answers property reads from a table keyed "unit name:Property" (or
// ":Property" for the manager); a missing key is an error reply.
class Answers {
 public:
  Answers(std::vector<unit> units, std::map<std::string, dbus::Value> values)
      : units_(std::move(units)), values_(std::move(values)) {}

  // A path that matches no unit leaves the key at ":" and is looked up as a manager property. The
  // path must not be null; Drive handles that case before calling.
  errors::Result<dbus::Value> operator()(const dbus::PropertyRead& r) const {
    std::string key = ":";
    for (const unit& u : units_) {
      if (dbus::UnitObjectPath(u.name) == r.path) key = u.name + ":";
    }
    key += r.property;
    const auto it = values_.find(key);
    if (it == values_.end()) {
      return std::unexpected(errors::Error("Unknown property " + key));
    }
    return it->second;
  }

  const std::vector<unit>& units() const { return units_; }

 private:
  std::vector<unit> units_;
  std::map<std::string, dbus::Value> values_;
};

// Runs a stream the way the pipeline may: either each result right after
// its read, or every read first (an unbounded window) and the results
// after.
void Drive(dbus::Stream stream, const Answers& answers, bool readAhead) {
  std::vector<errors::Result<dbus::Value>> results;
  dbus::PropertyRead read;
  while (stream.next(read)) {
    // A null path means there is nothing to ask, yet the stream still expects a result in that
    // place, so it gets an empty value.
    auto result = read.path == nullptr
                      ? errors::Result<dbus::Value>(dbus::Value{})
                      : answers(read);
    if (readAhead) {
      results.push_back(std::move(result));
    } else {
      stream.deliver(result);
    }
  }
  for (const auto& r : results) stream.deliver(r);
}

class SubCollectionsTest : public ::testing::TestWithParam<bool> {
 protected:
  // `make` gets the collector, the sink and the units and returns the stream to drive. The units
  // are passed by reference from answers_, which therefore must not be replaced while a stream
  // runs.
  template <typename Make>
  std::vector<std::string> Run(Make make) {
    prom::MetricSink sink;
    Drive(make(*collector_, sink, answers_.units()), answers_, GetParam());
    return SampleLines(sink);
  }

  std::shared_ptr<systemdCollector> collector_ =
      NewSystemdCollector("unix:path=/nowhere");
  // The gaps are deliberate: sshd.service has no NRestarts, x.socket no ActiveEnterTimestamp,
  // bad.socket no NAccepted and a.b.service no TasksCurrent. Each missing entry is a failed read
  // in one of the tests below.
  Answers answers_{
      {Unit("a.b.service", "active"), Unit("sshd.service", "reloading"),
       Unit("x.socket", "active"), Unit("bad.socket", "failed"),
       Unit("half.socket", "inactive"), Unit("t.timer", "inactive"),
       Unit("t2.timer", "activating")},
      {
          {"a.b.service:NRestarts", std::uint32_t{3}},
          {"a.b.service:ActiveEnterTimestamp", std::uint64_t{1700000000123456}},
          {"a.b.service:TasksMax", std::uint64_t{UINT64_MAX}},
          {"sshd.service:TasksCurrent", std::uint64_t{4}},
          {"sshd.service:TasksMax", std::uint64_t{100}},
          {"x.socket:NAccepted", std::uint32_t{5}},
          {"x.socket:NConnections", std::uint32_t{1}},
          {"x.socket:NRefused", std::uint32_t{0}},
          {"bad.socket:NConnections", std::uint32_t{9}},
          {"bad.socket:NRefused", std::uint32_t{9}},
          {"half.socket:NAccepted", std::uint32_t{2}},
          {"half.socket:NConnections", std::uint64_t{1}},  // wrong type
          {"half.socket:NRefused", std::uint32_t{9}},
          {"t.timer:LastTriggerUSec", std::uint64_t{0}},
          {"t2.timer:LastTriggerUSec", std::uint64_t{1500000}},
          {":SystemState", std::string("degraded")},
      }};
};

TEST_P(SubCollectionsTest, StatesForEveryUnitAndRestartsForServices) {
  const auto got = Run([](auto& c, auto& sink, const auto& units) {
    return c.collectUnitStatusMetrics(sink, units);
  });
  // Five states for each of 7 units and one restart count, 36 in all.
  ASSERT_EQ(got.size(), 7u * 5 + 1);
  // The restart count stands between the states of its own unit and the next. With all reads
  // first, states sent while the reads are being produced would all come before it. a.b.service
  // gets a count although its type label is "b.service", so services are told by the end of the
  // name.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 13),
            (std::vector<std::string>{
                "node_systemd_unit_state{a.b.service,active,b.service} 1",
                "node_systemd_unit_state{a.b.service,activating,b.service} 0",
                "node_systemd_unit_state{a.b.service,deactivating,b.service} 0",
                "node_systemd_unit_state{a.b.service,inactive,b.service} 0",
                "node_systemd_unit_state{a.b.service,failed,b.service} 0",
                "node_systemd_service_restart_total{a.b.service} 3",
                // reloading is none of the five states; NRestarts fails
                "node_systemd_unit_state{sshd.service,active,service} 0",
                "node_systemd_unit_state{sshd.service,activating,service} 0",
                "node_systemd_unit_state{sshd.service,deactivating,service} 0",
                "node_systemd_unit_state{sshd.service,inactive,service} 0",
                "node_systemd_unit_state{sshd.service,failed,service} 0",
                "node_systemd_unit_state{x.socket,active,socket} 1",
                "node_systemd_unit_state{x.socket,activating,socket} 0",
            }));
  EXPECT_EQ(got.back(), "node_systemd_unit_state{t2.timer,failed,timer} 0");
}

TEST_P(SubCollectionsTest, SocketSamplesStopAtTheFirstFailedRead) {
  // bad.socket fails on its first read and sends nothing, though its other two values exist.
  // half.socket sends the first, then meets the wrong type, and its NRefused of 9 is left out.
  // When all reads come first, that 9 has already been fetched and has to be discarded on
  // delivery.
  EXPECT_EQ(Run([](auto& c, auto& sink, const auto& units) {
              return c.collectSockets(sink, units);
            }),
            (std::vector<std::string>{
                "node_systemd_socket_accepted_connections_total{x.socket} 5",
                "node_systemd_socket_current_connections{x.socket} 1",
                "node_systemd_socket_refused_connections_total{x.socket} 0",
                "node_systemd_socket_accepted_connections_total{half.socket} 2",
            }));
}

TEST_P(SubCollectionsTest, StartTimesAreZeroUnlessActive) {
  // The units that are not active have no timestamp in the table and still report 0, so their zero
  // must not depend on a successful read. For the active one, 1700000000123456 microseconds become
  // 1700000000.123456 seconds.
  EXPECT_EQ(Run([](auto& c, auto& sink, const auto& units) {
              return c.collectUnitStartTimeMetrics(sink, units);
            }),
            (std::vector<std::string>{
                "node_systemd_unit_start_time_seconds{a.b.service} "
                "1700000000.123456",
                "node_systemd_unit_start_time_seconds{sshd.service} 0",
                // x.socket is active but its timestamp read fails
                "node_systemd_unit_start_time_seconds{bad.socket} 0",
                "node_systemd_unit_start_time_seconds{half.socket} 0",
                "node_systemd_unit_start_time_seconds{t.timer} 0",
                "node_systemd_unit_start_time_seconds{t2.timer} 0",
            }));
}

TEST_P(SubCollectionsTest, TasksMaxIsReadAfterAFailedTasksCurrent) {
  // Unlike the sockets, one failed read does not stop the unit's next one. The largest 64-bit
  // value is passed on as a number here. Units with neither property in the table give no line.
  EXPECT_EQ(Run([](auto& c, auto& sink, const auto& units) {
              return c.collectUnitTasksMetrics(sink, units);
            }),
            (std::vector<std::string>{
                "node_systemd_unit_tasks_max{a.b.service} "
                "1.8446744073709552e+19",
                "node_systemd_unit_tasks_current{sshd.service} 4",
                "node_systemd_unit_tasks_max{sshd.service} 100",
            }));
}

TEST_P(SubCollectionsTest, TimersInSeconds) {
  // 1500000 microseconds become 1.5. A stored 0 is sent as 0, not left out.
  EXPECT_EQ(Run([](auto& c, auto& sink, const auto& units) {
              return c.collectTimers(sink, units);
            }),
            (std::vector<std::string>{
                "node_systemd_timer_last_trigger_seconds{t.timer} 0",
                "node_systemd_timer_last_trigger_seconds{t2.timer} 1.5",
            }));
}

TEST_P(SubCollectionsTest, SystemRunningOnlyForRunning) {
  // Reads answers_ anew on each call, so replacing the table between calls changes the outcome.
  const auto state = [this] {
    return Run([](auto& c, auto& sink, const auto&) {
      return c.collectSystemState(sink);
    });
  };
  EXPECT_EQ(state(),
            std::vector<std::string>{"node_systemd_system_running{} 0"});
  // The constructor takes the units by value, so they are copied before the assignment replaces
  // the object they come from.
  answers_ =
      Answers(answers_.units(), {{":SystemState", std::string("running")}});
  EXPECT_EQ(state(),
            std::vector<std::string>{"node_systemd_system_running{} 1"});
  // With no value the read fails, and the result is no sample at all rather than a 0.
  answers_ = Answers(answers_.units(), {});
  EXPECT_EQ(state(), std::vector<std::string>{});
}

// false delivers each result right after its read, true makes all reads first.
INSTANTIATE_TEST_SUITE_P(ResultsInStepOrAllReadsFirst, SubCollectionsTest,
                         ::testing::Bool());

}  // namespace
}  // namespace metrics
