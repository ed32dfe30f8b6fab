/*
 * Checks the record text built by FormatRecord, then a complete line that CollectorLog writes to a
 * descriptor. A pipe stands in for the log's destination, and a regex allows for the time stamp,
 * which only the second path adds.
 */
#include "src/metrics/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace metrics {
namespace {

TEST(CollectorLogTest, RecordTextAndQuoting) {
  struct Case {
    LogLevel level;
    std::string_view msg;
    std::vector<std::pair<std::string_view, std::string_view>> attrs;
    std::string_view want;
  };
  // Values are quoted when empty or when they hold a space, "=", a quote, a control character or
  // invalid UTF-8. A backslash or a valid non-ASCII letter alone stays bare. Keys follow suit, and
  // an empty message leaves two spaces after the level.
  const Case cases[] = {
      {LogLevel::kError,
       "Error updating interrupts metrics",
       {{"error", "open /proc/interrupts: no such file or directory"}},
       "ERROR Error updating interrupts metrics error=\"open /proc/interrupts: "
       "no "
       "such file or directory\"\n"},
      {LogLevel::kWarn,
       "plain",
       {{"pid", "42"}, {"path", "/a/b\\c"}},
       "WARN plain pid=42 path=/a/b\\c\n"},
      {LogLevel::kInfo,
       "values",
       {{"empty", ""}, {"eq", "a=b"}, {"q", "say \"x\""}},
       "INFO values empty=\"\" eq=\"a=b\" q=\"say \\\"x\\\"\"\n"},
      {LogLevel::kInfo,
       "more",
       {{"ctl", "a\tb"}, {"bad", "x\xff"}, {"utf", "caf\xc3\xa9"}},
       "INFO more ctl=\"a\\tb\" bad=\"x\\xff\" utf=caf\xc3\xa9\n"},
      {LogLevel::kInfo, "", {{"odd key", "v"}}, "INFO  \"odd key\"=v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    // The attributes go in as a braced list whose length is fixed in the source, so each count
    // needs its own call. A case must have one to three: the default branch reads attrs[0] to
    // attrs[2].
    switch (c.attrs.size()) {
      case 1:
        FormatRecord(out, c.level, c.msg,
                     {{c.attrs[0].first, c.attrs[0].second}});
        break;
      case 2:
        FormatRecord(out, c.level, c.msg,
                     {{c.attrs[0].first, c.attrs[0].second},
                      {c.attrs[1].first, c.attrs[1].second}});
        break;
      default:
        FormatRecord(out, c.level, c.msg,
                     {{c.attrs[0].first, c.attrs[0].second},
                      {c.attrs[1].first, c.attrs[1].second},
                      {c.attrs[2].first, c.attrs[2].second}});
    }
    EXPECT_EQ(out, c.want);
  }
}

TEST(CollectorLogTest, StampsEachLineAndDropsDebug) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  CollectorLog log(fds[1]);
  log.Debug("never shown", {{"x", 1}});
  log.Warn("Something", {{"count", 3}, {"error", errors::Error("went wrong")}});
  ::close(fds[1]);
  char buf[256];
  // The write end is already closed, so the read returns 0 instead of blocking if nothing was
  // logged. The match below covers all the bytes read, so a debug line in front would fail it.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN Something count=3 error="went wrong"\n)")))
      << line;
}

}  // namespace
}  // namespace metrics
