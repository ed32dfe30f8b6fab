// Another build's program (the arm64 one under qemu-user) against this
// build's: both read this host's /proc, and say the same of it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/exposition_decode.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::Get;
using test_support::Process;
namespace fs = std::filesystem;

// The samples of a text exposition by series; HELP and TYPE lines left out.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

std::set<std::string> FamilyNames(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      out.insert(line.substr(7, line.find(' ', 7) - 7));
    }
  }
  return out;
}

class EmulatedTest : public ::testing::Test {
 protected:
  // `program` serving the /proc collectors alone on `port`.
  std::unique_ptr<Process> Start(const char* program, int port) {
    const std::string config =
        (dir_ / ("quillmark-" + std::to_string(port) + ".yaml")).string();
    std::ofstream(config)
        << "port: " << port
        << "\ncollectors:\n  systemd: false\n  logind: false\n"
           "  runit: false\n  supervisord: false\nlog:\n  log_path: "
        << (dir_ / ("quillmark-" + std::to_string(port) + ".log")).string()
        << "\n";
    auto p = std::make_unique<Process>(program,
                                       std::vector<std::string>{"-c", config});
    const std::string banner =
        "Listening and serving quillmark on "
        "[http://0.0.0.0:" +
        std::to_string(port) + "]\n";
    EXPECT_TRUE(p->WaitForStdout(
        [&](const std::string& out) { return out == banner; }, 30s))
        << p->Stderr();
    for (int i = 0; i < 500; ++i) {
      if (test_support::Connection(static_cast<unsigned short>(port))
              .connected()) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return p;
  }

  static std::string Scrape(int port, const std::string& headers = "") {
    const auto reply =
        Get(static_cast<unsigned short>(port), "/metrics", "GET", headers);
    EXPECT_TRUE(reply && reply->result_int() == 200) << port;
    return reply ? reply->body() : "";
  }

  test_support::TempDir temp_{"quillmark-emulated"};
  const fs::path& dir_ = temp_.path();
};

// A scrape of the other program between two of this one's: each counter of
// /proc/interrupts, /proc/softirqs and /proc/schedstat it sends lies between
// this program's two readings, with the same series; the thread and process
// counts within what the two programs' own threads and the host's churn
// move them by.
TEST_F(EmulatedTest, ReadsThisHostsProcLikeThisBuildsProgram) {
  if (!test_support::ProgramIsNamed()) {
    GTEST_SKIP() << "compares the program QUILLMARK_PROGRAM names with this "
                    "build's; none is named";
  }
  auto native = Start(QUILLMARK_BINARY, 9201);
  auto other = Start(test_support::Program(), 9202);

  const auto before = Samples(Scrape(9201));
  const auto seen = Samples(Scrape(9202));
  const auto after = Samples(Scrape(9201));

  constexpr double kChurn = 16;
  std::size_t compared = 0;
  for (const char* family :
       {"node_interrupts_total{", "node_softirqs_functions_total{",
        "node_schedstat_running_seconds_total{",
        "node_schedstat_waiting_seconds_total{",
        "node_schedstat_timeslices_total{", "node_processes_threads ",
        "node_processes_max_threads ", "node_processes_pids ",
        "node_processes_max_processes ", "node_processes_state{",
        "node_processes_threads_state{"}) {
    const std::string prefix(family);
    const bool counter = prefix.ends_with("_total{");
    const double slack = counter ? 0 : kChurn;
    const auto in = [&](const std::map<std::string, double>& samples) {
      std::set<std::string> keys;
      for (const auto& [key, value] : samples) {
        if ((key + " ").starts_with(prefix)) keys.insert(key);
      }
      return keys;
    };
    // Where the kernel has no such file (no /proc/schedstat without
    // scheduler statistics), neither sends the family.
    const auto keys = in(seen);
    EXPECT_EQ(keys.empty(), in(before).empty()) << family;
    if (counter) {
      EXPECT_EQ(keys, in(before)) << family;
      EXPECT_EQ(keys, in(after)) << family;
    }
    for (const auto& key : keys) {
      const double value = seen.at(key);
      const double a = before.contains(key) ? before.at(key) : 0;
      const double b = after.contains(key) ? after.at(key) : 0;
      EXPECT_GE(value, std::min(a, b) - slack) << key;
      EXPECT_LE(value, std::max(a, b) + slack) << key;
      ++compared;
    }
  }
  EXPECT_GT(compared, 20u);

  // Its other encodings carry the same families as its text.
  const auto families = FamilyNames(Scrape(9202));
  EXPECT_EQ(FamilyNames(test_support::Gunzip(
                Scrape(9202, "Accept-Encoding: gzip\r\n"))),
            families);
  EXPECT_EQ(FamilyNames(test_support::Unzstd(
                Scrape(9202, "Accept-Encoding: zstd\r\n"))),
            families);
  std::set<std::string> proto;
  for (const auto& f : test_support::DecodeDelimited(
           Scrape(9202,
                  "Accept: application/vnd.google.protobuf;"
                  "proto=io.prometheus.client.MetricFamily;"
                  "encoding=delimited\r\n"))) {
    EXPECT_GT(f.metric_size(), 0) << f.name();
    proto.insert(f.name());
  }
  EXPECT_EQ(proto, families);

  for (auto* p : {native.get(), other.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(30s), 0);
  }
}

}  // namespace
