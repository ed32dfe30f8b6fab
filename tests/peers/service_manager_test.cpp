// The systemd and logind collectors against a real systemd, dbus-daemon and
// logind booted in a sandbox: every sample checked against what busctl
// reports for the same units and sessions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/dbus/connection.h"
#include "lib/dbus/object_path.h"
#include "lib/dbus/pipeline.h"
#include "lib/prom/scrape_registry.h"
#include "src/exporter/registry.h"
#include "src/metrics/logind.h"
#include "src/metrics/systemd/collector.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/systemd_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::SystemdSandbox;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNoBus = "unix:path=/nonexistent/bus";

// One scrape of `collector`: every sample as "family{v1,v2,...}" -> value,
// and the collectors' log.
struct Scraped {
  std::map<std::string, double> samples;
  std::string log;
};

Scraped Scrape(std::shared_ptr<exporter::Metric> collector) {
  auto registry = std::make_shared<exporter::Registry>();
  registry->Register(std::move(collector));
  prom::ScrapeRegistry scrape;
  scrape.Register(registry);
  ::testing::internal::CaptureStderr();
  const prom::GatherResult g = scrape.Gather();
  Scraped out{{}, ::testing::internal::GetCapturedStderr()};
  EXPECT_FALSE(g.error.has_value());
  for (const auto& f : g.families) {
    for (const auto& s : f.samples) {
      std::string key = f.name + "{";
      for (std::size_t i = 0; i < s.label_values.size(); ++i) {
        key += (i ? "," : "") + std::string(s.label_values[i]);
      }
      EXPECT_TRUE(out.samples.emplace(key + "}", s.value).second) << key;
    }
  }
  return out;
}

// The sample `key`, or NaN (and a failure) when there is none.
double At(const std::map<std::string, double>& samples,
          const std::string& key) {
  const auto it = samples.find(key);
  if (it != samples.end()) return it->second;
  ADD_FAILURE() << "no sample " << key;
  return std::nan("");
}

// busctl's output split into words; "quoted strings" lose their quotes and
// escapes.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\n') {
      ++i;
      continue;
    }
    std::string w;
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        w += text[i];
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\n') {
        w += text[i++];
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What busctl reports about the manager and its units at one moment.
struct Snapshot {
  std::string version;
  std::string virtualization;
  std::string systemState;
  std::map<std::string, std::string> activeState;  // by unit name
  std::map<std::string, int> countByState;
  // The per-unit samples the collector makes, keyed like Scraped.
  std::map<std::string, double> unitSamples;
};

std::string ManagerString(const SystemdSandbox& s, const char* property) {
  const auto w = Words(s.Busctl(
      {"get-property", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
       "org.freedesktop.systemd1.Manager", property}));
  return w.size() == 2 ? w[1] : "?";
}

