/*
 * Checks ParseBytes, which turns a size such as "1.5 GB" into a whole number of bytes, against a
 * table of accepted forms and a table of exact error messages.
 */
#include "src/logger/bytes.h"

#include <gtest/gtest.h>

namespace logger {
namespace {

TEST(ParseBytesTest, UnitsAndForms) {
  struct Case {
    std::string_view in;
    std::uint64_t want;
  };
  // Plain units step by 1000 and those with an i by 1024, so 10MB is 10,000,000 and 10MiB is 10 *
  // 1,048,576 = 10,485,760. Case, the final b and a space before the unit make no difference, and
  // commas are dropped. The last entry is 2^64 - 1, the largest value the result can hold.
  constexpr Case kCases[] = {
      {"10MB", 10'000'000},
      {"10MiB", 10'485'760},
      {"1.5 GB", 1'500'000'000},
      {"4096", 4096},
      {"10 MB", 10'000'000},
      {"1,000kb", 1'000'000},
      {"7b", 7},
      {"1k", 1000},
      {"1KB", 1000},
      {"1ki", 1024},
      {"1KiB", 1024},
      {"1m", 1'000'000},
      {"1mi", 1'048'576},
      {"1g", 1'000'000'000},
      {"1gib", 1'073'741'824},
      {"1t", 1'000'000'000'000},
      {"1tib", 1'099'511'627'776},
      {"1p", 1'000'000'000'000'000},
      {"1pib", 1'125'899'906'842'624},
      {"1e", 1'000'000'000'000'000'000},
      {"1eib", 1'152'921'504'606'846'976},
      {"15eib", 17'293'822'569'102'704'640ull},
      {"0.5 kib", 512},
      {"1.0001kb", 1000},  // truncated to whole bytes
      {".5k", 500},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseBytes(c.in);
    // The message is built only if the assertion fails, so error() is not called on a result that
    // holds a value.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseBytesTest, Errors) {
  struct Case {
    std::string_view in, want;
  };
  // 16eib is 16 * 2^60 = 2^64, one more than fits, while 15eib above still does. Unknown units are
  // quoted in lower case, so XB is reported as xb. A leading space leaves the number empty, just
  // as a missing number does.
  constexpr Case kCases[] = {
      {"10 mega", "unhandled size name: mega"},
      {"10 XB", "unhandled size name: xb"},
      {" 10MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.2.3kb", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"16eib", "too large: 16eib"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"99999999999999999999999 b", "too large: 99999999999999999999999 b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseBytes(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace logger
