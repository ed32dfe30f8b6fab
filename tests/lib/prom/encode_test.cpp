/*
 * Checks the number formatting and four output formats against literal text and against protobuf's
 * own parser. Families() gives the encoders the same two hand-built families, so no registry is
 * involved and their order is the one written there. The text format is compared character for
 * character and the delimited one is decoded and read field by field. The two protobuf text
 * formats are parsed back and compared with the delimited one, so that test relies on the
 * delimited encoding being right.
 */
#include "lib/prom/encode.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/prom/metrics.pb.h"
#include "tests/lib/prom/test_collector.h"
#include "tests/support/exposition_decode.h"

namespace prom {
namespace {

using testing::Sample;
namespace pb = io::prometheus::client;

TEST(AppendValueTest, ShortestRoundTripInGStyle) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Finite values get the fewest digits that read back as the same double. Among these cases
  // 123456 stays plain while 1e6 and 1.5e-5 take an exponent, of at least two digits.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself already
  // becomes 9007199254740992.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1.718e9, "1.718e+09"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.in);
    // Comparing text also works for NaN, which as a number does not equal itself.
    EXPECT_EQ(out, c.want) << c.in;
  }
}

std::vector<MetricFamily> Families() {
  // The help holds a backslash and a newline, and one label value below adds a quote, to exercise
  // escaping. The labels are declared as mode, then cpu, but come out sorted by name as cpu, then
  // mode.
  const auto cpu = NewDesc("node_cpu_seconds_total",
                           "Seconds \\ spent.\nPer cpu.", {"mode", "cpu"});
  const auto up = NewDesc("node_up", "Up.", {});
  return {
      MetricFamily{
          "node_cpu_seconds_total",
          "Seconds \\ spent.\nPer cpu.",
          ValueType::kCounter,
          {Sample(cpu, ValueType::kCounter, 12.5, {"idle", "0"}),
           Sample(cpu, ValueType::kCounter, 1e6, {"a\"b\\c\nd", "1"})}},
      MetricFamily{"node_up",
                   "Up.",
                   ValueType::kGauge,
                   {Sample(up, ValueType::kGauge, 1)}},
  };
}

TEST(EncodeTextTest, Golden) {
  std::string out;
  // Both families go into one string, so the encoder has to append and not overwrite.
  for (const auto& f : Families()) EncodeText(f, out);
  EXPECT_EQ(out,
            "# HELP node_cpu_seconds_total Seconds \\\\ spent.\\nPer cpu.\n"
            "# TYPE node_cpu_seconds_total counter\n"
            "node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 12.5\n"
            "node_cpu_seconds_total{cpu=\"1\",mode=\"a\\\"b\\\\c\\nd\"} 1e+06\n"
            "# HELP node_up Up.\n"
            "# TYPE node_up gauge\n"
            "node_up 1\n");
}

using test_support::DecodeDelimited;

TEST(EncodeProtoTest, DelimitedRoundTrip) {
  std::string out;
  for (const auto& f : Families()) Encode(Format::kProtoDelimited, f, out);
  const auto decoded = DecodeDelimited(out);
  ASSERT_EQ(decoded.size(), 2u);
  const pb::MetricFamily& cpu = decoded[0];
  EXPECT_EQ(cpu.name(), "node_cpu_seconds_total");
  EXPECT_EQ(cpu.help(), "Seconds \\ spent.\nPer cpu.");
  EXPECT_EQ(cpu.type(), pb::COUNTER);
  ASSERT_EQ(cpu.metric_size(), 2);
  // The second sample carries the awkward label value. It must come back raw, since protobuf marks
  // the end of a string by its length and needs no escapes.
  const pb::Metric& m = cpu.metric(1);
  ASSERT_EQ(m.label_size(), 2);
  EXPECT_EQ(m.label(0).name(), "cpu");
  EXPECT_EQ(m.label(0).value(), "1");
  EXPECT_EQ(m.label(1).name(), "mode");
  EXPECT_EQ(m.label(1).value(), "a\"b\\c\nd");
  EXPECT_TRUE(m.has_counter());
  EXPECT_FALSE(m.has_gauge());
  EXPECT_EQ(m.counter().value(), 1e6);
  // The samples set no time, so the field must be absent and not zero.
  EXPECT_FALSE(m.has_timestamp_ms());
  EXPECT_EQ(decoded[1].type(), pb::GAUGE);
  EXPECT_EQ(decoded[1].metric(0).gauge().value(), 1);
  EXPECT_EQ(decoded[1].metric(0).label_size(), 0);
}

TEST(EncodeProtoTest, TextFormsParseBackToTheSameMessages) {
  for (const Format format : {Format::kProtoText, Format::kProtoCompact}) {
    const auto families = Families();
    for (const auto& f : families) {
      std::string text, delimited;
      Encode(format, f, text);
      Encode(Format::kProtoDelimited, f, delimited);
      ASSERT_TRUE(text.ends_with("\n"));
      // The help has a newline of its own, so a single line break at the very end also shows that
      // the inner one is escaped.
      if (format == Format::kProtoCompact) {
        EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
      }
      pb::MetricFamily parsed;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &parsed))
          << text;
      // Serializing both messages compares all their fields at once, including whether a field is
      // set.
      EXPECT_EQ(parsed.SerializeAsString(),
                DecodeDelimited(delimited)[0].SerializeAsString());
    }
  }
}

}  // namespace
}  // namespace prom
