// The runit collector against a real runsvdir: scripts/runit-fixture builds
// a service directory with a service in each state, and every sample is
// checked against what `sv status` says about the same services.

#include "src/metrics/runit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/prom/sink.h"
#include "tests/support/http_client.h"
#include "tests/support/private_namespaces.h"
#include "tests/support/process.h"
#include "tests/support/sample_key.h"
#include "tests/support/systemd_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunCommand;

// The services the fixture has a status for, by name; nostatus and
// plain-file never get one.
const std::vector<std::string> kSupervised = {"finishing", "linked",
                                              "normally-down", "up"};

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// runsvdir on a fresh service directory, stopped with everything it started
// when the object goes away.
class RunitFixture {
 public:
  RunitFixture() {
    const auto started = RunCommand({kScript, "start", dir_});
    if (started.status != 0) {
      throw std::runtime_error("runit-fixture start failed (status " +
                               std::to_string(started.status) +
                               "); its report is on stderr");
    }
  }
  ~RunitFixture() { RunCommand({kScript, "stop", dir_}); }
  RunitFixture(const RunitFixture&) = delete;
  RunitFixture& operator=(const RunitFixture&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  static constexpr const char* kScript =
      QUILLMARK_SOURCE_DIR "/scripts/runit-fixture";
  const test_support::TempDir root_{"quillmark-runit-peer"};
  const std::string dir_ = root_ / "service";
};

// One collection, in the order the collector sent the samples, each as
// "family{label="value",...}", with the collectors' log.
struct Collected {
  std::vector<std::pair<std::string, double>> samples;
  std::map<std::string, double> byKey;
  std::string log;
};

Collected Collect(const std::string& dir) {
  ::testing::internal::CaptureStderr();
  auto collector = metrics::NewRunitCollector(dir);
  prom::MetricSink sink;
  collector->Collect(sink);
  sink.Close();
  Collected out;
  out.log = ::testing::internal::GetCapturedStderr();
  std::vector<prom::ConstSample> batch;
  while (sink.Receive(batch)) {
  }
  for (const auto& s : batch) {
    const std::string key = test_support::SampleKey(s);
    out.samples.emplace_back(key, s.value);
    EXPECT_TRUE(out.byKey.emplace(key, s.value).second) << "twice: " << key;
  }
  return out;
}

// What `sv status` says about one service.
struct SvStatus {
  std::string state;  // run, down or finish; empty when sv knows none
  long seconds = -1;  // since the last change, truncated
  bool wantUp = false;
  bool normallyUp = false;  // what runsv does on its own: no down file
  std::time_t at = 0;       // when sv was asked
};

SvStatus AskSv(const std::string& service) {
  // "run: <dir>/up: (pid 123) 45s, normally down, want down"; the pid shows
  // while run or finish runs, and the wanted state only where it differs
  // from the current one.
  static const std::regex kLine(
      R"(^(run|down|finish): ([^ ]+): (\(pid \d+\) )?(\d+)s(.*)$)");
  SvStatus s;
  s.at = std::time(nullptr);
  const std::string line = Trimmed(RunCommand({"sv", "status", service}).out);
  std::smatch m;
  if (!std::regex_match(line, m, kLine) || m[2] != service) return s;
  s.state = m[1];
  s.seconds = std::stol(m[4]);
  const std::string notes = m[5];
  s.wantUp = m[3].matched ? notes.find(", want down") == std::string::npos
                          : notes.find(", want up") != std::string::npos;
  // ", normally up/down" only shows where it differs from the current state.
  s.normallyUp =
      notes.find(", normally up") != std::string::npos ||
      (s.state != "down" && notes.find(", normally down") == std::string::npos);
  return s;
}

std::string Labels(const std::string& service) {
  return "{service=\"" + service + "\",supervisor=\"runit\"}";
}

// Every sample of `got` against sv, asked about each service of `dir` just
// before and just after the collection (the fixture's states hold still).
void ExpectMatchesSv(const std::string& dir, const Collected& got,
                     const std::map<std::string, SvStatus>& before) {
  EXPECT_EQ(got.log.find("ERROR"), std::string::npos) << got.log;
  EXPECT_EQ(got.samples.size(), 4 * kSupervised.size());
  // sv has nothing for the entries the collector must skip.
  EXPECT_EQ(AskSv(dir + "/nostatus").state, "");
  EXPECT_EQ(AskSv(dir + "/plain-file").state, "");

  const std::map<std::string, double> kStates = {
      {"down", 0}, {"run", 1}, {"finish", 2}};
  for (std::size_t i = 0; i < kSupervised.size(); ++i) {
    const std::string& name = kSupervised[i];
    SCOPED_TRACE(name);
    const SvStatus& was = before.at(name);
    const SvStatus now = AskSv(dir + "/" + name);
    ASSERT_NE(was.state, "");
    ASSERT_EQ(was.state, now.state);
    ASSERT_EQ(was.wantUp, now.wantUp);

    // The four samples of a service go out together, services in name
    // order.
    const std::string l = Labels(name);
    const std::vector<std::string> families = {
        "node_service_state", "node_service_desired_state",
        "node_service_state_last_change_timestamp_seconds",
        "node_service_normal_state"};
    for (std::size_t f = 0; f < families.size(); ++f) {
      EXPECT_EQ(got.samples.at(4 * i + f).first, families[f] + l);
    }
    EXPECT_EQ(got.byKey.at("node_service_state" + l), kStates.at(was.state));
    EXPECT_EQ(got.byKey.at("node_service_desired_state" + l),
              was.wantUp ? 1 : 0);
    const double changed =
        got.byKey.at("node_service_state_last_change_timestamp_seconds" + l);
    EXPECT_NEAR(changed, static_cast<double>(was.at - was.seconds), 2);
    EXPECT_NEAR(changed, static_cast<double>(now.at - now.seconds), 2);
    // Normally up as runit sees it (no down file in the service), unless
    // a supervise/down marker says otherwise.
    const bool marked = fs::exists(dir + "/" + name + "/supervise/down");
    EXPECT_EQ(got.byKey.at("node_service_normal_state" + l),
              was.normallyUp && !marked ? 1 : 0);
  }
}

std::map<std::string, SvStatus> AskSvAll(const std::string& dir) {
  std::map<std::string, SvStatus> out;
  for (const auto& name : kSupervised) out[name] = AskSv(dir + "/" + name);
  return out;
}

class RunitPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      fixture_ = new RunitFixture();
    } catch (const std::exception& e) {
      *failure_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override {
    if (fixture_ == nullptr) GTEST_FAIL() << *failure_;
  }

  static RunitFixture* fixture_;
  static std::string* failure_;
};

