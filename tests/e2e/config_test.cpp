// The configuration file, the log file and the flags, on the built binary.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/collector_log.h"
#include "tests/support/http_client.h"
#include "tests/support/private_namespaces.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::WithoutCollectorLines;

using namespace std::chrono_literals;
using test_support::Get;
using test_support::PrivateVarLog;
using test_support::Process;
namespace fs = std::filesystem;

// Must match the LogPath in DefaultConfig. Tests whose file sets no log_path read this one, which
// is why they need a private /var/log.
constexpr std::string_view kDefaultLog =
    "/var/log/zorvik-exporter/quillmark.log";

// The complete standard output expected of a serving process. Start compares for equality, so one
// more line printed by the service would make every Start fail.
std::string Banner(int port) {
  return "Listening and serving quillmark on [http://0.0.0.0:" +
         std::to_string(port) + "]\n";
}

// A file that cannot be opened gives an empty string, not an error. A missing log therefore looks
// like an empty one, and a check that a line is absent passes on it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "LEVEL message" for each line of a log file.
std::vector<std::string> Messages(const std::string& file) {
  // Group 1 is the level, group 2 the time zone and group 3 the text, hence m[1] and m[3] below.
  // The two spaces before the source position and before the text are part of the format.
  static const std::regex kLine(
      R"(\[([A-Z]+)\] \d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:\d\d)  \[src/[^\]]+\.cpp:\d+\]:  (.*))");
  std::vector<std::string> out;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    out.push_back(std::regex_match(line, m, kLine)
                      ? m[1].str() + " " + m[3].str()
                      : "?? " + line);
  }
  return out;
}

// `text` as a msg="..." value of the standard-error log shows it.
std::string LogQuoted(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Only quotes and backslashes are handled: `key "a"` becomes `key \"a\"`. A line break is
    // passed through, although the log shows it as \n, so the text must be a single line.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Compares whole lines, level included. A negative check with it passes as soon as one character
// differs, so its text must follow the service's wording exactly.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives each test its own directory for the configuration and log files, and runs the real binary
// on fixed ports. The usual path is Config, Start, some requests, Stop, and only then a look at
// the output.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only names the path. The file does not exist until a test calls Config, and a test may put
    // something else there.
    config_ = (dir_ / "quillmark.yaml").string();
    // Only the private /var/log is ever cleared.
    if (PrivateVarLog()) fs::remove_all(fs::path(kDefaultLog).parent_path());
  }

  // Replaces what an earlier call wrote. The temporary stream closes at the end of the statement,
  // so the text is on disk before a process is started.
  void Config(const std::string& body) { std::ofstream(config_) << body; }

  // Starts the binary and waits until it serves on `port`.
  std::unique_ptr<Process> Start(std::vector<std::string> args,
                                 int port = 9123) {
    auto p = std::make_unique<Process>(test_support::Program(), args);
    // Waits for the banner. When it does not come, the expectation prints standard error, which
    // normally holds the reason, and the test goes on.
    EXPECT_TRUE(p->WaitForStdout([port](const std::string& out) {
      return out == Banner(port);
    })) << p->Stderr();
    // The banner alone does not prove that the port accepts connections, so this tries up to 500
    // times with 10 ms between, about 5 s. It connects without sending a request and so uses up no
    // rate-limit token. Running out of tries is not reported here; the test's first request will
    // fail instead.
    for (int i = 0; i < 500; ++i) {
      if (test_support::Connection(static_cast<unsigned short>(port))
              .connected())
        break;
      std::this_thread::sleep_for(10ms);
    }
    return p;
  }

  // Stops the service the way an operator does and returns its exit status.
  std::optional<int> Stop(Process& p) {
    // The service catches SIGTERM and shuts down in order, so a good stop ends with status 0 and
    // not with death by a signal. Waiting for the end also means that the output and the log are
    // complete when a test reads them.
    p.Signal(SIGTERM);
    return p.Wait();
  }

  // Must stay ahead of dir_, which is bound to its path: members are initialised in the order of
  // declaration.
  test_support::TempDir temp_{"quillmark-config"};
  const fs::path& dir_ = temp_.path();
  std::string config_;
};