Snapshot Take(const SystemdSandbox& s) {
  Snapshot snap;
  snap.version = ManagerString(s, "Version");
  snap.virtualization = ManagerString(s, "Virtualization");
  snap.systemState = ManagerString(s, "SystemState");
  const auto w = Words(
      s.Busctl({"call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                "org.freedesktop.systemd1.Manager", "ListUnits"}));
  EXPECT_EQ(w.at(0), "a(ssssssouso)");
  const std::size_t n = std::stoul(w.at(1));
  EXPECT_EQ(w.size(), 2 + n * 10);
  // Reads `properties` of one unit object; each answer line is "<type> <n>".
  const auto read = [&](const std::string& path, const std::string& iface,
                        const std::vector<std::string>& properties) {
    std::vector<std::string> args{"get-property", "org.freedesktop.systemd1",
                                  path, "org.freedesktop.systemd1." + iface};
    args.insert(args.end(), properties.begin(), properties.end());
    const auto values = Words(s.Busctl(args));
    std::vector<double> out;
    for (std::size_t i = 1; i < values.size(); i += 2) {
      out.push_back(std::stod(values[i]));
    }
    EXPECT_EQ(out.size(), properties.size()) << path;
    out.resize(properties.size());
    return out;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = w[2 + i * 10];
    const std::string& state = w[2 + i * 10 + 3];
    const std::string& path = w[2 + i * 10 + 6];
    snap.activeState[name] = state;
    ++snap.countByState[state];
    if (EndsWith(name, ".device") || EndsWith(name, ".mount") ||
        EndsWith(name, ".scope") || EndsWith(name, ".slice") ||
        EndsWith(name, ".automount")) {
      continue;
    }
    auto& u = snap.unitSamples;
    if (EndsWith(name, ".service")) {
      const auto v =
          read(path, "Service", {"NRestarts", "TasksCurrent", "TasksMax"});
      u["node_systemd_service_restart_total{" + name + "}"] = v[0];
      u["node_systemd_unit_tasks_current{" + name + "}"] = v[1];
      u["node_systemd_unit_tasks_max{" + name + "}"] = v[2];
    }
    if (EndsWith(name, ".socket")) {
      const auto v =
          read(path, "Socket", {"NAccepted", "NConnections", "NRefused"});
      u["node_systemd_socket_accepted_connections_total{" + name + "}"] = v[0];
      u["node_systemd_socket_current_connections{" + name + "}"] = v[1];
      u["node_systemd_socket_refused_connections_total{" + name + "}"] = v[2];
    }
    if (EndsWith(name, ".timer")) {
      u["node_systemd_timer_last_trigger_seconds{" + name + "}"] =
          read(path, "Timer", {"LastTriggerUSec"})[0] / 1e6;
    }
    u["node_systemd_unit_start_time_seconds{" + name + "}"] =
        state == "active"
            ? read(path, "Unit", {"ActiveEnterTimestamp"})[0] / 1e6
            : 0;
  }
  return snap;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SystemdSandbox::Available()) return;
    sandbox_ = new SystemdSandbox();
    sandbox_->InstallUnits("basic");
    sandbox_->InstallUnits("resources");
    sandbox_->StartSessions();
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    if (sandbox_ == nullptr) {
      GTEST_SKIP() << "this machine cannot boot a systemd sandbox";
    }
  }

  static SystemdSandbox* sandbox_;
};

SystemdSandbox* ServiceManagerTest::sandbox_ = nullptr;

TEST_F(ServiceManagerTest, SystemdSamplesMatchBusctl) {
  const Snapshot before = Take(*sandbox_);
  const Scraped got =
      Scrape(metrics::NewSystemdCollector(sandbox_->busAddress(), kNoBus));
  const Snapshot after = Take(*sandbox_);
  const auto& s = got.samples;
  EXPECT_THAT(got.log, Not(HasSubstr("ERROR")));

  // The manager.
  EXPECT_THAT(before.version, ::testing::StartsWith("252."));
  EXPECT_EQ(At(s, "node_systemd_version{" + before.version + "}"),
            std::stod(before.version));
  EXPECT_EQ(
      At(s, "node_systemd_virtualization_info{" + before.virtualization + "}"),
      1);
  ASSERT_EQ(before.systemState, after.systemState);
  EXPECT_EQ(At(s, "node_systemd_system_running{}"),
            before.systemState == "running" ? 1 : 0);
  for (const auto& [state, count] : before.countByState) {
    const double n = At(s, "node_systemd_units{" + state + "}");
    EXPECT_TRUE(n == count || (after.countByState.contains(state) &&
                               n == after.countByState.at(state)))
        << state;
  }

  // Units: filtered, with their five states and the values busctl gave just
  // before and just after (a crash-looping service moves on meanwhile).
  std::set<std::string> named;
  for (const auto& [key, value] : s) {
    if (key.starts_with("node_systemd_unit_state{")) {
      named.insert(key.substr(24, key.find(',') - 24));
    }
  }
  std::size_t kept = 0;
  for (const auto& [name, state] : before.activeState) {
    const bool dropped = EndsWith(name, ".device") ||
                         EndsWith(name, ".mount") || EndsWith(name, ".scope") ||
                         EndsWith(name, ".slice") ||
                         EndsWith(name, ".automount");
    EXPECT_EQ(named.count(name), dropped ? 0u : 1u) << name;
    if (dropped || !after.activeState.contains(name) ||
        after.activeState.at(name) != state) {
      continue;
    }
    ++kept;
    const std::string type = name.substr(name.find('.') + 1);
    for (const char* st :
         {"active", "activating", "deactivating", "inactive", "failed"}) {
      EXPECT_EQ(At(s, "node_systemd_unit_state{" + name + "," + st + "," +
                          type + "}"),
                state == st ? 1 : 0)
          << name << " " << st;
    }
  }
  EXPECT_GT(kept, 20u);
  for (const auto& [key, was] : before.unitSamples) {
    if (!after.unitSamples.contains(key)) continue;
    const double now = after.unitSamples.at(key);
    const auto it = s.find(key);
    ASSERT_NE(it, s.end()) << key;
    // systemd's "unknown" (2^64 - 1: a crash-looping service between runs,
    // without a cgroup) bounds nothing, whichever read caught a run.
    constexpr double kUnknown = 18446744073709551615.0;
    if (was == kUnknown || now == kUnknown || it->second == kUnknown) continue;
    EXPECT_GE(it->second, std::min(was, now)) << key;
    EXPECT_LE(it->second, std::max(was, now)) << key;
  }
  std::size_t perUnit = 0;
  for (const auto& [key, value] : s) {
    if (!key.starts_with("node_systemd_unit_state{") &&
        !key.starts_with("node_systemd_units{") &&
        key.find("_systemd_version{") == std::string::npos &&
        key.find("_virtualization_info{") == std::string::npos &&
        key != "node_systemd_system_running{}") {
      ++perUnit;
      EXPECT_TRUE(before.unitSamples.contains(key)) << key;
    }
  }
  EXPECT_EQ(perUnit, before.unitSamples.size());

  // The test units show each case.
  EXPECT_EQ(At(s, "node_systemd_unit_state{qm-failed.service,failed,service}"),
            1);
  EXPECT_EQ(At(s,
               "node_systemd_unit_state{qm-activating.service,activating,"
               "service}"),
            1);
  EXPECT_GE(At(s, "node_systemd_service_restart_total{qm-crashloop.service}"),
            2);
  EXPECT_GE(At(s,
               "node_systemd_socket_accepted_connections_total{qm-echo."
               "socket}"),
            3);
  EXPECT_EQ(At(s, "node_systemd_socket_current_connections{qm-echo.socket}"),
            1);
  EXPECT_GT(At(s, "node_systemd_timer_last_trigger_seconds{qm-timer.timer}"),
            1.7e9);
  EXPECT_EQ(At(s, "node_systemd_unit_tasks_max{qm-tasks-infinity.service}"),
            std::ldexp(1.0, 64));
  EXPECT_EQ(At(s, "node_systemd_unit_tasks_max{qm-tasks-limited.service}"), 42);
  EXPECT_GE(At(s, "node_systemd_unit_tasks_current{qm-tasks-limited.service}"),
            1);
  EXPECT_TRUE(before.activeState.contains("dev-null.device"));
}

// A unit property systemd accounts and the family the collector sends it in.
struct Resource {
  const char* property;
  const char* family;
  double scale;  // to the family's unit
};

constexpr Resource kResources[] = {
    {"CPUUsageNSec", "node_systemd_unit_cpu_seconds_total", 1e-9},
    {"MemoryCurrent", "node_systemd_unit_memory_current_bytes", 1},
    {"IOReadBytes", "node_systemd_unit_io_read_bytes_total", 1},
    {"IOWriteBytes", "node_systemd_unit_io_write_bytes_total", 1},
    {"IOReadOperations", "node_systemd_unit_io_read_operations_total", 1},
    {"IOWriteOperations", "node_systemd_unit_io_write_operations_total", 1},
    {"IPIngressBytes", "node_systemd_unit_ip_ingress_bytes_total", 1},
    {"IPIngressPackets", "node_systemd_unit_ip_ingress_packets_total", 1},
    {"IPEgressBytes", "node_systemd_unit_ip_egress_bytes_total", 1},
    {"IPEgressPackets", "node_systemd_unit_ip_egress_packets_total", 1},
};

// systemd's answer for what it does not track.
constexpr double kNotTracked = 18446744073709551615.0;

// What busctl reads of every resource property of the listed units with a
// control group, unscaled, keyed by sample ("family{unit}"); and of the
// timers' next elapse on both clocks, keyed "unit:Property".
std::map<std::string, double> ReadResources(
    const SystemdSandbox& s, const std::map<std::string, std::string>& units) {
  std::map<std::string, double> out;
  for (const auto& [name, state] : units) {
    const std::string path = dbus::UnitObjectPath(name);
    std::string iface;
    for (const char* type : {"service", "socket", "swap"}) {
      if (EndsWith(name, std::string(".") + type)) iface = type;
    }
    if (EndsWith(name, ".timer")) {
      const auto w = Words(
          s.Busctl({"get-property", "org.freedesktop.systemd1", path,
                    "org.freedesktop.systemd1.Timer", "NextElapseUSecRealtime",
                    "NextElapseUSecMonotonic"}));
      out[name + ":NextElapseUSecRealtime"] = std::stod(w.at(1));
      out[name + ":NextElapseUSecMonotonic"] = std::stod(w.at(3));
    }
    if (iface.empty()) continue;
    iface[0] = static_cast<char>(std::toupper(iface[0]));
    std::vector<std::string> args{"get-property", "org.freedesktop.systemd1",
                                  path, "org.freedesktop.systemd1." + iface};
    for (const Resource& r : kResources) args.push_back(r.property);
    const auto w = Words(s.Busctl(args));
    EXPECT_EQ(w.size(), 2 * std::size(kResources)) << name;
    for (std::size_t i = 0; i < std::size(kResources) && 2 * i + 1 < w.size();
         ++i) {
      out[std::string(kResources[i].family) + "{" + name + "}"] =
          std::stod(w[2 * i + 1]);
    }
  }
  return out;
}

bool UnifiedCgroups() {
  struct statfs fs {};
  return ::statfs("/sys/fs/cgroup", &fs) == 0 &&
         fs.f_type == CGROUP2_SUPER_MAGIC;
}

double Scale(const std::string& key) {
  for (const Resource& r : kResources) {
    if (key.starts_with(std::string(r.family) + "{")) return r.scale;
  }
  return 1;
}

// Each sample lies between what busctl read just before and just after the
// scrape (the same value for what cannot move); what systemd does not
// track has no sample.
TEST_F(ServiceManagerTest, UnitResourcesMatchBusctl) {
  const std::map<std::string, std::string> units = Take(*sandbox_).activeState;
  const auto before = ReadResources(*sandbox_, units);
  auto collector = metrics::NewSystemdCollector(sandbox_->busAddress(), kNoBus);
  exporter::CollectorSettings settings;
  settings.SystemdUnitResources = true;
  collector->Configure(settings);
  const std::uint64_t lead = [] {
    timespec real{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return static_cast<std::uint64_t>(real.tv_sec - mono.tv_sec) * 1000000;
  }();
  const Scraped got = Scrape(collector);
  const auto after = ReadResources(*sandbox_, units);
  const auto& s = got.samples;
  EXPECT_THAT(got.log, Not(HasSubstr("ERROR")));

  std::size_t tracked = 0;
  for (const auto& [key, was] : before) {
    if (key.find(':') != std::string::npos || !after.contains(key)) continue;
    const double now = after.at(key);
    // The crash-looping service runs for a moment every 250 ms, each run
    // counting afresh: the scrape may find it running though busctl found
    // it stopped before and after.
    if (key.ends_with("{qm-crashloop.service}")) continue;
    if (was == kNotTracked && now == kNotTracked) {
      EXPECT_FALSE(s.contains(key)) << key;
      continue;
    }
    // Started or stopped in between.
    if (was == kNotTracked || now == kNotTracked) continue;
    ++tracked;
    const double scale = Scale(key);
    const auto it = s.find(key);
    ASSERT_NE(it, s.end()) << key;
    // The bus daemon relays every read, and the journal stores what they
    // make systemd log: their memory goes up and down with the reads
    // themselves, so a read in between may see less than both.
    if (key.starts_with("node_systemd_unit_memory_") &&
        (key.ends_with("{dbus.service}") ||
         key.ends_with("{systemd-journald.service}"))) {
      EXPECT_GT(it->second, 0) << key;
      continue;
    }
    EXPECT_GE(it->second, std::min(was, now) * scale) << key;
    EXPECT_LE(it->second, std::max(was, now) * scale) << key;
  }
  EXPECT_GT(tracked, 20u);
  for (const auto& [key, value] : s) {
    if (key.starts_with("node_systemd_unit_cpu_") ||
        key.starts_with("node_systemd_unit_memory_") ||
        key.starts_with("node_systemd_unit_io_") ||
        key.starts_with("node_systemd_unit_ip_")) {
      EXPECT_TRUE(before.contains(key)) << key;
    }
  }

  // Each kind of accounting with real use behind it.
  EXPECT_GT(At(s, "node_systemd_unit_cpu_seconds_total{qm-res-burner.service}"),
            0.05);
  EXPECT_GT(
      At(s, "node_systemd_unit_memory_current_bytes{qm-res-burner.service}"),
      0);
  for (const char* family : {"node_systemd_unit_ip_ingress_bytes_total",
                             "node_systemd_unit_ip_ingress_packets_total",
                             "node_systemd_unit_ip_egress_bytes_total",
                             "node_systemd_unit_ip_egress_packets_total"}) {
    const std::string key = std::string(family) + "{qm-res-ip.socket}";
    EXPECT_GT(At(s, key), 0) << key;
    EXPECT_EQ(At(s, key), before.at(key)) << key;  // idle: exact
  }
  for (const Resource& r : kResources) {
    EXPECT_FALSE(s.contains(std::string(r.family) + "{qm-res-off.service}"))
        << r.family;
  }
  // systemd accounts block IO only on the unified hierarchy's io controller.
  const std::string written =
      "node_systemd_unit_io_write_bytes_total{qm-res-writer.service}";
  if (UnifiedCgroups() && before.at(written) != kNotTracked) {
    EXPECT_GT(At(s, written), 0);
    EXPECT_EQ(At(s, written), before.at(written));
  } else {
    EXPECT_EQ(before.at(written), kNotTracked);
    for (const auto& [key, value] : s) {
      EXPECT_FALSE(key.starts_with("node_systemd_unit_io_")) << key;
    }
  }

  // Timers: the wall clock's next elapse as it is, the monotonic one's
  // turned into wall-clock time; none for a timer with neither.
  EXPECT_EQ(At(s,
               "node_systemd_timer_next_trigger_seconds{qm-res-calendar."
               "timer}"),
            before.at("qm-res-calendar.timer:NextElapseUSecRealtime") / 1e6);
  const double monotonic = before.at("qm-timer.timer:NextElapseUSecMonotonic");
  ASSERT_GT(monotonic, 0);
  EXPECT_NEAR(At(s, "node_systemd_timer_next_trigger_seconds{qm-timer.timer}"),
              (static_cast<double>(lead) + monotonic) / 1e6, 2.0);
}

TEST_F(ServiceManagerTest, LogindCountsMatchBusctl) {
  const Scraped got =
      Scrape(metrics::NewLogindCollector(sandbox_->busAddress()));
  const auto seatWords = Words(sandbox_->Busctl(
      {"call", "org.freedesktop.login1", "/org/freedesktop/login1",
       "org.freedesktop.login1.Manager", "ListSeats"}));
  std::vector<std::string> seats;
  for (std::size_t i = 2; i + 1 < seatWords.size(); i += 2) {
    seats.push_back(seatWords[i]);
  }
  EXPECT_EQ(seats, std::vector<std::string>{"seat0"});
  seats.emplace_back();

  const auto w = Words(sandbox_->Busctl(
      {"call", "org.freedesktop.login1", "/org/freedesktop/login1",
       "org.freedesktop.login1.Manager", "ListSessions"}));
  const std::size_t n = std::stoul(w.at(1));
  ASSERT_EQ(n, 4u);
  std::map<std::string, double> want;  // "seat,remote,type,class"
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = Words(sandbox_->Busctl(
        {"get-property", "org.freedesktop.login1", w[2 + i * 5 + 4],
         "org.freedesktop.login1.Session", "Remote", "Type", "Class"}));
    ASSERT_EQ(p.size(), 6u);
    ++want[w[2 + i * 5 + 3] + "," + p[1] + "," + p[3] + "," + p[5]];
  }
  EXPECT_EQ(want, (std::map<std::string, double>{
                      {",false,tty,user", 1},
                      {",true,tty,user", 1},
                      {",false,unspecified,background", 1},
                      {"seat0,false,tty,user", 1},
                  }));

  std::size_t samples = 0;
  for (const auto& [key, value] : got.samples) {
    if (!key.starts_with("node_logind_sessions{")) continue;
    ++samples;
    const std::string labels = key.substr(21, key.size() - 22);
    EXPECT_EQ(value, want.contains(labels) ? want[labels] : 0) << labels;
  }
  EXPECT_EQ(samples, 70 * seats.size());
  EXPECT_EQ(got.samples.size(), samples);  // no error metric
}

TEST_F(ServiceManagerTest, RootFallsBackToSystemdsPrivateSocket) {
  // The private socket only accepts peers in the sandbox's namespaces, where
  // the system bus address given here leads nowhere.
  const std::string collectOnce = sandbox_->CopyIn(QUILLMARK_COLLECT_ONCE);
  const auto r = sandbox_->Run(collectOnce + " systemd " + kNoBus);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("node_systemd_version{version=\"252."));
  EXPECT_THAT(r.out,
              HasSubstr("node_systemd_unit_state{name=\"qm-failed."
                        "service\",state=\"failed\",type=\"service\"} 1"));
  EXPECT_THAT(r.out, Not(HasSubstr("collect_errors")));
  // logind has no such fallback.
  const auto l = sandbox_->Run(collectOnce + " logind " + kNoBus);
  EXPECT_THAT(l.out, HasSubstr("node_logind_collect_errors_total 1"));
}

