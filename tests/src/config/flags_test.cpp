/*
 * Checks the program's flags from the command line to the values other code reads. The parsing and
 * help tests build a flag set over a local FlagValues, while the last two suites go through
 * SetCommandLine and then Parse, which fills the process-wide values that Flags returns or ends
 * the process. The scrape settings tests swap the default logger's output for a capture, so the
 * warnings can be compared line by line.
 */
#include "src/config/flags.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/config/command_line.h"
#include "src/logger/logger.h"
#include "tests/support/log_capture.h"

namespace config {

// Lets gtest show readable values when a comparison fails. It is found through the namespace of
// FlagValues, so it has to stay in config and outside the unnamed namespace below.
void PrintTo(const FlagValues& v, std::ostream* os) {
  *os << "{scrape_uri=" << v.scrape_uri << " insecure=" << v.insecure
      << " config=" << v.config << " interval=" << v.rate_limit_interval.count()
      << "ns size=" << v.rate_limit_size << " use_ratelimit=" << v.use_ratelimit
      << "}";
}

namespace {

using namespace std::chrono_literals;

// Values no flag's default has, so a flag left unset by the parse shows.
FlagValues Stale() {
  return {.scrape_uri = "stale",
          .insecure = true,
          .config = "stale",
          .rate_limit_interval = -1ns,
          .rate_limit_size = -1,
          .use_ratelimit = true};
}

// Starts from the struct's defaults and lets the callback alter them in place, so a case names
// just the fields that differ.
template <typename F>
FlagValues DefaultsWith(F change) {
  FlagValues v;
  change(v);
  return v;
}

TEST(FlagsTest, DefaultsBeforeAndWithoutParsing) {
  // Holds while no earlier test has run Parse in this process; ParseTest, which does, is declared
  // last, and the death tests parse in a child process.
  EXPECT_EQ(Flags(), FlagValues{});
  // The defaults are spelled out here so that a change to the struct's initializers fails the
  // test. Parsing no arguments over stale values must then produce the same set, which shows that
  // the parse itself writes each default.
  const FlagValues want{.scrape_uri = "",
                        .insecure = false,
                        .config = "/etc/zorvik-exporter/quillmark.yaml",
                        .rate_limit_interval = 1s,
                        .rate_limit_size = 100,
                        .use_ratelimit = false};
  EXPECT_EQ(FlagValues{}, want);
  FlagValues v = Stale();
  ASSERT_TRUE(NewFlagSet("quillmark", v).Parse({}).has_value());
  EXPECT_EQ(v, want);
}

TEST(FlagsTest, CommandLines) {
  const FlagValues config_a =
      DefaultsWith([](FlagValues& v) { v.config = "/tmp/a.yaml"; });
  // A non-empty error is looked at first, so want is ignored in those cases and left as {}. With
  // an empty error, nullopt stands for help and a value for a normal parse.
  struct Case {
    std::vector<std::string> args;
    std::optional<FlagValues> want;  // nullopt: help
    std::string_view error = {};
  };
  // Arguments are handled from the left and the first help or error decides: --help before --bogus
  // gives help, the reverse gives the error, and a bad number before --help is still reported. Of
  // a flag and its --no- form the later one wins. Integers may carry a base prefix, so 0x20 gives
  // 32. A short flag takes its value from the next argument, not from text attached to it.
  const Case kCases[] = {
      {{"--config=/tmp/a.yaml"}, config_a},
      {{"--config", "/tmp/a.yaml"}, config_a},
      {{"-c", "/tmp/a.yaml"}, config_a},
      {{"-s", "http://h/m", "--insecure", "--rate_limit_interval=500ms",
        "--rate_limit_size", "0x20", "--use_ratelimit"},
       FlagValues{.scrape_uri = "http://h/m",
                  .insecure = true,
                  .rate_limit_interval = 500ms,
                  .rate_limit_size = 32,
                  .use_ratelimit = true}},
      {{"--use_ratelimit", "--no-use_ratelimit"}, FlagValues{}},
      {{"--no-insecure"}, FlagValues{}},
      {{"--help"}, std::nullopt},
      {{"--insecure", "--help", "--bogus"}, std::nullopt},
      {{"--no-config"}, {}, "unknown long flag '--no-config'"},
      {{"--use_ratelimit=true"}, {}, "unexpected argument 'true'"},
      {{"--rate_limit_size=abc"},
       {},
       R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--rate_limit_interval=5"},
       {},
       R"(time: missing unit in duration "5")"},
      {{"-sc", "x"}, {}, "expected argument for flag '-s'"},
      {{"-c/path"}, {}, "expected argument for flag '-c'"},
      {{"--insecure", "extra"}, {}, "unexpected argument 'extra'"},
      {{"--", "a", "b"}, {}, "unexpected arguments 'a b'"},
      {{"--bogus", "--help"}, {}, "unknown long flag '--bogus'"},
      {{"--rate_limit_size=1x", "--help"},
       {},
       R"(strconv.ParseInt: parsing "1x": invalid syntax)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Fresh stale values for each case: a flag missing from the arguments must come back as its
    // default, not as what was there before.
    FlagValues v = Stale();
    const flags::ParseResult got = NewFlagSet("quillmark", v).Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    } else if (!c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, flags::Parsed::kHelp);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, flags::Parsed::kOk);
      EXPECT_EQ(v, *c.want);
    }
  }
}