RunitFixture* RunitPeerTest::fixture_ = nullptr;
std::string* RunitPeerTest::failure_ = new std::string;

TEST_F(RunitPeerTest, SamplesMatchSvStatus) {
  const std::string& dir = fixture_->dir();
  // Services the collector must tell apart: running, normally down (runsv's
  // own marker), finishing, and one behind a symbolic link that also
  // carries the marker the collector reads.
  const std::string marker = dir + "/linked/supervise/down";
  std::ofstream(marker).close();
  const auto before = AskSvAll(dir);
  EXPECT_EQ(before.at("up").state, "run");
  EXPECT_EQ(before.at("normally-down").state, "down");
  EXPECT_FALSE(before.at("normally-down").wantUp);
  EXPECT_EQ(before.at("finishing").state, "finish");
  EXPECT_EQ(before.at("linked").state, "run");
  const Collected got = Collect(dir);
  ExpectMatchesSv(dir, got, before);
  fs::remove(marker);
}

TEST_F(RunitPeerTest, MissingDirectoryIsTheErrorMetric) {
  const std::string missing = fixture_->dir() + "/absent";
  const Collected got = Collect(missing);
  EXPECT_EQ(got.samples, (std::vector<std::pair<std::string, double>>{
                             {"node_runit_collect_errors_total{}", 1}}));
  EXPECT_NE(got.log.find(" ERROR Error updating runit metrics error=\"open " +
                         missing + ": no such file or directory\"\n"),
            std::string::npos)
      << got.log;
}

// The built service reads the default /etc/service, here the fixture's
// directory shown there in this test's own mount namespace.
TEST_F(RunitPeerTest, RunningServiceReadsEtcService) {
  if (!test_support::PrivateMounts()) {
    GTEST_SKIP() << "needs a private mount namespace for /etc/service";
  }
  const test_support::BindMount shown(fixture_->dir(), "/etc/service");
  // sv, which reads the same default, sees the fixture too.
  EXPECT_EQ(AskSv("/etc/service/up").state, "run");

  constexpr unsigned short kPort = 19126;
  const test_support::TempDir dir("quillmark-runit-service");
  const std::string config = dir / "config.yaml";
  std::ofstream(config) << "port: " << kPort
                        << "\naddress: 127.0.0.1\nlog:\n  log_path: "
                        << (dir / "log") << "\n";
  test_support::Process service(QUILLMARK_BINARY, {"-c", config});
  std::optional<test_support::Reply> metrics;
  for (int i = 0; i < 100 && !metrics; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    metrics = test_support::Get(kPort, "/metrics");
  }
  ASSERT_TRUE(metrics);
  const std::string body = metrics->body();
  for (const auto& [name, state] : std::map<std::string, int>{
           {"finishing", 2}, {"linked", 1}, {"normally-down", 0}, {"up", 1}}) {
    EXPECT_NE(body.find("\nnode_service_state" + Labels(name) + " " +
                        std::to_string(state) + "\n"),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(body.find("nostatus"), std::string::npos);
  EXPECT_EQ(body.find("plain-file"), std::string::npos);
  EXPECT_EQ(body.find("node_runit_collect_errors_total"), std::string::npos);
}

// runsv moves services on: the next collection follows, still in step with
// sv.
TEST(RunitPeerChangeTest, StateChangesShowOnTheNextCollection) {
  const RunitFixture fixture;
  const std::string& dir = fixture.dir();
  ASSERT_EQ(RunCommand({"sv", "down", dir + "/up"}).status, 0);
  ASSERT_EQ(RunCommand({"sv", "up", dir + "/normally-down"}).status, 0);
  // Wanting the finishing service down lets runsv leave it in finish: sv
  // says "want down" while finish still runs.
  ASSERT_EQ(RunCommand({"sv", "down", dir + "/finishing"}).status, 0);
  std::map<std::string, SvStatus> before;
  for (int i = 0; i < 100; ++i) {
    before = AskSvAll(dir);
    if (before.at("up").state == "down" &&
        before.at("normally-down").state == "run" &&
        !before.at("finishing").wantUp) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(before.at("up").state, "down");
  ASSERT_FALSE(before.at("up").wantUp);
  ASSERT_EQ(before.at("normally-down").state, "run");
  ASSERT_TRUE(before.at("normally-down").wantUp);
  ASSERT_EQ(before.at("finishing").state, "finish");
  ASSERT_FALSE(before.at("finishing").wantUp);
  const Collected got = Collect(dir);
  ExpectMatchesSv(dir, got, before);
}

}  // namespace
