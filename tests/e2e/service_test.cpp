/*
 * Runs the program as a child process and checks it only from outside: its HTTP replies, standard
 * output, standard error, log files and exit status. The fixture gives each test its own
 * configuration and log path, starts the program and returns once the port answers or the polling
 * gives up; the test then sends requests or a signal, waits for the exit and compares whole
 * outputs. The configuration must be written before the start, and the log is read after the exit,
 * when it is complete. The tests share one fixed port, so they can't run at the same time in one
 * network namespace.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/collector_log.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::WithoutCollectorLines;

using namespace std::chrono_literals;
using test_support::Get;
using test_support::Process;
namespace fs = std::filesystem;

// Most configurations here set no port, so this has to be the program's own default. The banner,
// the start lines and the first listen-failure case spell the number out again and must change
// with it.
constexpr unsigned short kPort = 9123;
constexpr std::string_view kBanner =
    "Listening and serving quillmark on [http://0.0.0.0:9123]\n";

// A private directory per test with a configuration file whose log goes
// into the directory too.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = (dir_ / "quillmark.yaml").string();
    // The "log" subdirectory is not created here: the program has to make it itself before it can
    // write its first line.
    log_ = (dir_ / "log" / "quillmark.log").string();
  }

  void WriteConfig(const std::string& body) { std::ofstream(config_) << body; }
  // Ends inside the log mapping, so a test can append an indented line to add a log key ("
  // max_size: 1") or an unindented one to add a top-level key ("port: 70000").
  std::string LogConfig() const { return "log:\n  log_path: " + log_ + "\n"; }

  // A file that can't be opened reads as an empty string, so a missing log shows up as an empty
  // list of messages rather than as an error.
  std::string LogFile(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string LogFile() const { return LogFile(log_); }

  // The messages of a log file (the current one unless named), one per
  // line, without time and caller: "INFO Server is running on 0.0.0.0:9123".
  std::vector<std::string> LogMessages(const std::string& path) const {
    // Group 1 is the level, group 2 the time zone and group 3 the message, hence m[3] below. The
    // pattern must match the whole line.
    static const std::regex kLine(
        R"(\[([A-Z]+)\] \d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:\d\d)  \[src/[^\]]+\.cpp:\d+\]:  (.*))");
    std::vector<std::string> out;
    std::istringstream in(LogFile(path));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, kLine)) {
        out.push_back(m[1].str() + " " + m[3].str());
      } else {
        out.push_back("?? " + line);
      }
    }
    return out;
  }
  std::vector<std::string> LogMessages() const { return LogMessages(log_); }

  std::unique_ptr<Process> Start(std::vector<std::string> args = {},
                                 const char* binary = test_support::Program()) {
    auto p = std::make_unique<Process>(binary, args);
    // The output so far must equal the banner exactly. EXPECT is used because the ASSERT macros
    // can't be used in a function that returns a value.
    EXPECT_TRUE(p->WaitForStdout(
        [](const std::string& out) { return out == kBanner; }));
    // The banner doesn't prove that the port is open, as it is printed even when listening fails.
    // Up to 500 tries with 10 ms pauses give the service about five seconds; after that the
    // process is returned anyway, and the test's own requests fail.
    for (int i = 0; i < 500; ++i) {
      if (test_support::Connection(kPort).connected()) break;
      std::this_thread::sleep_for(10ms);
    }
    return p;
  }

  std::unique_ptr<Process> StartWithConfig(
      const std::string& body, std::vector<std::string> extra = {}) {
    WriteConfig(body);
    extra.insert(extra.begin(), {"-c", config_});
    return Start(extra);
  }

  // The version message carries its line break as a backslash and an n inside the quotes, not as a
  // real new line.
  std::string LoadedLines() const {
    return "level=info msg=\"quillmark version: 1.0.0\\n\"\n"
           "level=info msg=\"Loaded config file from: " +
           config_ +
           "\"\n"
           "level=info msg=\"CommonConfig file loaded\"\n";
  }

  test_support::TempDir temp_{"quillmark-e2e"};
  // Bound to what temp_ returns, so temp_ must stay declared first: members are initialized in the
  // order of their declaration.
  const fs::path& dir_ = temp_.path();
  std::string config_;
  std::string log_;
};

// Compared character by character with the log, spelling and double space included.
const std::vector<std::string> kStartLines = {
    "INFO Server is running on 0.0.0.0:9123",
    "INFO quillmark sucessfully setup. SetUp running.",
    "INFO Runing  quillmark",
};

std::vector<std::string> StopLines(std::string_view signal_name) {
  return {"INFO service received signal: " + std::string(signal_name),
          "INFO Stopping Server", "INFO Shutting down server...",
          "INFO Server gracefully stopped",
          "INFO Exit exporter server completed"};
}

// The first list is taken by value, so appending to it leaves kStartLines unchanged.
std::vector<std::string> Concat(std::vector<std::string> a,
                                const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ServiceTest, ServesEveryRouteAndStopsOnSigterm) {
  auto service = StartWithConfig(LogConfig());

  const auto healthz = Get(kPort, "/healthz");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->result_int(), 200);
  EXPECT_EQ((*healthz)["Content-Type"], "application/json");
  EXPECT_EQ(
      healthz->body(),
      "{\"status\":\"ok\",\"message\":\"quillmark is running normally.\"}\n");
  EXPECT_EQ(Get(kPort, "/healthz", "POST")->body(), healthz->body());

  // Routes match the exact path: a trailing slash or a further segment is already a 404.
  for (const char* path : {"/healthz/", "/nothing", "/metrics/x"}) {
    const auto missing = Get(kPort, path);
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->result_int(), 404) << path;
    EXPECT_EQ(missing->body(), "404 page not found\n");
  }

  // A path with dot segments is redirected to its cleaned form: ".." cancels "x", which leaves
  // /healthz.
  const auto moved = Get(kPort, "/x/../healthz");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->result_int(), 301);
  EXPECT_EQ((*moved)["Location"], "/healthz");

  const auto page = Get(kPort, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["Content-Type"], "text/html; charset=UTF-8");
  EXPECT_NE(page->body().find("<a href=\"/metrics\">Metrics</a>"),
            std::string::npos);
  EXPECT_NE(page->body().find("<a href=\"/healthz\">Health Check</a>"),
            std::string::npos);
  EXPECT_NE(page->body().find("Version: 1.0.0"), std::string::npos);

  const auto icon = Get(kPort, "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ((*icon)["Content-Type"], "image/x-icon");
  EXPECT_EQ(icon->body().size(), 4286u);

  const auto metrics = Get(kPort, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->result_int(), 200);
  EXPECT_EQ((*metrics)["Content-Type"],
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ((*metrics)["Content-Encoding"], "");
  // With both encodings offered gzip wins, and an unsupported one leaves the reply uncompressed,
  // where the absent header reads as "". Only the first element names its type; the others take it
  // over.
  for (const auto& [accept_encoding, want] :
       {std::pair{"zstd", "zstd"}, {"gzip, zstd", "gzip"}, {"br", ""}}) {
    const auto compressed =
        Get(kPort, "/metrics", "GET",
            std::string("Accept-Encoding: ") + accept_encoding + "\r\n");
    ASSERT_TRUE(compressed);
    EXPECT_EQ((*compressed)["Content-Encoding"], want) << accept_encoding;
  }
  const auto proto =
      Get(kPort, "/metrics", "GET",
          "Accept: application/vnd.google.protobuf;"
          "proto=io.prometheus.client.MetricFamily;encoding=delimited\r\n");
  ASSERT_TRUE(proto);
  EXPECT_EQ((*proto)["Content-Type"],
            "application/vnd.google.protobuf; "
            "proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(service->Stdout(),
            std::string(kBanner) + "Shutting down server...");
  EXPECT_EQ(WithoutCollectorLines(service->Stderr()), LoadedLines());
  // The two deprecated collectors (runit, supervisord) say so once, when
  // they are built.
  const std::string deprecated =
      " WARN This collector is deprecated and will be removed in the next "
      "major version release.\n";
  std::size_t warnings = 0;
  // The search resumes one character past each hit. It runs after Wait, when the text can no
  // longer grow.
  for (auto at = service->Stderr().find(deprecated); at != std::string::npos;
       at = service->Stderr().find(deprecated, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
  // Start and stop lines alone: the requests served above must leave nothing in the log.
  EXPECT_EQ(LogMessages(),
            Concat(Concat(kStartLines, {}), StopLines("terminated")));
}

TEST_F(ServiceTest, SigintStopsGracefully) {
  auto service = StartWithConfig(LogConfig());
  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(LogMessages(), Concat(kStartLines, StopLines("interrupt")));
}

// A byte's size: every line after the first finds the file past it, so each
// file holds one line, and of the eight only the last five are kept.
TEST_F(ServiceTest, ALogFileOverItsSizeIsRotatedBeforeEachWrite) {
  WriteConfig(LogConfig() + "  max_size: 1\n");
  auto service = Start({"-c", config_});
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  const auto lines = Concat(kStartLines, StopLines("terminated"));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(LogMessages(), std::vector{lines[7]});
  // The current file holds the newest line, lines[7]; ".1" holds lines[6] and so on to ".4" with
  // lines[3]. The first three lines are gone.
  for (std::size_t k = 1; k <= 4; ++k) {
    EXPECT_EQ(LogMessages(log_ + "." + std::to_string(k)),
              std::vector{lines[7 - k]})
        << k;
  }
  EXPECT_FALSE(fs::exists(log_ + ".5"));
}

TEST_F(ServiceTest, RequestInFlightAtSigtermIsAnswered) {
  auto service = StartWithConfig(LogConfig());
  test_support::Connection c(kPort);
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");  // not finished yet
  // Gives the service time to take in the unfinished request before the signal arrives.
  std::this_thread::sleep_for(100ms);
  service->Signal(SIGTERM);
  // Lets the shutdown begin while the request is still open; the blank line sent next completes
  // it.
  std::this_thread::sleep_for(200ms);
  c.Send("\r\n");
  const auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200);
  EXPECT_FALSE(reply->keep_alive());
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_NE(LogFile().find("Server gracefully stopped"), std::string::npos);
}

// Every listen failure takes the serving-failure path: the banner, the
// error in the log, the stop sequence, the error on standard error, status 1.
TEST_F(ServiceTest, ListenFailuresEndTheServiceWithTheirError) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Lets the bind succeed although closed connections of earlier tests may still linger on the
  // port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  struct Case {
    std::string port;
    std::string error;
  };
  // The first case fails because the socket above holds the port, the others because of the number
  // itself. 65536 is the first value past the range and would wrap to 0, -1 to 65535.
  const Case cases[] = {
      {"9123", "listen tcp 0.0.0.0:9123: bind: address already in use"},
      // Not wrapped into 16 bits (70000 would be 4464).
      {"70000", "listen tcp 0.0.0.0:70000: address 70000: invalid port"},
      {"65536", "listen tcp 0.0.0.0:65536: address 65536: invalid port"},
      {"-1", "listen tcp 0.0.0.0:-1: address -1: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Each case starts without a log, so the full comparison below sees the lines of its own run
    // only.
    fs::remove_all(fs::path(log_).parent_path());
    WriteConfig(LogConfig() + "port: " + c.port + "\n");
    // Start can't be used here: it expects the banner alone, and its probe would reach this test's
    // own socket in the first case. The program ends by itself, so no signal is sent.
    Process service(test_support::Program(), {"--config", config_});
    EXPECT_EQ(service.Wait(), 1);
    const std::string address = "0.0.0.0:" + c.port;
    EXPECT_EQ(service.Stdout(), "Listening and serving quillmark on [http://" +
                                    address + "]\nShutting down server...");
    EXPECT_EQ(WithoutCollectorLines(service.Stderr()),
              LoadedLines() + c.error + "\n");
    EXPECT_EQ(LogMessages(),
              (std::vector<std::string>{
                  "INFO Server is running on " + address,
                  "INFO quillmark sucessfully setup. SetUp running.",
                  "INFO Runing  quillmark",
                  "ERROR ListenAndServe Error: " + c.error,
                  "?? ",
                  "ERROR Run error: " + c.error,
                  "INFO Stopping Server",
                  "INFO Shutting down server...",
                  "INFO Server gracefully stopped",
                  "INFO Exit exporter server completed",
              }));
  }
  ::close(fd);
}

TEST_F(ServiceTest, AnEmptyVersionShowsAsTheDefault) {
  if (test_support::ProgramIsNamed()) {
    GTEST_SKIP() << "only this build has a program without a version";
  }
  WriteConfig(LogConfig());
  auto service = Start({"-c", config_}, QUILLMARK_UNVERSIONED_BINARY);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  // LoadedLines names version 1.0.0, so the program built without a version must report that same
  // number.
  EXPECT_EQ(WithoutCollectorLines(service->Stderr()), LoadedLines());
}

}  // namespace
