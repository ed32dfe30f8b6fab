/*
 * Builds constant samples from pairs of label values and checks which pairs are accepted, so that
 * UTF-8 is judged value by value and not over the joined bytes. The table covers short and long
 * values, and an accepted sample must hand both values back unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/prom/metric.h"

namespace prom {
namespace {

TEST(NewConstSampleTest, RefusesLabelValuesThatAreNotUtf8EachOnItsOwn) {
  const auto desc = NewDesc("m", "h", {"a", "b"});
  // Past 78 bytes in all, the values are kept on the heap.
  const std::string longText(80, 'x');
  struct Case {
    const char* name;
    std::string a, b;
    bool ok;
  };
  const Case cases[] = {
      {"ascii", "sshd.service", "active", true},
      {"two-byte character", "caf\xc3\xa9", "", true},
      {"stray byte", "bad\xff", "x", false},
      // Together the two values would read as one valid character.
      {"character cut in two", "caf\xc3", "\xa9", false},
      {"long ascii", longText, "x", true},
      {"long with a character", longText + "\xc3\xa9", "x", true},
      {"long with a stray byte", longText, "\xff", false},
      {"long with a character cut in two", longText + "\xc3", "\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sample =
        NewConstSample(desc, ValueType::kGauge, 1, LabelValues{c.a, c.b});
    ASSERT_EQ(sample.has_value(), c.ok);
    if (c.ok) {
      // Reading each value back by index also catches a wrong boundary between them, as with a
      // first value ending in 0xa9 followed by an empty one.
      EXPECT_EQ(sample->label_values[0], c.a);
      EXPECT_EQ(sample->label_values[1], c.b);
    } else {
      EXPECT_NE(sample.error().message().find("is not valid UTF-8"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace prom