// The built service pointed at the sandbox's bus: every family of both
// collectors on /metrics, and an exposition promtool accepts.
TEST_F(ServiceManagerTest, RunningServiceReportsEveryFamily) {
  constexpr unsigned short kPort = 19125;
  const test_support::TempDir dir("quillmark-sandbox-service");
  const std::string config = dir / "config.yaml";
  std::ofstream(config) << "port: " << kPort
                        << "\naddress: 127.0.0.1\nlog:\n  log_path: "
                        << (dir / "log") << "\n";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", sandbox_->busAddress().c_str(), 1);
  test_support::Process service(QUILLMARK_BINARY, {"-c", config});
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::optional<test_support::Reply> metrics;
  for (int i = 0; i < 100 && !metrics; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    metrics = test_support::Get(kPort, "/metrics");
  }
  ASSERT_TRUE(metrics);
  const std::string body = metrics->body();
  for (const char* family :
       {"node_systemd_unit_state", "node_systemd_unit_start_time_seconds",
        "node_systemd_unit_tasks_current", "node_systemd_unit_tasks_max",
        "node_systemd_system_running", "node_systemd_units",
        "node_systemd_service_restart_total",
        "node_systemd_timer_last_trigger_seconds",
        "node_systemd_socket_accepted_connections_total",
        "node_systemd_socket_current_connections",
        "node_systemd_socket_refused_connections_total", "node_systemd_version",
        "node_systemd_virtualization_info", "node_logind_sessions"}) {
    const std::string line = std::string("\n") + family;
    EXPECT_TRUE(body.find(line + "{") != std::string::npos ||
                body.find(line + " ") != std::string::npos)
        << family;
  }
  EXPECT_EQ(body.find("node_systemd_collect_errors_total"), std::string::npos);
  EXPECT_EQ(body.find("node_logind_collect_errors_total"), std::string::npos);
  EXPECT_NE(body.find("node_logind_sessions{class=\"user\",remote=\"true\","
                      "seat=\"\",type=\"tty\"} 1\n"),
            std::string::npos);

  std::ofstream(dir / "metrics") << body;
  const auto lint = test_support::RunCommand(
      {"sh", "-c", "promtool check metrics < " + (dir / "metrics")});
  EXPECT_TRUE(lint.status == 0 || lint.status == 3) << lint.out;
  EXPECT_THAT(lint.out, Not(HasSubstr("error while linting")));
}

