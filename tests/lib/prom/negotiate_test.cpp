#include "lib/prom/negotiate.h"

#include <gtest/gtest.h>

namespace prom {
namespace {

constexpr std::string_view kText =
    "text/plain; version=0.0.4; charset=utf-8; escaping=";
constexpr std::string_view kProto =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=";
constexpr std::string_view kDelimProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
    "encoding=delimited";

TEST(NegotiateFormatTest, Table) {
  struct Case {
    std::string accept;
    std::string want;
  };
  const Case cases[] = {
      {"", std::string(kText) + "underscores"},
      {"*/*", std::string(kText) + "underscores"},
      {std::string(kDelimProto),
       std::string(kProto) + "delimited; escaping=underscores"},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=text",
       std::string(kProto) + "text; escaping=underscores"},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       std::string(kProto) + "compact-text; escaping=underscores"},
      // Prometheus' own scrape header: protobuf first.
      {std::string(kDelimProto) +
           ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
       std::string(kProto) + "delimited; escaping=underscores"},
      // Higher q wins whatever the order.
      {"text/plain;version=0.0.4;q=0.5," + std::string(kDelimProto) + ";q=0.9",
       std::string(kProto) + "delimited; escaping=underscores"},
      // A specific type before a wildcard at equal q.
      {"*/*;escaping=dots,text/plain;escaping=values",
       std::string(kText) + "values"},
      {"application/*;escaping=dots," + std::string(kDelimProto) +
           ";escaping=allow-utf-8",
       std::string(kProto) + "delimited; escaping=allow-utf-8"},
      // Escaping: the last valid one met up to the winner; unknown ones
      // ignored.
      {"application/json;escaping=dots;q=0.9,text/plain;escaping=bogus;q=0.8",
       std::string(kText) + "dots"},
      {"text/plain;q=0.9,application/json;escaping=values;q=0.1",
       std::string(kText) + "underscores"},
      // Unknown versions, encodings and OpenMetrics do not win.
      {"text/plain;version=1.0.0", std::string(kText) + "underscores"},
      {"application/openmetrics-text;version=1.0.0",
       std::string(kText) + "underscores"},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=json",
       std::string(kText) + "underscores"},
      // A bad q counts as 0.
      {"text/plain;q=abc," + std::string(kDelimProto) + ";q=0.1",
       std::string(kProto) + "delimited; escaping=underscores"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(NegotiateFormat(c.accept).content_type, c.want);
  }
  EXPECT_EQ(NegotiateFormat(kDelimProto).format, Format::kProtoDelimited);
  EXPECT_EQ(NegotiateFormat("").format, Format::kText);
}

TEST(NegotiateEncodingTest, Table) {
  using E = Encoding;
  struct Case {
    std::vector<std::string_view> headers;
    Encoding want;
  };
  const Case cases[] = {
      {{}, E::kIdentity},
      {{"gzip"}, E::kGzip},
      {{"zstd"}, E::kZstd},
      {{"br"}, E::kIdentity},
      {{"gzip, zstd"}, E::kGzip},  // a tie goes to the earlier offer
      {{"zstd;q=1.0, gzip;q=0.5"}, E::kZstd},
      {{"gzip;q=0"}, E::kIdentity},
      {{"gzip, *"}, E::kIdentity},  // "*" matches identity, tried first
      {{"*;q=0.5, zstd"}, E::kZstd},
      {{"*;q=0"}, E::kIdentity},
      {{"gzip;q=0.5", "zstd;q=0.8"}, E::kZstd},  // several header lines
      {{"deflate, gzip;q=0.9, identity;q=0.1"}, E::kGzip},
      {{"gzip;level=1"}, E::kIdentity},  // not a q parameter: the list ends
      {{"GZIP"}, E::kIdentity},
      // A q with more digits than a count holds (once undefined overflow).
      {{"gzip;q=0.5222222222222222222222222, zstd;q=0.53"}, E::kZstd},
      {{"zstd;q=0.1, gzip;q=0.1999999999999999999999999999"}, E::kGzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("(none)")
                                   : std::string(c.headers[0]));
    EXPECT_EQ(NegotiateEncoding(c.headers), c.want);
  }
  EXPECT_EQ(EncodingName(E::kGzip), "gzip");
  EXPECT_EQ(EncodingName(E::kZstd), "zstd");
  EXPECT_EQ(EncodingName(E::kIdentity), "");
}

}  // namespace
}  // namespace prom
