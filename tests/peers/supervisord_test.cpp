// The supervisord collector against a real supervisord: scripts/
// supervisord-fixture starts one with a program in each process state, and
// every sample is checked against what `supervisorctl status` says. The
// collector's default URL (port 9001) is ours because the test runs in a
// network namespace of its own.

#include "src/metrics/supervisord.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/prom/sink.h"
#include "tests/support/private_namespaces.h"
#include "tests/support/sample_key.h"
#include "tests/support/systemd_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::RunCommand;

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// supervisord with the fixture's programs, killed with all of them when the
// object goes away.
class SupervisordFixture {
 public:
  explicit SupervisordFixture(bool auth = false) {
    std::vector<std::string> args{kScript, "start", dir_};
    if (auth) args.emplace_back("auth");
    const auto started = RunCommand(args);
    const std::string out = Trimmed(started.out);
    if (started.status != 0 || out.empty() ||
        out.find_first_not_of("0123456789") != std::string::npos) {
      RunCommand({kScript, "stop", dir_});
      throw std::runtime_error("supervisord-fixture start failed (status " +
                               std::to_string(started.status) +
                               "); its report is on stderr");
    }
    pid_ = static_cast<pid_t>(std::stol(out));
  }
  ~SupervisordFixture() { RunCommand({kScript, "stop", dir_}); }
  SupervisordFixture(const SupervisordFixture&) = delete;
  SupervisordFixture& operator=(const SupervisordFixture&) = delete;

  pid_t pid() const { return pid_; }
  // supervisorctl with the fixture's configuration.
  std::string Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"supervisorctl", "-c",
                                  dir_ + "/supervisord.conf"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv).out;
  }

 private:
  static constexpr const char* kScript =
      QUILLMARK_SOURCE_DIR "/scripts/supervisord-fixture";
  const test_support::TempDir root_{"quillmark-supervisord-peer"};
  const std::string dir_ = root_ / "supervisord";
  pid_t pid_ = -1;
};

struct Sample {
  std::string key;  // family{group="...",name="..."}
  double value = 0;
  prom::ValueType type = prom::ValueType::kGauge;
};

// One collection with the default URL, in the order the collector sent the
// samples, with the collectors' log.
struct Collected {
  std::vector<Sample> samples;
  std::map<std::string, double> byKey;
  std::string log;
  std::chrono::steady_clock::duration took{};
};

Collected Collect() {
  ::testing::internal::CaptureStderr();
  auto collector = metrics::NewSupervisordCollector();
  prom::MetricSink sink;
  const auto start = std::chrono::steady_clock::now();
  collector->Collect(sink);
  Collected out;
  out.took = std::chrono::steady_clock::now() - start;
  sink.Close();
  out.log = ::testing::internal::GetCapturedStderr();
  std::vector<prom::ConstSample> batch;
  while (sink.Receive(batch)) {
  }
  for (const auto& s : batch) {
    const std::string key = test_support::SampleKey(s);
    out.samples.push_back({key, s.value, s.type});
    EXPECT_TRUE(out.byKey.emplace(key, s.value).second) << "twice: " << key;
  }
  return out;
}

// One line of `supervisorctl status`.
struct CtlStatus {
  std::string name;
  std::string group;
  std::string state;
  long uptime = -1;  // seconds, when the description gives one
};

std::vector<CtlStatus> Statuses(const SupervisordFixture& f) {
  // "team:member   RUNNING   pid 123, uptime 0:00:03"; a program outside
  // any group is its own group and shows without a prefix.
  static const std::regex kLine(R"(^(\S+)\s+([A-Z]+)\b\s*(.*)$)");
  static const std::regex kUptime(
      R"(pid \d+, uptime (?:(\d+) days?, )?(\d+):(\d\d):(\d\d))");
  std::vector<CtlStatus> out;
  std::istringstream in(f.Ctl({"status"}));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "supervisorctl said: " << line;
      continue;
    }
    CtlStatus s;
    const std::string full = m[1];
    const auto colon = full.find(':');
    s.group = colon == std::string::npos ? full : full.substr(0, colon);
    s.name = colon == std::string::npos ? full : full.substr(colon + 1);
    s.state = m[2];
    const std::string description = m[3];
    std::smatch u;
    if (std::regex_search(description, u, kUptime)) {
      s.uptime = (u[1].matched ? std::stol(u[1]) * 86400 : 0) +
                 std::stol(u[2]) * 3600 + std::stol(u[3]) * 60 +
                 std::stol(u[4]);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// When `pid` started, in Unix seconds, from /proc.
double ProcessStart(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The fields after "pid (comm) ", where comm may hold anything: starttime
  // is the 22nd field of the line.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  std::ifstream boot("/proc/stat");
  double btime = 0;
  for (std::string word; boot >> word;) {
    if (word == "btime") {
      boot >> btime;
      break;
    }
  }
  return btime + std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string Labels(const CtlStatus& s) {
  return "{group=\"" + s.group + "\",name=\"" + s.name + "\"}";
}

class SupervisordPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::PrivateNetwork()) {
      GTEST_SKIP() << "port 9001 is only ours in a network namespace of our "
                      "own";
    }
  }
};