// The sandbox's system bus daemon, as a pid outside it: a child of its
// systemd.
pid_t BusDaemonPid(const SystemdSandbox& sandbox) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (line.substr(open + 1, close - open - 1) != "dbus-daemon" ||
        parent != sandbox.pid()) {
      continue;
    }
    // The system bus, not a session bus that a login may have started.
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find("--system") != std::string::npos) {
      return std::stoi(line.substr(0, open));
    }
  }
  return -1;
}

// A dbus-daemon stopped with SIGSTOP for the life of this object.
class StoppedBus {
 public:
  explicit StoppedBus(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~StoppedBus() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// dbus-daemon stalls while a scrape reads unit properties: what arrived is
// sent, and the reads the time limit cut short fail the scrape instead of
// leaving it short without a word.
TEST_F(ServiceManagerTest, SystemdReadsCutByTheTimeLimitFailTheScrape) {
  const pid_t bus = BusDaemonPid(*sandbox_);
  ASSERT_GT(bus, 0);
  auto collector = metrics::NewSystemdCollector(sandbox_->busAddress(), kNoBus,
                                                std::chrono::seconds(2));
  // A sink of a few samples holds the collector back while the bus is being
  // stopped, so it cannot read everything first.
  prom::MetricSink sink(8);
  std::size_t samples = 0;
  std::optional<StoppedBus> stopped;
  std::thread consumer([&] {
    // Task counts need a read of their own: the first one means the reads
    // are under way.
    while (sink.Receive([&](prom::ConstSample&& s) {
      ++samples;
      if (!stopped && s.desc->name() == "node_systemd_unit_tasks_current") {
        stopped.emplace(bus);
      }
    })) {
    }
  });
  const errors::Status status = collector->Update(sink);
  sink.Close();
  consumer.join();
  ASSERT_TRUE(stopped.has_value());
  stopped.reset();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(),
              ::testing::MatchesRegex(
                  "time limit of 2s reached: [0-9]+ of [0-9]+ calls "
                  "unanswered"));
  EXPECT_TRUE(status.error().Is(ETIMEDOUT));
  EXPECT_GT(samples, 10u);  // what arrived before the stall
}

// A read that names the type it expects takes a shortcut when the reply
// has it; a reply of another type is still read as the type it has, so a
// collector reports the mismatch with both types.
TEST_F(ServiceManagerTest, AReadExpectingAnotherTypeGetsTheTypeSent) {
  auto conn = dbus::Connection::Open(sandbox_->busAddress(), true);
  ASSERT_TRUE(conn) << conn.error().message();
  dbus::Pipeline pipeline(*conn, dbus::kSystemdService);
  const char expected[] = {'u', 't', 's', 0};  // NNames is a "u"
  std::size_t asked = 0;
  std::vector<errors::Result<dbus::Value>> got;
  pipeline.AddStream(
      {[&](dbus::PropertyRead& read) {
         if (asked == std::size(expected)) return false;
         read = {dbus::kSystemdManagerPath, "org.freedesktop.systemd1.Manager",
                 "NNames"};
         read.type = expected[asked++];
         return true;
       },
       [&](const errors::Result<dbus::Value>& r) { got.push_back(r); }});
  pipeline.Run();
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    ASSERT_TRUE(got[i]) << got[i].error().message();
    EXPECT_TRUE(dbus::As<std::uint32_t>(got[i]));
    const auto wrong = dbus::As<std::uint64_t>(got[i]);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "unexpected D-Bus type \"u\", want \"t\"");
  }
}

