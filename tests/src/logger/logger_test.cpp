/*
 * Checks the text formatter in its plain and terminal forms, then the process-wide default logger
 * behind Info, Warn, Error and LogOutput. The formatter tests call Format directly on a hand-made
 * entry. The logger tests install a plain formatter and an output that collects lines in a vector.
 * Because that logger is shared by the whole process, TearDown has to put back the standard error
 * output and the info level.
 */
#include "src/logger/logger.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace logger {
namespace {

std::string FormatLine(bool terminal, Level level, std::string_view message) {
  std::string out;
  TextFormatter(terminal).Format(Entry{level, message, {}, nullptr}, out);
  return out;
}

TEST(TextFormatterTest, LogfmtWithoutATerminal) {
  struct Case {
    Level level;
    std::string_view message, want;
  };
  // A value stays bare if it holds only characters like those in the second case. A space, a quote
  // or a line end makes it quoted and escaped, and an empty message drops the msg key altogether.
  constexpr Case kCases[] = {
      {Level::kInfo, "plain", "level=info msg=plain\n"},
      {Level::kInfo, "a/b@c^d+e-f.g_h9", "level=info msg=a/b@c^d+e-f.g_h9\n"},
      {Level::kWarning, "two words", "level=warning msg=\"two words\"\n"},
      {Level::kError, "ends in a line end\n",
       "level=error msg=\"ends in a line end\\n\"\n"},
      {Level::kInfo, "say \"hi\"", "level=info msg=\"say \\\"hi\\\"\"\n"},
      {Level::kInfo, "", "level=info\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatLine(false, c.level, c.message), c.want);
  }
}

TEST(TextFormatterTest, ColouredAndPaddedOnATerminal) {
  const std::string pad40(40, ' ');
  // The message loses its own line end and is then padded to 44 characters: 2 for "ok" plus 42
  // spaces. One more space follows the padding. Level names are cut to four letters.
  EXPECT_EQ(FormatLine(true, Level::kInfo, "ok\n"),
            "\x1b[36mINFO\x1b[0m ok" + std::string(42, ' ') + " \n");
  EXPECT_EQ(FormatLine(true, Level::kWarning, "warn"),
            "\x1b[33mWARN\x1b[0m warn" + pad40 + " \n");
  EXPECT_EQ(FormatLine(true, Level::kError, "fail"),
            "\x1b[31mERRO\x1b[0m fail" + pad40 + " \n");
  EXPECT_EQ(FormatLine(true, Level::kDebug, "dbg!"),
            "\x1b[37mDEBU\x1b[0m dbg!" + pad40 + " \n");
  // Padded to 44 characters, not bytes: "grüße" is 5 characters, 7 bytes.
  EXPECT_EQ(
      FormatLine(true, Level::kInfo, "gr\u00fc\u00dfe"),
      "\x1b[36mINFO\x1b[0m gr\u00fc\u00dfe" + std::string(39, ' ') + " \n");
  // 50 characters are past the padding width, so the message is neither padded nor cut.
  const std::string long_message(50, 'x');
  EXPECT_EQ(FormatLine(true, Level::kInfo, long_message),
            "\x1b[36mINFO\x1b[0m " + long_message + " \n");
}

TEST(TextFormatterTest, FieldsFollowTheMessage) {
  const Field fields[] = {
      {"error", "write: broken pipe"}, {"method", "GET"}, {"path", "/healthz"}};
  std::string plain;
  TextFormatter(false).Format(
      Entry{Level::kError, "Failed to write", {}, nullptr, fields}, plain);
  EXPECT_EQ(plain,
            "level=error msg=\"Failed to write\" error=\"write: broken pipe\" "
            "method=GET path=/healthz\n");
  std::string coloured;
  TextFormatter(true).Format(
      Entry{Level::kError, "Failed to write", {}, nullptr, fields}, coloured);
  // 15 characters plus 29 spaces make 44. Then come the space that always follows the message and
  // the one before the first field. Keys take the colour of the level, values none.
  EXPECT_EQ(coloured,
            "\x1b[31mERRO\x1b[0m Failed to write" + std::string(29, ' ') +
                "  \x1b[31merror\x1b[0m=\"write: broken pipe\" "
                "\x1b[31mmethod\x1b[0m=GET \x1b[31mpath\x1b[0m=/healthz\n");
}

// Refuses each line, to reach the path that reports a failed write.
class Failing : public Output {
 public:
  errors::Status Write(std::string_view, Level) override {
    return std::unexpected(errors::Error("disk full"));
  }
};

class DefaultLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDefaultLog();
    Logger::Default().SetFormatter(std::make_unique<TextFormatter>(false));
    Logger::Default().SetOutput(
        std::make_unique<test_support::LogCapture>(&lines_));
  }
  void TearDown() override {
    // The capturing output was given a pointer to lines_, so it must be replaced before the
    // fixture is destroyed.
    Logger::Default().SetOutput(std::make_unique<FdOutput>(2));
    Logger::Default().SetLevel(Level::kInfo);
  }
  std::vector<std::string> lines_;
};