TEST_F(SupervisordPeerTest, SamplesMatchSupervisorctlStatus) {
  const SupervisordFixture fixture;
  const auto before = Statuses(fixture);
  const std::time_t collected_at = std::time(nullptr);
  const Collected got = Collect();
  const auto after = Statuses(fixture);
  EXPECT_EQ(got.log.find("ERROR"), std::string::npos) << got.log;

  // The fixture's programs, each in the state it was made for; supervisorctl
  // does not show exit statuses, so they come from the fixture's commands.
  const std::map<std::string, std::pair<std::string, int>> kFixture = {
      {"backoff", {"BACKOFF", 0}},   {"exited", {"EXITED", 3}},
      {"fatal", {"FATAL", 0}},       {"running", {"RUNNING", 0}},
      {"starting", {"STARTING", 0}}, {"stopped", {"STOPPED", 0}},
      {"stopping", {"STOPPING", 0}}, {"member", {"RUNNING", 0}},
  };
  ASSERT_EQ(before.size(), kFixture.size());
  ASSERT_EQ(after.size(), before.size());
  const std::map<std::string, int> kStates = {
      {"STOPPED", 0},   {"STARTING", 10}, {"RUNNING", 20}, {"BACKOFF", 30},
      {"STOPPING", 40}, {"EXITED", 100},  {"FATAL", 200},  {"UNKNOWN", 1000}};

  // Per process, in supervisorctl's order: state, exit status, up, and the
  // start time while up.
  std::size_t at = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const CtlStatus& s = before[i];
    SCOPED_TRACE(s.group + ":" + s.name);
    ASSERT_EQ(s.state, after[i].state);
    ASSERT_TRUE(kFixture.contains(s.name));
    EXPECT_EQ(s.state, kFixture.at(s.name).first);
    EXPECT_EQ(s.group, s.name == "member" ? "team" : s.name);
    const int state = kStates.at(s.state);
    const bool up = state == 10 || state == 20 || state == 40;
    const std::string l = Labels(s);
    std::vector<std::pair<std::string, double>> want = {
        {"node_supervisord_state" + l, state},
        {"node_supervisord_exit_status" + l, kFixture.at(s.name).second},
        {"node_supervisord_up" + l, up ? 1 : 0}};
    for (const auto& [key, value] : want) {
      ASSERT_LT(at, got.samples.size());
      EXPECT_EQ(got.samples[at].key, key);
      EXPECT_EQ(got.samples[at].value, value) << key;
      EXPECT_EQ(got.samples[at].type, prom::ValueType::kGauge) << key;
      ++at;
    }
    if (!up) continue;
    ASSERT_LT(at, got.samples.size());
    const Sample& start = got.samples[at++];
    EXPECT_EQ(start.key, "node_supervisord_start_time_seconds" + l);
    EXPECT_EQ(start.type, prom::ValueType::kCounter);
    // supervisord notes the start just before it forks the program.
    const long pid =
        std::stol("0" + Trimmed(fixture.Ctl({"pid", s.group + ":" + s.name})));
    ASSERT_GT(pid, 0);
    EXPECT_NEAR(start.value, ProcessStart(pid), 2);
    if (s.uptime >= 0) {
      EXPECT_NEAR(start.value, static_cast<double>(collected_at - s.uptime), 2);
    }
  }
  EXPECT_EQ(at, got.samples.size());
  EXPECT_FALSE(got.byKey.contains("node_supervisord_collect_errors_total{}"));
}

// Each way of not getting an answer: only the error metric, and the reason
// on the collectors' log, within the collector's time limit.
TEST_F(SupervisordPeerTest, FailuresGiveTheErrorMetric) {
  enum class Peer { kNone, kAuthenticating, kStopped };
  const struct {
    const char* name;
    Peer peer;
    std::string error;  // how the logged error begins
    std::string ends;   // and ends, in lower case
  } cases[] = {
      {"nothing listening", Peer::kNone,
       "unable to call supervisord: Post \\\"http://localhost:9001/RPC2\\\": ",
       "connection refused"},
      {"wants a password", Peer::kAuthenticating,
       "unable to call supervisord: Bad Request\"", ""},
      {"stalled", Peer::kStopped,
       "unable to call supervisord: Post \\\"http://localhost:9001/RPC2\\\": ",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SupervisordFixture> fixture;
    if (c.peer != Peer::kNone) {
      fixture =
          std::make_unique<SupervisordFixture>(c.peer == Peer::kAuthenticating);
    }
    // Stopped, supervisord still takes the connection (the kernel does) but
    // never answers.
    if (c.peer == Peer::kStopped) ::kill(fixture->pid(), SIGSTOP);
    const Collected got = Collect();
    if (c.peer == Peer::kStopped) ::kill(fixture->pid(), SIGCONT);

    ASSERT_EQ(got.samples.size(), 1u);
    EXPECT_EQ(got.samples.at(0).key, "node_supervisord_collect_errors_total{}");
    EXPECT_EQ(got.samples.at(0).value, 1);
    const std::string line =
        " ERROR Error updating supervisord metrics error=\"" + c.error;
    const auto found = got.log.find(line);
    ASSERT_NE(found, std::string::npos) << got.log;
    std::string logged =
        got.log.substr(found, got.log.find('\n', found) - found);
    // The system's wording, whatever its case.
    std::transform(logged.begin(), logged.end(), logged.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_TRUE(logged.ends_with(c.ends + "\"")) << logged;
    EXPECT_LT(got.took, std::chrono::seconds(13));
    if (c.peer == Peer::kStopped) {
      EXPECT_GE(got.took, std::chrono::seconds(9));
    } else {
      EXPECT_LT(got.took, std::chrono::seconds(2));
    }
  }
}

}  // namespace