// With a scrape deadline before the time limit, a stalled bus cuts the
// systemd and logind scrapes at the deadline, and their errors say so.
TEST_F(ServiceManagerTest, AScrapeDeadlineCutsAStalledBus) {
  const pid_t bus = BusDaemonPid(*sandbox_);
  ASSERT_GT(bus, 0);
  const std::shared_ptr<metrics::collectorBase> collectors[] = {
      metrics::NewSystemdCollector(sandbox_->busAddress(), kNoBus),
      metrics::NewLogindCollector(sandbox_->busAddress())};
  for (const auto& collector : collectors) {
    SCOPED_TRACE(collector->Name());
    prom::MetricSink sink;
    std::thread consumer([&] {
      while (sink.Receive([](prom::ConstSample&&) {})) {
      }
    });
    const auto start = std::chrono::steady_clock::now();
    sink.set_deadline(start + std::chrono::milliseconds(500));
    errors::Status status;
    {
      StoppedBus stopped(bus);
      status = collector->Update(sink);
    }
    sink.Close();
    consumer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(2));
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(),
                ::testing::HasSubstr("scrape deadline reached"));
  }
}

// The same for logind, whose sessions are read one after another: the bus
// stalls after the first session.
TEST_F(ServiceManagerTest, LogindReadsCutByTheTimeLimitFailTheScrape) {
  const pid_t bus = BusDaemonPid(*sandbox_);
  ASSERT_GT(bus, 0);
  struct StallingLogind : metrics::logindDbus {
    StallingLogind(metrics::logindDbus d, pid_t b)
        : logindDbus(std::move(d)), bus(b) {}
    std::optional<metrics::logindSession> getSession(
        const metrics::logindSessionEntry& entry) override {
      if (++reads == 2) stopped.emplace(bus);
      return logindDbus::getSession(entry);
    }
    pid_t bus;
    int reads = 0;
    std::optional<StoppedBus> stopped;
  };
  auto collector = metrics::NewLogindCollector(sandbox_->busAddress(),
                                               std::chrono::seconds(2));
  auto conn = collector->newDbus();
  ASSERT_TRUE(conn) << conn.error().message();
  StallingLogind logind(std::move(*conn), bus);
  prom::MetricSink sink;
  std::size_t samples = 0;
  std::thread consumer([&] {
    while (sink.Receive([&](prom::ConstSample&&) { ++samples; })) {
    }
  });
  const auto counted = collector->collectMetrics(sink, logind);
  sink.Close();
  consumer.join();
  logind.stopped.reset();
  EXPECT_TRUE(counted);
  EXPECT_GT(samples, 0u);
  const auto complete = logind.complete();
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().message(),
            "time limit of 2s reached: 3 of 8 calls unanswered");
}