TEST(FlagsTest, HelpAtEightyColumns) {
  // The help text takes its defaults from the flag set built over v. A string default is shown in
  // quotes, an empty one is replaced by the flag's name in capitals, and switches show no value.
  FlagValues v;
  EXPECT_EQ(NewFlagSet("quillmark", v).Help(80),
            R"(usage: quillmark [<flags>]

Flags:
  --help           Show help.
  -s, --scrape_uri=SCRAPE_URI
                   Scrape URI
  --insecure       Ignore server certificate if using https, Default: false.
  -c, --config="/etc/zorvik-exporter/quillmark.yaml"
                   Configuration file
  --rate_limit_interval=1s
                   rate limit interval
  --rate_limit_size=100
                   rate limit size
  --use_ratelimit  use rate limit
)");
}

// Descriptions start at column 19, which leaves 40 - 19 = 21 characters. "https, Default: false."
// would need 22, so "false." moves to a line of its own. The flags themselves are not wrapped; one
// too long for its column puts the description on the next line.
TEST(FlagsTest, HelpAtFortyColumnsWrapsAtTwentyOne) {
  FlagValues v;
  EXPECT_EQ(NewFlagSet("qm", v).Help(40),
            R"(usage: qm [<flags>]

Flags:
  --help           Show help.
  -s, --scrape_uri=SCRAPE_URI
                   Scrape URI
  --insecure       Ignore server
                   certificate if using
                   https, Default:
                   false.
  -c, --config="/etc/zorvik-exporter/quillmark.yaml"
                   Configuration file
  --rate_limit_interval=1s
                   rate limit interval
  --rate_limit_size=100
                   rate limit size
  --use_ratelimit  use rate limit
)");
}

TEST(FlagsTest, ProgramNameIsTheLastPathElement) {
  struct Case {
    std::string_view path, want;
  };
  // A trailing slash is dropped before the last element is taken, the root stays "/", and an empty
  // path gives ".".
  constexpr Case kCases[] = {
      {"/usr/bin/quillmark", "quillmark"},
      {"./quillmark", "quillmark"},
      {"quillmark", "quillmark"},
      {"bin/quillmark/", "quillmark"},
      {"/", "/"},
      {"", "."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ProgramName(c.path), c.want);
  }
}

// Writes just the level and the message, so captured lines hold nothing that varies from run to
// run and can be compared whole.
class LevelAndMessage : public logger::Formatter {
 public:
  void Format(const logger::Entry& entry, std::string& out) const override {
    out += logger::LevelName(entry.level);
    out += ' ';
    out += entry.message;
  }
};

class ScrapeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::InitDefaultLog();
    logger::Logger::Default().SetFormatter(std::make_unique<LevelAndMessage>());
    logger::Logger::Default().SetOutput(
        std::make_unique<test_support::LogCapture>(&lines_));
  }
  void TearDown() override {
    // The capture dies with the test: put standard error back.
    logger::Logger::Default().SetOutput(std::make_unique<logger::FdOutput>(2));
    logger::InitDefaultLog();
  }
  // Filled by the capture through the pointer passed in SetUp, so it must outlive the capture's
  // time as the logger's output.
  std::vector<std::string> lines_;
};

TEST_F(ScrapeSettingsTest, InvalidUriIsClearedWithTwoWarnings) {
  constexpr std::string_view kInsecure =
      "warning Insecure mode enabled, this is not recommended for production "
      "use.";
  struct Case {
    std::string uri;
    bool insecure;
    std::string want_uri;
    std::vector<std::string> want_lines;
  };
  // An empty URI is accepted silently, and the scheme is matched without regard to case while the
  // URI keeps its spelling. "/metrics" parses but has no scheme, hence the message that ends after
  // the colon; "foo" already fails to parse. The insecure warning comes after those about the URI
  // and does not depend on them.
  const Case kCases[] = {
      {"", false, "", {}},
      {"http://localhost:9001/RPC2", false, "http://localhost:9001/RPC2", {}},
      {"HTTPS://h/x", false, "HTTPS://h/x", {}},
      {"/metrics",
       false,
       "",
       {"warning Invalid scrape uri: unsupported scheme: ",
        "warning Use default scrape uri: "}},
      {"ftp://h/x",
       false,
       "",
       {"warning Invalid scrape uri: unsupported scheme: ftp",
        "warning Use default scrape uri: "}},
      {"foo",
       true,
       "",
       {"warning Invalid scrape uri: invalid URI format: parse \"foo\": "
        "invalid URI for request",
        "warning Use default scrape uri: ", std::string(kInsecure)}},
      {"", true, "", {std::string(kInsecure)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    // All cases share one fixture, so lines from the previous case have to go first.
    lines_.clear();
    FlagValues v{.scrape_uri = c.uri, .insecure = c.insecure};
    CheckScrapeSettings(v);
    EXPECT_EQ(lines_, c.want_lines);
    EXPECT_EQ(v,
              (FlagValues{.scrape_uri = c.want_uri, .insecure = c.insecure}));
  }
}

// Parse exits on an error or on help, so each call runs in a child process and the parent checks
// its exit status and standard error. gtest runs suites named *DeathTest before the others.
TEST(ParseDeathTest, ErrorsAndHelpEndTheProcess) {
  const auto parse_as = [](std::vector<const char*> argv) {
    // The strings are literals and argv lives until the lambda ends, so the pointers stay valid
    // throughout Parse.
    SetCommandLine(static_cast<int>(argv.size()),
                   const_cast<char**>(argv.data()));
    Parse();
  };
  EXPECT_EXIT(parse_as({"/opt/bin/quillmark", "--no-config"}),
              ::testing::ExitedWithCode(1),
              "^quillmark: error: unknown long flag '--no-config', try "
              "--help\n$");
  // Help exits with 0 and also goes to standard error. The brackets are escaped because the
  // expectation is a regular expression, and without a closing $ just the start of the text is
  // checked.
  EXPECT_EXIT(parse_as({"./qm", "-s", "x", "--help"}),
              ::testing::ExitedWithCode(0),
              "^usage: qm \\[<flags>\\]\n\nFlags:\n");
}

TEST(ParseTest, FillsTheProcessWideValues) {
  std::vector<const char*> argv = {"quillmark",   "-s",
                                   "/metrics",    "-c",
                                   "/tmp/q.yaml", "--rate_limit_size=7"};
  SetCommandLine(static_cast<int>(argv.size()),
                 const_cast<char**>(argv.data()));
  Parse();
  // "/metrics" has no scheme, so an empty scrape_uri here shows that Parse also applies the scrape
  // settings check. Flags not given keep their defaults.
  EXPECT_EQ(Flags(), (FlagValues{.scrape_uri = "",
                                 .config = "/tmp/q.yaml",
                                 .rate_limit_size = 7}));
}

}  // namespace
}  // namespace config
