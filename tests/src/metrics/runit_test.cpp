/*
 * Checks the decoding of runit status files and the samples a collector makes from a directory of
 * services. Status builds the bytes, which go either straight to decodeRunitStatus or, through the
 * fixture's Service, into files under a temporary directory. The fixture's Update runs a new
 * collector on a directory and returns its samples as text, leaving the result and the
 * construction log in status_ and log_. Both are overwritten by the next Update, so a test must
 * look at them before calling it again.
 */
#include "src/metrics/runit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "lib/prom/sink.h"
#include "tests/support/temp_dir.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

// A status file: TAI64 label for `unixSeconds`, nanoseconds, pid 0x01020304
// little-endian, wanted state and state.
std::string Status(std::int64_t unixSeconds, char want, char state) {
  std::string b(20, '\0');
  const std::uint64_t label =
      static_cast<std::uint64_t>(unixSeconds + 4611686018427387914);
  // Most significant byte first: 1700000000 gives the label 4611686020127387914, stored as 40 00
  // 00 00 65 53 f1 0a.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(label >> (56 - 8 * i));
  b[8] = '\x7f';  // nanoseconds, not used
  b[12] = '\x04';
  b[13] = '\x03';
  b[14] = '\x02';
  b[15] = '\x01';
  // `want` is a letter, 'u' or 'd', while `state` is a raw number: 1 is the byte 0x01, not the
  // digit '1'.
  b[17] = want;
  b[19] = state;
  return b;
}

TEST(RunitStatusTest, DecodesTheFields) {
  const runitStatus s = decodeRunitStatus(Status(1700000000, 'u', 1));
  EXPECT_EQ(s.changedUnixSeconds, 1700000000);
  EXPECT_EQ(s.pid, 0x01020304u);
  EXPECT_TRUE(s.wantUp);
  EXPECT_EQ(s.state, 1);
  EXPECT_FALSE(decodeRunitStatus(Status(1, 'd', 0)).wantUp);
  // A label far from any TAI64 time wraps instead of overflowing.
  EXPECT_EQ(decodeRunitStatus(std::string(8, '\xff')).changedUnixSeconds,
            -4611686018427387915);
  // A short file leaves the rest zero.
  const runitStatus part =
      decodeRunitStatus(Status(1700000000, 'u', 2).substr(0, 10));
  // Ten bytes hold the whole label but end before offsets 17 and 19, so the time survives while
  // the 'u' and the 2 are lost.
  EXPECT_EQ(part.changedUnixSeconds, 1700000000);
  EXPECT_EQ(part.state, 0);
  EXPECT_FALSE(part.wantUp);
}

class RunitCollectorTest : public ::testing::Test {
 protected:
  void Service(const fs::path& dir, const std::string& status) {
    fs::create_directories(dir / "supervise");
    std::ofstream(dir / "supervise" / "status", std::ios::binary) << status;
  }

  // Samples of one Update as "family{label=value,...} value", in the order
  // sent (constant labels first), and Update's status.
  std::vector<std::string> Update(const std::string& dir) {
    ::testing::internal::CaptureStderr();
    // Only construction runs under the capture, so log_ holds what NewRunitCollector logs and
    // nothing from the Update below.
    auto collector = NewRunitCollector(dir);
    log_ = ::testing::internal::GetCapturedStderr();
    prom::MetricSink sink;
    status_ = collector->Update(sink);
    sink.Close();
    std::vector<prom::ConstSample> batch;
    // The sink is closed first so that this loop can end; the samples are read from batch after
    // Receive has returned false.
    while (sink.Receive(batch)) {
    }
    std::vector<std::string> out;
    for (const auto& s : batch) {
      std::string line = s.desc->name() + "{";
      for (std::size_t i = 0; i < s.desc->label_count(); ++i) {
        line += (i ? "," : "") + s.desc->LabelName(s.desc->SortedIndex(i)) +
                "=" + std::string(s.SortedLabelValue(i));
      }
      out.push_back(line + "} " + fmt::format("{}", s.value));
    }
    return out;
  }

  // dir_ is built from root_, so root_ must stay declared first. dir_ is just a path here: a test
  // that needs the directory creates it.
  test_support::TempDir root_{"quillmark-runit"};
  const fs::path dir_ = root_.path() / "service";
  std::string log_;
  errors::Status status_;
};

TEST_F(RunitCollectorTest, ReportsServicesInNameOrder) {
  fs::create_directories(dir_);
  Service(dir_ / "a", Status(1700000000, 'u', 1));
  Service(dir_ / "b-down", Status(1700000100, 'd', 0));
  std::ofstream(dir_ / "b-down" / "down");  // runit's own marker
  // Lies outside dir_, so it can be reported only through the link, and then under the link's
  // name.
  Service(root_.path() / "elsewhere", Status(1700000200, 'u', 2));
  fs::create_directory_symlink(root_.path() / "elsewhere", dir_ / "c-link");
  fs::create_directories(dir_ / "d-no-status");  // no supervisor yet
  Service(dir_ / "e-empty", "");
  fs::create_directories(dir_ / "f-status-dir" / "supervise" / "status");
  // Twelve bytes end after the nanoseconds: the time is still reported, but the wanted 'u' and
  // state 1 are cut off and read as 0.
  Service(dir_ / "g-short", Status(1700000300, 'u', 1).substr(0, 12));
  std::ofstream(dir_ / "g-short" / "supervise" / "down");
  std::ofstream(dir_ / "regular-file") << "x";

  const auto got = Update(dir_);
  ASSERT_TRUE(status_);
  std::vector<std::string> want;
  // d-no-status, e-empty, f-status-dir and regular-file have no row because they must yield no
  // sample and no failure. The two rows with a normal state of 0 are the services given a file
  // named down, beside supervise for b-down and inside it for g-short.
  for (const auto& [name, state, desired, changed, normal] :
       {std::tuple{"a", 1, 1, "1700000000", 1},
        {"b-down", 0, 0, "1700000100", 0},
        {"c-link", 2, 1, "1700000200", 1},
        {"g-short", 0, 0, "1700000300", 0}}) {
    const std::string l =
        std::string("{service=") + name + ",supervisor=runit} ";
    want.push_back("node_service_state" + l + std::to_string(state));
    want.push_back("node_service_desired_state" + l + std::to_string(desired));
    want.push_back("node_service_state_last_change_timestamp_seconds" + l +
                   changed);
    want.push_back("node_service_normal_state" + l + std::to_string(normal));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(log_.find("ERROR"), std::string::npos) << log_;
  EXPECT_NE(log_.find(" WARN This collector is deprecated and will be removed "
                      "in the next major version release.\n"),
            std::string::npos);
}

TEST_F(RunitCollectorTest, NoDirectoryIsTheErrorMetricAndAnEmptyOneIsNothing) {
  EXPECT_EQ(Update(dir_), std::vector<std::string>{});
  // An ASSERT, since the next check reads the error and there is none after a success.
  ASSERT_FALSE(status_);
  EXPECT_EQ(status_.error().message(),
            "open " + dir_.string() + ": no such file or directory");
  fs::create_directories(dir_);
  EXPECT_EQ(Update(dir_), std::vector<std::string>{});
  EXPECT_TRUE(status_);
}

}  // namespace
}  // namespace metrics