// A macro because GTEST_SKIP returns from the function it stands in. Inside a helper function it
// would leave only the helper, and the test body would run on.
#define REQUIRE_PRIVATE_VAR_LOG() \
  if (!PrivateVarLog()) GTEST_SKIP() << "needs a private /var/log"

// The path is never created, so both the service settings and the log path come from
// DefaultConfig.
TEST_F(ConfigTest, MissingFileKeepsEveryDefault) {
  REQUIRE_PRIVATE_VAR_LOG();
  const std::string missing = (dir_ / "missing.yaml").string();
  auto p = Start({"--config", missing});
  EXPECT_EQ(Get(9123, "/healthz")->result_int(), 200);
  EXPECT_EQ(Stop(*p), 0);
  // Compared as a whole: once the log is set up, nothing more may appear on standard error, so the
  // text ends with the first pass over the file.
  EXPECT_EQ(WithoutCollectorLines(p->Stderr()),
            "level=info msg=\"quillmark version: 1.0.0\\n\"\n"
            "level=error msg=\"Failed to read config file: open " +
                missing +
                ": no such file or directory\"\n"
                "level=info msg=\"Use default config\"\n");
  // This line is in the log file, so it was written after setupLog, by a later look at the same
  // path than the one reported on standard error.
  const auto log = Messages(ReadFile(kDefaultLog));
  EXPECT_TRUE(Contains(log, "ERROR " + missing + " file not found"))
      << ReadFile(kDefaultLog);
}

TEST_F(ConfigTest, OnlyAPortChangesOnlyThePort) {
  REQUIRE_PRIVATE_VAR_LOG();
  // The file is decoded over the defaults, so the address and the log path keep their values. The
  // banner on 9200 and the log at its default path show both.
  Config("port: 9200\n");
  auto p = Start({"-c", config_}, 9200);
  EXPECT_EQ(Get(9200, "/healthz")->result_int(), 200);
  EXPECT_EQ(Stop(*p), 0);
  EXPECT_NE(p->Stderr().find("Loaded config file from: " + config_),
            std::string::npos);
  const auto log = Messages(ReadFile(kDefaultLog));  // the default log settings
  EXPECT_TRUE(Contains(log, "INFO Server is running on 0.0.0.0:9200"));
}

TEST_F(ConfigTest, AQuotedPortIsATypeErrorOfTheFirstPassOnly) {
  REQUIRE_PRIVATE_VAR_LOG();
  Config(
      "port: \"9200\"\naddress: 127.0.0.1\nscrape_uri: "
      "https://example.test/\n");
  auto p =
      Start({"-c", config_}, 9123);  // every service setting at its default
  EXPECT_EQ(Stop(*p), 0);
  EXPECT_NE(
      p->Stderr().find("level=error msg=\"Failed to parse config file: line 1: "
                       "cannot unmarshal !!str"),
      std::string::npos)
      << p->Stderr();
  EXPECT_NE(p->Stderr().find("level=info msg=\"Use default config\"\n"),
            std::string::npos);
  const auto log = Messages(ReadFile(kDefaultLog));
  // SetUp writes this line to the log file when Unpack fails. Its absence shows that the second
  // pass took the file despite the quoted port.
  EXPECT_FALSE(Contains(log, "INFO Use default config"))
      << ReadFile(kDefaultLog);
}

TEST_F(ConfigTest, AnEmptyFileLoadsButCannotBeUnpacked) {
  // An empty file cannot name a private log path: the default one is used.
  REQUIRE_PRIVATE_VAR_LOG();
  // The two passes differ here: the first accepts a file without any document as one that changes
  // nothing, the second reports EOF.
  Config("");
  auto p = Start({"-c", config_});
  EXPECT_EQ(Stop(*p), 0);
  EXPECT_EQ(WithoutCollectorLines(p->Stderr()),
            "level=info msg=\"quillmark version: 1.0.0\\n\"\n"
            "level=info msg=\"Loaded config file from: " +
                config_ +
                "\"\n"
                "level=info msg=\"CommonConfig file loaded\"\n");
  const auto log = Messages(ReadFile(kDefaultLog));
  EXPECT_TRUE(Contains(log, "ERROR Failed to unpack config: EOF"));
  EXPECT_TRUE(Contains(log, "INFO Use default config"));
}