TEST_F(DefaultLogTest, LevelNames) {
  struct Case {
    std::string_view name;
    Level want;
    bool warns;
  };
  // Names match in any letter case. "warning" and "error" are not accepted names even though such
  // levels exist: like an empty name they fall back to warn and log two lines saying so.
  constexpr Case kCases[] = {
      {"info", Level::kInfo, false},    {"INFO", Level::kInfo, false},
      {"Info", Level::kInfo, false},    {"warn", Level::kWarning, false},
      {"debug", Level::kDebug, false},  {"warning", Level::kWarning, true},
      {"error", Level::kWarning, true}, {"", Level::kWarning, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the previous case, so that the count below belongs to this name alone.
    lines_.clear();
    Init(nullptr, c.name);
    EXPECT_EQ(Logger::Default().level(), c.want);
    if (!c.warns) {
      EXPECT_TRUE(lines_.empty());
      continue;
    }
    ASSERT_EQ(lines_.size(), 2u);
    std::string lower(c.name);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(lines_[0], "level=warning msg=\"unknown log level: " + lower +
                             ", use default level: warn\"\n");
    EXPECT_EQ(lines_[1],
              "level=warning msg=\"support level is [debug,info,warn]\"\n");
  }
}

TEST_F(DefaultLogTest, MinimumLevelFiltersAndLogOutputWritesBoth) {
  Logger::Default().SetLevel(Level::kWarning);
  Info("hidden {}", 1);
  Warn("shown {}", 2);
  Error("shown {}", 3);
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"level=warning msg=\"shown 2\"\n",
                                      "level=error msg=\"shown 3\"\n"}));

  // LogOutput logs at info level, so the minimum must come down again or its line would be
  // filtered out.
  Logger::Default().SetLevel(Level::kInfo);
  lines_.clear();
  ::testing::internal::CaptureStdout();
  LogOutput("Shutting down server...");
  // Standard output gets the bare text with no line end; the logger gets a formatted line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Shutting down server...");
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "level=info msg=\"Shutting down server...\"\n"});
}

TEST_F(DefaultLogTest, FieldsAreSortedByKey) {
  LogWithFields(Level::kError, "oops",
                {{"path", "/x"}, {"error", "e"}, {"method", "GET"}});
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "level=error msg=oops error=e method=GET path=/x\n"});
}

TEST_F(DefaultLogTest, FailedWriteIsReportedOnStandardError) {
  Logger::Default().SetOutput(std::make_unique<Failing>());
  ::testing::internal::CaptureStderr();
  Info("lost");
  Info("lost too");
  // Each lost line gets its own report, with no merging of repeats.
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "Failed to write to log, disk full\nFailed to write to log, disk full\n");
}

TEST_F(DefaultLogTest, LinesFromManyThreadsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 200 lines. The vector is read only after all the joins, so the checks do not
  // race with the writers.
  ASSERT_EQ(lines_.size(), 1600u);
  for (const auto& line : lines_) {
    EXPECT_TRUE(line.starts_with("level=info msg=\"thread ") &&
                line.ends_with("\"\n"))
        << line;
  }
}

}  // namespace
}  // namespace logger
