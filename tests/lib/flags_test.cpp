/*
 * Checks command line handling from the single value up to the exit of the process. The duration
 * and integer parsers are tested on their own, with tables of inputs, results and exact error
 * texts. FlagSet is then tested through a sample tool, whose flag values use the same notations
 * and whose errors repeat the parsers' messages unaltered. Each Parse case gets fresh targets, so
 * no case sees another's values. The last tests deal with process-wide effects: exiting, and the
 * COLUMNS variable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/flags/duration.h"
#include "lib/flags/flag_set.h"
#include "lib/flags/integer.h"

namespace flags {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

TEST(ParseDurationTest, ReadsValidNotation) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // A sign stands once, before the whole text, and the parts add up: "1h30m" is 60 + 30 minutes.
  // Digits may be absent on one side of the point, and only zero goes without a unit. The last row
  // needs the magnitude 9223372036854775808, which a positive int64 cannot hold.
  const Case kCases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"1s", 1s},
      {"500ms", 500ms},
      {"2m", 2min},
      {"1h30m", 90min},
      {"+5s", 5s},
      {"-1.5s", -1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.5h", 90min},
      {"3ns", 3ns},
      {"7us", 7us},
      {"7\xC2\xB5s", 7us},  // micro sign
      {"7\xCE\xBCs", 7us},  // Greek mu
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      // Fraction digits beyond 63 bits lose precision, not validity.
      {"1.00000000000000000000001s", 1s},
      {"9223372036854775807ns", nanoseconds(kMaxInt)},
      {"2562047h47m16.854775807s", nanoseconds(kMaxInt)},
      {"-9223372036854775808ns", nanoseconds(kMinInt)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDurationTest, RejectsWithGoTexts) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A unit runs up to the next digit or point, which is why "1s-2s" complains of the unit "s-". A
  // number without any digit, as in ".s", makes the whole duration invalid. Overflow is caught in
  // one part ("2562048h") as well as in the sum: 2562047h fits, but adding 48m does not.
  constexpr Case kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s.s", R"(time: invalid duration "1s.s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s5", R"(time: missing unit in duration "1s5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      // The time package escapes every byte outside printable ASCII.
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"1\"\\", R"(time: unknown unit "\"\\" in duration "1\"\\")"},
      {"9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns",
       R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"99999999999999999999s",
       R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(FormatDurationTest, ShortestTextThatReadsBack) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // From one second up, the text goes down to the seconds even when they are 0, so 90 minutes is
  // "1h30m0s"; below that, one smaller unit is used, with a fraction if needed. The smallest value
  // has no positive counterpart in 64 bits, so plain negation cannot drop its sign.
  const Case kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {61s, "1m1s"},
      {90min, "1h30m0s"},
      {-1s, "-1s"},
      {-1ns, "-1ns"},
      {nanoseconds(kMaxInt), "2562047h47m16.854775807s"},
      {nanoseconds(kMinInt), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // Reading the text back must give the same count, which would show a digit lost in the
    // fraction or at the limits.
    const auto back = ParseDuration(FormatDuration(c.in));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), c.in.count());
  }
}

TEST(ParseInt64Test, ReadsEveryNotation) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  };
  // The prefix picks the base, and a bare leading 0 means octal: "017" is 8 + 7 = 15, as is
  // "0o17". A sign comes before the prefix, so "-0x10" is -16.
  constexpr Case kCases[] = {
      {"0", 0},
      {"100", 100},
      {"-100", -100},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"0b101", 5},
      {"0B101", 5},
      {"9223372036854775807", kMaxInt},
      {"-9223372036854775808", kMinInt},
      {"0x7fffffffffffffff", kMaxInt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseInt64(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseInt64Test, RejectsWithGoTexts) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Blanks, a line end, a second sign and underscores are all refused. "08" fails because the
  // leading 0 makes it octal, and "0x" because no digit follows. Hexadecimal does not wrap around:
  // 0x8000000000000000 is one above the maximum, so it is out of range, not negative.
  constexpr Case kCases[] = {
      {"abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"0x", R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"08", R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0b102", R"(strconv.ParseInt: parsing "0b102": invalid syntax)"},
      {"12a", R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"--1", R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"5\n", R"(strconv.ParseInt: parsing "5\n": invalid syntax)"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"0x8000000000000000",
       R"(strconv.ParseInt: parsing "0x8000000000000000": value out of range)"},
      // The overflow is met before the bad digit.
      {"99999999999999999999x",
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseInt64(c.in);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// One flag of each kind; the targets start out with values no default has, so
// a flag left without its default shows.
struct Values {
  bool verbose = true;
  std::string name = "stale";
  std::string path = "stale";
  std::int64_t count = -1;
  nanoseconds wait = -1ns;

  bool operator==(const Values&) const = default;
  // GoogleTest prints both sides through this when a comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const Values& v) {
    return os << "{verbose=" << v.verbose << " name=" << v.name
              << " path=" << v.path << " count=" << v.count
              << " wait=" << v.wait.count() << "ns}";
  }
};

// The set keeps addresses into v, so v must outlive the set. The type of the target settles how a
// flag is read: count as an integer, wait as a duration, verbose as a switch without a value. Help
// lists the flags in the order added here.
FlagSet NewToolFlags(Values& v) {
  FlagSet set("tool");
  set.Add({.name = "verbose",
           .short_name = 'v',
           .help = "Talk more.",
           .target = &v.verbose});
  set.Add(
      {.name = "name", .short_name = 'n', .help = "Who.", .target = &v.name});
  set.Add({.name = "path",
           .help = "Where \"to\" write.",
           .default_text = "/x y",
           .target = &v.path});
  set.Add({.name = "count",
           .help = "How many.",
           .default_text = "3",
           .target = &v.count});
  set.Add({.name = "wait",
           .help = "How long.",
           .default_text = "2s",
           .target = &v.wait});
  return set;
}

// Must agree with the default_text entries in NewToolFlags; verbose and name have none there and
// fall back to false and the empty string.
Values Defaults() {
  return {.verbose = false, .name = "", .path = "/x y", .count = 3, .wait = 2s};
}

// Applies a change to the defaults, so a case names only what its arguments affect. A plain
// function pointer is enough, as the lambdas passed capture nothing.
Values With(void (*change)(Values&)) {
  Values v = Defaults();
  change(v);
  return v;
}

TEST(FlagSetTest, ScansIntoTargets) {
  struct Case {
    std::vector<std::string> args;
    Values want;
  };
  // A value is split off at the first '=' only, giving "a=b" for "--name=a=b", and a repeated flag
  // keeps its last value. An empty value counts as a value, attached or as the next argument. A
  // lone "-" between flags is passed over.
  const Case kCases[] = {
      {{}, Defaults()},
      {{"-v", "-n", "bob", "--path=/y", "--count", "0x10", "--wait=1m30s"},
       {.verbose = true,
        .name = "bob",
        .path = "/y",
        .count = 16,
        .wait = 90s}},
      // A group of short flags; the value follows the group.
      {{"-vn", "bob"},
       With([](Values& v) { v.verbose = true, v.name = "bob"; })},
      {{"--name=a", "--name=b"}, With([](Values& v) { v.name = "b"; })},
      {{"--name=a=b"}, With([](Values& v) { v.name = "a=b"; })},
      {{"--name="}, Defaults()},
      {{"--name", ""}, Defaults()},
      {{"--count=-5"}, With([](Values& v) { v.count = -5; })},
      {{"-", "-v", "-"}, With([](Values& v) { v.verbose = true; })},
      {{"--verbose", "--no-verbose"}, Defaults()},
      {{"--no-verbose", "-v"}, With([](Values& v) { v.verbose = true; })},
      {{"-v", "--"}, With([](Values& v) { v.verbose = true; })},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Values v;
    const ParseResult got = NewToolFlags(v).Parse(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, Parsed::kOk);
    EXPECT_EQ(v, c.want);
  }
}

TEST(FlagSetTest, FirstErrorEndsTheScan) {
  struct Case {
    std::vector<std::string> args;
    std::string_view want;
  };
  // A separate argument starting with a dash does not serve as a value, so -5 has to be written
  // "--count=-5". In "-nv x" the v follows n directly and leaves it without a value; "-n/tmp"
  // fails likewise, since a short flag's value cannot be attached. The "no-" form is for switches
  // alone. A switch takes no value, so "yes" from "--verbose=yes" is left over as a stray
  // argument.
  const Case kCases[] = {
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"--bogus=1"}, "unknown long flag '--bogus'"},
      {{"--no-bogus"}, "unknown long flag '--no-bogus'"},
      {{"--no-name=x"}, "unknown long flag '--no-name'"},
      {{"--=x"}, "unknown long flag '--'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-vx"}, "unknown short flag '-x'"},
      {{"-\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      {{"--name"}, "expected argument for flag '--name'"},
      {{"-n"}, "expected argument for flag '-n'"},
      {{"-nv", "x"}, "expected argument for flag '-n'"},
      {{"--name", "-"}, "expected argument for flag '--name'"},
      {{"--count", "-5"}, "expected argument for flag '--count'"},
      {{"--name", "--path=/p"}, "expected argument for flag '--name'"},
      {{"-n/tmp"}, "expected argument for flag '-n'"},
      {{"--count=abc", "--bogus"},
       R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--wait", "5"}, R"(time: missing unit in duration "5")"},
      {{"--verbose=yes"}, "unexpected argument 'yes'"},
      {{"word", "-v"}, "unexpected arguments 'word -v'"},
      {{"-v", "--", "-n", "x"}, "unexpected arguments '-n x'"},
      // Remaining items are shown as scanned: flags with their dashes, a
      // value split from its flag, one item per short flag.
      {{"a", "--name=x", "-vn"}, "unexpected arguments 'a --name x -v -n'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Values v;
    const ParseResult got = NewToolFlags(v).Parse(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(FlagSetTest, HelpActsWhenMetUnlessAnErrorCameFirst) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string_view> error;
  };
  // Scanning goes left to right and --help ends it, so a --bogus behind it does no harm. A plain
  // word or "--" turns the rest into leftover arguments, where --help is just text to be reported.
  const Case kCases[] = {
      {{"--help"}, std::nullopt},
      {{"-v", "--help", "--bogus", "extra"}, std::nullopt},
      {{"--help=yes"}, std::nullopt},
      {{"--bogus", "--help"}, "unknown long flag '--bogus'"},
      {{"--count=x", "--help"},
       R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {{"word", "--help"}, "unexpected arguments 'word --help'"},
      {{"--", "--help"}, "unexpected argument '--help'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Values v;
    const ParseResult got = NewToolFlags(v).Parse(c.args);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, Parsed::kHelp);
    }
  }
}

TEST(FlagSetTest, HelpWrapsToTheWidthLeftOfTheColumn) {
  Values v;
  const FlagSet set = NewToolFlags(v);
  // The column is 15 wide ("-n, --name=NAME"), so help starts at column
  // 19; at width 26 the help texts get 7 columns and wrap word by word.
  EXPECT_EQ(set.Help(26),
            "usage: tool [<flags>]\n"
            "\n"
            "Flags:\n"
            "  --help           Show\n"
            "                   help.\n"
            "  -v, --verbose    Talk\n"
            "                   more.\n"
            "  -n, --name=NAME  Who.\n"
            "  --path=\"/x y\"    Where\n"
            "                   \"to\"\n"
            "                   write.\n"
            "  --count=3        How\n"
            "                   many.\n"
            "  --wait=2s        How\n"
            "                   long.\n");
  // A width too small for the help column gives the same layout, one word a line, and no word is
  // cut.
  EXPECT_EQ(set.Help(0), set.Help(26));
}

TEST(FlagSetDeathTest, ParseOrExitEndsTheProcess) {
  Values v;
  const FlagSet set = NewToolFlags(v);
  // The call runs in a child process and the pattern is matched against its standard error. The
  // anchors require this line to be all that it writes.
  EXPECT_EXIT(set.ParseOrExit({"-v", "--bogus"}), ::testing::ExitedWithCode(1),
              "^tool: error: unknown long flag '--bogus', try --help\n$");
  // Help exits with 0 but also goes to standard error. The pattern stops before the help texts,
  // which may wrap.
  EXPECT_EXIT(set.ParseOrExit({"--help"}), ::testing::ExitedWithCode(0),
              "^usage: tool \\[<flags>\\]\n\nFlags:\n  --help ");
}

class OutputWidthTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the variable must not stay set for tests that
  // run later.
  void TearDown() override { ::unsetenv("COLUMNS"); }
};

TEST_F(OutputWidthTest, ColumnsWinsWhenItIsAnInteger) {
  ::unsetenv("COLUMNS");
  // Taken with COLUMNS unset; comparing with it spares the test from assuming a number.
  const int fallback = OutputWidth();
  struct Case {
    const char* columns;
    int want;
  };
  // The whole text must be one int with at most one sign: trailing letters, a leading blank and
  // 99999999999, too large for 32 bits, lead to the fallback. A negative width is returned as it
  // stands.
  const Case kCases[] = {
      {"57", 57},        {"+57", 57},       {"-3", -3},
      {"", fallback},    {"abc", fallback}, {"57x", fallback},
      {" 57", fallback}, {"+-3", fallback}, {"99999999999", fallback},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.columns);
    ::setenv("COLUMNS", c.columns, 1);
    EXPECT_EQ(OutputWidth(), c.want);
  }
}

}  // namespace
}  // namespace flags