// The failure table: what each kind of bad file gives on standard error
// (first pass) and in the log file at its default path (second pass).
TEST_F(ConfigTest, BadFilesKeepTheDefaultsAndSayWhy) {
  REQUIRE_PRIVATE_VAR_LOG();
  struct Case {
    const char* name;
    std::string body;  // empty: the configuration path is a directory
    // Looked for anywhere in standard error, so only the telling part of the line is given.
    std::string stderr_part;
    // Each entry is the beginning of a line, and the list must be complete: an empty one means
    // that the second pass logs nothing.
    std::vector<std::string> log_lines;
  };
  // The oversized body is 2 << 20, that is 2097152 bytes, twice the limit of 1048576. A file of
  // comments alone holds no document and gives EOF like an empty one, while "---", "~" and "null"
  // each make one null document.
  const Case cases[] = {
      // It opens: a read failure is not an open failure.
      {"unreadable",
       "",
       "level=error msg=\"Failed to read config file: read ",
       {"ERROR Failed to unpack config: read ", "INFO Use default config"}},
      {"over the size limit",
       std::string(2 << 20, '#'),
       "level=error msg=\"Failed to read config file: read ",
       {"ERROR Failed to unpack config: read ", "INFO Use default config"}},
      // One null document is a document: it decodes to no change.
      {"null document",
       "---\n",
       "level=info msg=\"CommonConfig file loaded\"",
       {}},
      {"tilde", "~\n", "level=info msg=\"CommonConfig file loaded\"", {}},
      {"null", "null\n", "level=info msg=\"CommonConfig file loaded\"", {}},
      {"comments only",
       "# nothing\n",
       "level=info msg=\"CommonConfig file loaded\"",
       {"ERROR Failed to unpack config: EOF", "INFO Use default config"}},
      {"syntax error",
       "port: [9200\n",
       "level=error msg=\"Failed to parse config file: yaml: ",
       {"ERROR Failed to unpack config: yaml: ", "INFO Use default config"}},
      {"bad scrape key",
       "insecure: maybe\n",
       "level=info msg=\"CommonConfig file loaded\"",
       {"ERROR Failed to unpack config: line 1: cannot unmarshal !!str "
        "\"maybe\" into bool",
        "INFO Use default config"}},
      {"unknown keys only",
       "colour: blue\n",
       "level=info msg=\"CommonConfig file loaded\"",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A previous case may have left a directory under this name, which could not be opened for
    // writing as a file.
    fs::remove_all(config_);
    // Each case starts without a log, so the lines counted below are its own.
    fs::remove_all(fs::path(kDefaultLog).parent_path());
    if (c.body.empty()) {
      fs::create_directory(config_);
    } else {
      Config(c.body);
    }
    // Every case must still serve on the default port: none of these files may end start-up.
    auto p = Start({"-c", config_});
    ASSERT_EQ(Stop(*p), 0);
    EXPECT_NE(p->Stderr().find(c.stderr_part), std::string::npos)
        << p->Stderr();
    const auto log = Messages(ReadFile(kDefaultLog));
    // The unpack lines come after set-up and before the two Run lines.
    const auto at = std::find(log.begin(), log.end(),
                              "INFO Server is running on 0.0.0.0:9123");
    // Has to be an assertion that ends the test, since at + 1 below is not valid for the end
    // iterator.
    ASSERT_NE(at, log.end());
    // Takes what lies between the "Server is running" line and the last seven lines, which belong
    // to running and stopping. With 12 lines and the marker at index 2, that is indices 3 and 4. A
    // line added to or removed from the service's run or stop sequence shifts this window, and the
    // 7 must follow.
    std::vector<std::string> between(at + 1, log.end() - 7);
    // Ends the test on a mismatch, because the loop below indexes log_lines by the position in
    // between.
    ASSERT_EQ(between.size(), c.log_lines.size()) << ReadFile(kDefaultLog);
    for (std::size_t i = 0; i < between.size(); ++i) {
      EXPECT_TRUE(between[i].starts_with(c.log_lines[i])) << between[i];
    }
  }
}

// A file that names a web configuration never falls back to the defaults,
// which serve plain HTTP to anyone: when it does not parse, or names it
// under a misspelt key, start-up ends. Without one, a bad file keeps the
// defaults as before.
TEST_F(ConfigTest, AFileNamingAWebConfigurationServesItOrNothing) {
  REQUIRE_PRIVATE_VAR_LOG();
  const std::string web = (dir_ / "web.yml").string();
  const std::string named = "web_config_file: " + web + "\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: serves plain HTTP with the defaults
  };
  // The cases reach the key by different ways: from the parsed tree for the type error, from the
  // raw text for the syntax error, and from the first part of the file for the oversized one.
  // There the key stands ahead of 2097152 filler bytes, so it falls within the part that is read.
  const Case cases[] = {
      {"type error elsewhere", named + "self_metrics: maybe\n",
       "config file " + config_ +
           " names a web configuration "
           "(web_config_file) but does not parse, so it cannot be used: line "
           "2: "
           "cannot unmarshal !!str \"maybe\" into bool"},
      {"syntax error", "port: [9200\n" + named,
       "config file " + config_ +
           " names a web configuration "
           "(web_config_file) but does not parse, so it cannot be used: "
           "yaml: "},
      {"too large to read whole", named + std::string(2 << 20, '#') + "\n",
       "config file " + config_ +
           " names a web configuration (web_config_file) but cannot be "
           "read, so it cannot be used: read " +
           config_ + ": file larger than 1048576 bytes"},
      {"misspelt key", "web_config: " + web + "\n",
       "config file " + config_ +
           ": unknown key \"web_config\" looks like "
           "web_config_file; it would be ignored and the endpoint served "
           "without its web configuration"},
      {"type error, plain HTTP asked for",
       "web_config_file: \"\"\nself_metrics: maybe\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log section goes after the body, so it does not shift the line numbers in the expected
    // errors.
    Config(c.body + "log:\n  log_path: " + (dir_ / "q.log").string() + "\n");
    if (c.error.empty()) {
      auto p = Start({"-c", config_});
      EXPECT_EQ(Get(9123, "/healthz")->result_int(), 200);
      EXPECT_EQ(Stop(*p), 0);
      continue;
    }
    // Started directly, not through Start, which would wait for a banner that must not come here.
    Process p(test_support::Program(), {"-c", config_});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stdout(), "");  // no banner, no port
    const std::string err = WithoutCollectorLines(p.Stderr());
    // The misspelt key stands in quotes in the message, and the log escapes them. The plain line
    // checked further down has them unescaped.
    EXPECT_NE(err.find("level=error msg=\"SetUp error: " + LogQuoted(c.error)),
              std::string::npos)
        << err;
    // The last line is the error itself, as the operator reads it.
    EXPECT_NE(err.rfind("\n" + c.error), std::string::npos) << err;
    // This line would mean that loadConfig had fallen back to the defaults.
    EXPECT_EQ(err.find("Use default config"), std::string::npos) << err;
  }
}

