// What the built binary writes to standard error: syslog priorities when
// that is the journal's stream, and the texts the documents quote.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::Process;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The collectors' log stamps its lines with the second they were written.
std::string WithoutTimes(const std::string& line) {
  static const std::regex kStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(line, kStamp, "T ");
}

// The syslog priority a line of standard error should carry: its level, or
// error for the last line, which is the failure itself.
char PriorityOf(const std::string& line) {
  static const std::regex kLevel(
      R"(^(?:T (DEBUG|INFO|WARN|ERROR) |level=(debug|info|warning|error) ))");
  std::smatch m;
  if (!std::regex_search(line, m, kLevel)) return '3';
  const std::string level = m[1].matched ? m[1].str() : m[2].str();
  if (level == "ERROR" || level == "error") return '3';
  if (level == "WARN" || level == "warning") return '4';
  if (level == "INFO" || level == "info") return '6';
  return '7';
}

class StandardErrorTest : public ::testing::Test {
 protected:
  // Runs the binary on `config_` through a shell that sets JOURNAL_STREAM
  // to `stream`, where "self" means standard error's own device and inode
  // (what systemd sets when it connects standard error to the journal).
  std::string Run(const std::string& stream) {
    const std::string set =
        stream == "self"
            ? "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) "
            : (stream.empty() ? "" : "JOURNAL_STREAM=" + stream + " ");
    Process p("/bin/sh",
              {"-c", "unset JOURNAL_STREAM; " + set + "exec \"$0\" -c \"$1\"",
               test_support::Program(), config_});
    EXPECT_EQ(p.Wait(), 1);
    return p.Stderr();
  }

  test_support::TempDir temp_{"quillmark-stderr"};
  const fs::path& dir_ = temp_.path();
  const std::string config_ = (dir_ / "quillmark.yaml").string();
};

// A start that fails after writing every kind of line: the collectors'
// warnings, the service log's information and errors, and the failure.
TEST_F(StandardErrorTest,
       TheJournalGetsEachLinesPriorityAndNothingElseChanges) {
  std::ofstream(config_) << "web_config_file: " << (dir_ / "web.yml").string()
                         << "\nself_metrics: maybe\n";
  const std::string plain = Run("");
  ASSERT_NE(plain.find("level=error msg=\"SetUp error: "), std::string::npos)
      << plain;
  ASSERT_NE(plain.find(" WARN This collector is deprecated"), std::string::npos)
      << plain;

  // Another stream's numbers, or none that parse: byte for byte as without.
  for (const char* other : {"1:1", "garbage", "8:", ":"}) {
    SCOPED_TRACE(other);
    const std::string got = Run(other);
    EXPECT_EQ(Lines(WithoutTimes(got)), Lines(WithoutTimes(plain)));
    EXPECT_EQ(got.find('<'), std::string::npos) << got;
  }

  // The journal's own stream: the same lines, each after its priority.
  const std::vector<std::string> journaled = Lines(Run("self"));
  const std::vector<std::string> lines = Lines(plain);
  ASSERT_EQ(journaled.size(), lines.size()) << plain;
  std::string priorities;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string want = WithoutTimes(lines[i]);
    const char priority = PriorityOf(want);
    priorities += priority;
    const std::string prefix{'<', priority, '>'};
    EXPECT_EQ(WithoutTimes(journaled[i]), prefix + want);
  }
  // Warnings, information and errors all seen.
  for (const char p : {'3', '4', '6'}) {
    EXPECT_NE(priorities.find(p), std::string::npos) << priorities;
  }
}

// `text` with every run of blanks and line ends as one space, so that a
// quotation wrapped across lines reads as one.
std::string OneLine(const std::string& text) {
  static const std::regex kBlanks(R"(\s+)");
  return std::regex_replace(text, kBlanks, " ");
}

// A pattern for a quoted text in which "…" or "..." stands for anything.
std::regex QuotedPattern(const std::string& quoted) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  for (std::string_view rest = quoted; !rest.empty();) {
    const std::size_t dots = std::min(rest.find("..."), rest.find("…"));
    const std::string plain(rest.substr(0, dots));
    pattern += std::regex_replace(plain, kSpecial, "\\$&");
    if (dots == std::string_view::npos) break;
    pattern += ".*";
    rest.remove_prefix(dots + 3);  // "..." and "…" (in UTF-8) alike
  }
  return std::regex(pattern);
}

// What the README and the manual pages quote of the agent's own lines is
// what it writes, for each text that is fixed but for the paths and causes
// in it ("…").
TEST_F(StandardErrorTest, TheDocumentsQuoteWhatTheAgentWrites) {
  const std::string web = (dir_ / "web.yml").string();
  const std::string log = (dir_ / "q.log").string();
  const std::string named =
      "web_config_file: " + web + "\nlog:\n  log_path: " + log + "\n";
  struct Case {
    const char* doc;
    std::string quoted;
    std::string config;
    std::string web;      // the web configuration's text, when there is one
    bool in_log = false;  // in the log file, not on standard error
  };
  const std::string off = "collectors:\n  runit: false\n  supervisord: false\n";
  const std::string deprecated =
      "This collector is deprecated and will be removed in the next major "
      "version release.";
  const Case cases[] = {
      {"README.md", "SetUp error: config file …", "port: [9200\n" + named, ""},
      {"docs/man/quillmark.yaml.5.scd", "SetUp error: config file ...",
       "port: [9200\n" + named, ""},
      {"docs/man/quillmark.yaml.5.scd", "Failed to parse config file: ...",
       "port: [9200\n" + named, ""},
      // Too large to be read, with a web configuration named at its start.
      {"docs/man/quillmark.yaml.5.scd", "Failed to read config file: ...",
       named + std::string(2 << 20, '#') + "\n", ""},
      {"README.md", "web configuration file …: …", named, ""},
      {"README.md", "SetUp error: web configuration file …: …", named, "",
       true},
      {"README.md", "the web configuration secures nothing: …", named, "---\n"},
      {"README.md", deprecated, off + named, ""},
      {"docs/man/quillmark.yaml.5.scd", deprecated, off + named, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + ": " + c.quoted);
    std::ifstream in(std::string(QUILLMARK_SOURCE_DIR "/") + c.doc);
    const std::string doc{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(OneLine(doc).find("\"" + c.quoted + "\""), std::string::npos);

    std::ofstream(config_) << c.config;
    fs::remove(web);
    if (!c.web.empty()) std::ofstream(web) << c.web;
    fs::remove(log);
    std::string out = Run("");
    if (c.in_log) {
      std::ifstream f(log);
      out.assign(std::istreambuf_iterator<char>(f), {});
    }
    EXPECT_TRUE(std::regex_search(out, QuotedPattern(c.quoted))) << out;
  }
  // One line each from runit and supervisord, though both are off.
  std::ofstream(config_) << off << named;
  const std::string out = Run("");
  EXPECT_NE(out.find(deprecated), out.rfind(deprecated)) << out;
}

}  // namespace
