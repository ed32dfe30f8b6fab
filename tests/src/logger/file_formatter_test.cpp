/*
 * Checks the line FileFormatter appends for one entry, then the timestamp writer AppendRfc3339 on
 * its own. The first test matches a regex because the clock and the time zone vary. The second
 * pins TZ so that exact strings can be compared, and unsets it at the end.
 */
#include <gtest/gtest.h>

#include <regex>

#include "src/logger/formatter.h"

namespace logger {
namespace {

std::string Line(Level level, std::string_view msg,
                 const std::source_location* where,
                 std::chrono::system_clock::time_point t =
                     std::chrono::system_clock::now()) {
  std::string out;
  FileFormatter().Format(Entry{level, msg, t, where}, out);
  return out;
}

TEST(FileFormatterTest, LevelTimeCallerAndMessage) {
  const auto here = std::source_location::current();
  // The percent words must come out unchanged: message text is not expanded as a pattern.
  const std::string line =
      Line(Level::kWarning, "careful %message% %time%", &here);
  const std::regex form(
      R"(\[WARNING\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)  \[(.*):(\d+)\]:  careful %message% %time%\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, form)) << line;
  EXPECT_EQ(m[3].str(), here.file_name());
  // The path in the source tree, whatever directory it was built in.
  EXPECT_EQ(m[3].str(), "tests/src/logger/file_formatter_test.cpp");
  EXPECT_EQ(m[4].str(), std::to_string(here.line()));
  EXPECT_EQ(Line(Level::kInfo, "x", nullptr).substr(0, 7), "[INFO] ");
  EXPECT_NE(Line(Level::kInfo, "ends\n", &here).find(":  ends\n"),
            std::string::npos);
}

TEST(FileFormatterTest, Rfc3339TrimsTheFraction) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  const auto base =
      sys_days{year{2024} / 3 / 1} + hours(14) + minutes(5) + seconds(9);
  struct Case {
    system_clock::duration extra;
    std::string_view want;
  };
  // Trailing zeros of the fraction are dropped: 120 ms prints as .12, 1 ns needs all nine digits,
  // and a zero fraction loses its point too.
  const Case cases[] = {
      {nanoseconds(0), "2024-03-01T14:05:09Z"},
      {milliseconds(120), "2024-03-01T14:05:09.12Z"},
      {nanoseconds(1), "2024-03-01T14:05:09.000000001Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendRfc3339(out, system_clock::time_point(base + c.extra));
    EXPECT_EQ(out, c.want);
  }
  ::setenv("TZ", "EST5EDT", 1);
  ::tzset();
  // 14:05:09 UTC is 09:05:09 here, as 1 March falls before daylight saving time starts.
  std::string out;
  AppendRfc3339(out, system_clock::time_point(base));
  EXPECT_EQ(out, "2024-03-01T09:05:09-05:00");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace logger