// Users without TLS are allowed (behind a TLS-terminating proxy), but the
// operator is told at start that their passwords cross the network in clear.
TEST_F(ConfigTest, BasicAuthWithoutTlsIsAWarning) {
  const std::string web = (dir_ / "web.yml").string();
  const std::string log = (dir_ / "q.log").string();
  // bcrypt of "secret" at cost 4.
  std::ofstream(web) << "basic_auth_users:\n  alice: "
                        "$2b$04$NzfWWaOFUgED1Znzs/"
                        "6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m\n";
  Config("web_config_file: " + web + "\nlog:\n  log_path: " + log + "\n");
  auto p = Start({"-c", config_});
  // The health route asks for credentials too: the web configuration covers more than the metrics.
  EXPECT_EQ(Get(9123, "/healthz")->result_int(), 401);
  // "alice:secret"
  EXPECT_EQ(
      Get(9123, "/healthz", "GET", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n")
          ->result_int(),
      200);
  EXPECT_EQ(Stop(*p), 0);
  EXPECT_TRUE(Contains(Messages(ReadFile(log)),
                       "WARNING The web configuration file " + web +
                           " sets basic_auth_users without TLS: passwords "
                           "travel in clear text, so serve it only behind a "
                           "TLS-terminating proxy"))
      << ReadFile(log);
}

// In a container the service log goes where the runtime collects it:
// standard error, in the log file's form, never rotated, with no error
// about it however small the limits.
TEST_F(ConfigTest, ALogPathOfStandardErrorIsAStreamNeverRotated) {
  // A limit of one byte and an age of one nanosecond are passed by the first line written, so an
  // ordinary file would be due for rotation at once.
  Config(
      "port: 9201\nlog:\n  log_path: /dev/stderr\n  max_size: 1\n"
      "  max_age: 1ns\n");
  auto p = Start({"-c", config_}, 9201);
  EXPECT_EQ(Get(9201, "/healthz")->result_int(), 200);
  EXPECT_EQ(Stop(*p), 0);
  const std::string err = WithoutCollectorLines(p->Stderr());
  const auto lines = Messages(err.substr(err.find("[INFO]")));
  EXPECT_TRUE(Contains(lines, "INFO Server is running on 0.0.0.0:9201")) << err;
  EXPECT_TRUE(Contains(lines, "INFO Exit exporter server completed")) << err;
  EXPECT_EQ(err.find("Failed to write to log"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists("/dev/stderr.1"));
}

TEST_F(ConfigTest, AnEmptyLogMappingEndsStartUp) {
  // A key without a value clears the whole log section instead of keeping its defaults. The
  // maximum size is then empty, and ParseBytes refuses it in setupLog.
  Config("log:\n");
  Process p(test_support::Program(), {"-c", config_});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Stdout(), "");  // no banner, no port
  const std::string error = "strconv.ParseFloat: parsing \"\": invalid syntax";
  // The same error shows up at each level it passes: once from setupLog, once from SetUp, once
  // more from SetUp's caller, and last as a bare line. All of it is on standard error because
  // logger::Init was not reached.
  EXPECT_EQ(WithoutCollectorLines(p.Stderr()),
            "level=info msg=\"quillmark version: 1.0.0\\n\"\n"
            "level=info msg=\"Loaded config file from: " +
                config_ +
                "\"\n"
                "level=info msg=\"CommonConfig file loaded\"\n"
                "level=error msg=\"Parsing log size failed: "
                "strconv.ParseFloat: parsing "
                "\\\"\\\": invalid syntax\"\n"
                "level=error msg=\"SetUp error: strconv.ParseFloat: parsing "
                "\\\"\\\": invalid "
                "syntax\"\n"
                "level=error msg=\"SetUp error: strconv.ParseFloat: parsing "
                "\\\"\\\": invalid "
                "syntax\"\n" +
                error + "\n");
}

// A collector switched off is never called: none of its families, no error
// metric, no line in the collectors' log. An unknown name is a warning.
TEST_F(ConfigTest, CollectorsSwitchedOffAreNeverCalled) {
  const std::string log_path = (dir_ / "q.log").string();
  // Uses two spellings, false and off, which must both switch a collector off.
  Config(
      "collectors:\n  runit: false\n  supervisord: off\n  bogus: false\n"
      "log:\n  log_path: " +
      log_path + "\n");
  auto p = Start({"-c", config_});
  const auto res = Get(9123, "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  const std::string& body = res->body();
  EXPECT_EQ(body.find("node_runit_"), std::string::npos);
  EXPECT_EQ(body.find("node_supervisord_"), std::string::npos);
  // The counter-check: a collector left on still reports, so the missing names above are not due
  // to an empty answer. The space at the end keeps longer metric names from matching.
  EXPECT_NE(body.find("node_processes_threads "), std::string::npos);
  EXPECT_EQ(Stop(*p), 0);
  EXPECT_EQ(p->Stderr().find("Error updating runit"), std::string::npos);
  EXPECT_EQ(p->Stderr().find("Error updating supervisord"), std::string::npos);
  // Found in the log file and not on standard error, since the collectors are chosen after the log
  // is set up.
  EXPECT_TRUE(Contains(
      Messages(ReadFile(log_path)),
      "WARNING Unknown collector \"bogus\" in collectors, ignored; the "
      "collectors are interrupts, logind, processes, runit, schedstat, "
      "softirqs, supervisord, systemd"));
}

// self_metrics adds the agent's own families; the collectors switched off
// have no series of theirs there either.
TEST_F(ConfigTest, SelfMetricsDescribeTheAgentAndItsCollectors) {
  Config("self_metrics: true\ncollectors:\n  runit: false\nlog:\n  log_path: " +
         (dir_ / "q.log").string() + "\n");
  auto p = Start({"-c", config_});
  const auto res = Get(9123, "/metrics");
  ASSERT_TRUE(res);
  const std::string& body = res->body();
  // The line break in front ties each name to the start of a line, so the HELP and TYPE comments
  // do not count. For systemd only a duration is required, whatever its value, while processes
  // must also report success.
  for (const char* family :
       {"\nprocess_cpu_seconds_total ", "\nprocess_open_fds ",
        "\nprocess_max_fds ", "\nprocess_virtual_memory_bytes ",
        "\nprocess_resident_memory_bytes ", "\nprocess_start_time_seconds ",
        "\nquillmark_build_info{version=\"",
        "\nquillmark_collector_duration_seconds{collector=\"systemd\"} ",
        "\nquillmark_collector_success{collector=\"processes\"} 1\n"}) {
    EXPECT_NE(body.find(family), std::string::npos) << family;
  }
  std::size_t successes = 0;
  // Each search starts one byte after the last hit; starting at the hit itself would find it for
  // ever.
  for (auto at = body.find("\nquillmark_collector_success{");
       at != std::string::npos;
       at = body.find("\nquillmark_collector_success{", at + 1)) {
    ++successes;
  }
  // The warning in the test for switched-off collectors lists eight names; less runit, that leaves
  // 7.
  EXPECT_EQ(successes, 7u);  // every collector but runit
  EXPECT_EQ(body.find("collector=\"runit\""), std::string::npos);
  EXPECT_EQ(Stop(*p), 0);
}

TEST_F(ConfigTest, AnUnknownLevelMeansWarningsOnly) {
  const std::string log_path = (dir_ / "q.log").string();
  Config("log:\n  level: Verbose\n  log_path: " + log_path + "\n");
  auto p = Start({"-c", config_});
  EXPECT_EQ(Stop(*p), 0);
  // The whole log is compared: the usual INFO lines about starting and stopping must be missing,
  // which proves that the level in force is warn. The level is reported in lower case although the
  // file has a capital.
  EXPECT_EQ(Messages(ReadFile(log_path)),
            (std::vector<std::string>{
                "WARNING unknown log level: verbose, use default level: warn",
                "WARNING support level is [debug,info,warn]",
            }));
}

TEST_F(ConfigTest, TheCommandLineScrapeUriWins) {
  const std::string log_path = (dir_ / "q.log").string();
  Config("scrape_uri: http://from.file/\nlog:\n  log_path: " + log_path + "\n");
  // Both sources give a URI. SetUp unpacks the one from the file first and then overwrites it.
  auto p = Start({"-c", config_, "-s", "https://from.flag/"});
  EXPECT_EQ(Stop(*p), 0);
  // SetUp logs this only when the flag holds a value. The test sees the message, not the URI in
  // use.
  EXPECT_TRUE(Contains(Messages(ReadFile(log_path)),
                       "INFO Using command-line parameters to override "
                       "configuration parameters"));
}

TEST_F(ConfigTest, RateLimitingRefusesTheFourthOfFourRequests) {
  const std::string log_path = (dir_ / "q.log").string();
  Config("log:\n  log_path: " + log_path + "\n");
  // Three tokens for each second. The flags are given both with "=" and as two arguments, and both
  // forms must work.
  auto p = Start({"-c", config_, "--use_ratelimit", "--rate_limit_size=3",
                  "--rate_limit_interval", "1s"});
  std::vector<std::future<std::optional<test_support::Reply>>> replies;
  for (int i = 0; i < 4; ++i) {
    // The async policy starts every request on a thread of its own at once, so that all four fall
    // within the same one-second interval.
    replies.push_back(
        std::async(std::launch::async, [] { return Get(9123, "/healthz"); }));
  }
  int ok = 0, limited = 0;
  for (auto& r : replies) {
    const auto reply = r.get();
    ASSERT_TRUE(reply);
    // Which request is refused depends on timing, so only the totals are checked: 3 served and 1
    // limited.
    if (reply->result_int() == 200) ++ok;
    if (reply->result_int() == 429) {
      ++limited;
      // Body and type are the ones Request::Fail writes: the text of the error as it is, with no
      // line end.
      EXPECT_EQ(reply->body(), "rate limited");
      EXPECT_EQ((*reply)["Content-Type"], "text/html");
    }
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(limited, 1);
  // 100 ms longer than the interval, so that tokens are available again for the next request.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Get(9123, "/metrics")->result_int(), 200);
  EXPECT_EQ(Stop(*p), 0);
}

TEST_F(ConfigTest, ABadRateLimitSizeLeavesRateLimitingOff) {
  const std::string log_path = (dir_ / "q.log").string();
  Config("log:\n  log_path: " + log_path + "\n");
  // The size of 0 is refused when the limiter is created, but this does not end start-up: the
  // service runs without the middleware, and all five requests get through.
  auto p = Start({"-c", config_, "--use_ratelimit", "--rate_limit_size=0"});
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Get(9123, "/healthz")->result_int(), 200);
  EXPECT_EQ(Stop(*p), 0);
  EXPECT_TRUE(Contains(Messages(ReadFile(log_path)),
                       "ERROR ratelimit middleware init error: limit must be "
                       "greater than zero"));
}

TEST_F(ConfigTest, FlagErrorsAndHelpEndTheProcess) {
  // Started directly, since a process that ends while reading its flags prints no banner.
  Process bad(test_support::Program(), {"--no-config"});
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_TRUE(bad.Stderr().ends_with(
      "quillmark: error: unknown long flag '--no-config', try --help\n"))
      << bad.Stderr();
  // Help wins over the unknown flag after it, so the status is 0 and not 1. The usage text goes to
  // standard error.
  Process help(test_support::Program(), {"--help", "--bogus"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Stderr().find("usage: quillmark [<flags>]\n\nFlags:\n"),
            std::string::npos)
      << help.Stderr();
}

TEST_F(ConfigTest, AnInvalidScrapeUriIsClearedWithTwoWarnings) {
  const std::string log_path = (dir_ / "q.log").string();
  Config("log:\n  log_path: " + log_path + "\n");
  // The URI is well formed, so it passes the parser and fails on its scheme: ValidateURI accepts
  // only http and https.
  auto p = Start({"-c", config_, "-s", "ftp://example.test/"});
  EXPECT_EQ(Stop(*p), 0);
  // On standard error because the flags are parsed before the log is set up.
  EXPECT_NE(p->Stderr().find(
                "level=warning msg=\"Invalid scrape uri: unsupported scheme: "
                "ftp\"\nlevel=warning msg=\"Use default scrape uri: \"\n"),
            std::string::npos)
      << p->Stderr();
  // The cleared value is empty, so SetUp skips the override and does not log this line.
  EXPECT_FALSE(Contains(Messages(ReadFile(log_path)),
                        "INFO Using command-line parameters to override "
                        "configuration parameters"));
}

}  // namespace