// systemd killed while a scrape reads its units: the scrape ends (with the
// error metric or with part of the samples), and the next one fails at once
// with a clear error.
TEST(ServiceManagerKillTest, SystemdKilledDuringAScrape) {
  if (!SystemdSandbox::Available()) GTEST_SKIP();
  SystemdSandbox sandbox;
  auto collector = metrics::NewSystemdCollector(sandbox.busAddress(), kNoBus);
  for (const int delayMs : {0, 5, 20}) {
    SCOPED_TRACE(delayMs);
    prom::MetricSink sink;
    std::size_t samples = 0;
    std::thread consumer([&] {
      while (sink.Receive([&](prom::ConstSample&&) { ++samples; })) {
      }
    });
    errors::Status status;
    std::thread scrape([&] { status = collector->Update(sink); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (delayMs == 20) sandbox.Kill();
    const auto start = std::chrono::steady_clock::now();
    scrape.join();
    sink.Close();
    consumer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              dbus::kDefaultTimeLimit);
    if (delayMs < 20) {
      EXPECT_TRUE(status) << status.error().message();
      EXPECT_GT(samples, 100u);
    }
  }
  prom::MetricSink sink;
  const auto next = collector->Update(sink);
  ASSERT_FALSE(next);
  // Depending on how far the sandbox's teardown got: no bus, or a bus that
  // drops the connection.
  EXPECT_THAT(
      next.error().message(),
      ::testing::AnyOf(::testing::StartsWith("couldn't get dbus connection: "),
                       ::testing::StartsWith("couldn't get units: ")));
  sandbox.Stop();
}

}  // namespace
