/*
 * Checks what ServeMetrics puts in a response for given request headers, and how the scrape
 * timeout header becomes a deadline. Requests go straight to the function, without a server or
 * socket. The fixture's collector sends fixed values, so bodies from separate requests can be
 * compared. The tests of a failed gather, an empty registry and the handed-on deadline build
 * registries of their own.
 */
#include "lib/prom/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tests/lib/prom/test_collector.h"
#include "tests/support/exposition_decode.h"

namespace prom {
namespace {

using testing::FuncCollector;
using testing::Sample;
namespace bhttp = http::bhttp;

using test_support::Gunzip;
using test_support::Unzstd;

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    const auto d = NewDesc("node_test_value", "A test value.", {"kind"});
    // The lambda holds the descriptor by value, since d goes out of scope with the constructor
    // while the collector runs later, when a request is served.
    registry_.Register(std::make_shared<FuncCollector>([d](MetricSink& sink) {
      for (int i = 0; i < 200; ++i) {
        sink.Send(Sample(d, ValueType::kGauge, i, {"k" + std::to_string(i)}));
      }
    }));
  }

  // An empty argument leaves the header out altogether and does not send an empty one.
  http::Response Serve(std::string_view accept, std::string_view encoding) {
    // 11 is how Beast writes HTTP/1.1.
    http::Request req(bhttp::verb::get, "/metrics", 11);
    if (!accept.empty()) req.set(bhttp::field::accept, accept);
    if (!encoding.empty()) req.set(bhttp::field::accept_encoding, encoding);
    http::Response res;
    ServeMetrics(registry_, req, res);
    return res;
  }

  ScrapeRegistry registry_;
};

TEST_F(HandlerTest, PlainTextWithoutHeaders) {
  const auto res = Serve("", "");
  EXPECT_EQ(res.result(), http::Status::ok);
  EXPECT_EQ(res[bhttp::field::content_type],
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(res.count(bhttp::field::content_encoding), 0u);
  // Looks at the start alone: k0 and k1 lead whether the labels sort as text or as numbers, while
  // k2 and k10 would change places.
  EXPECT_TRUE(res.body().starts_with(
      "# HELP node_test_value A test value.\n# TYPE node_test_value gauge\n"
      "node_test_value{kind=\"k0\"} 0\nnode_test_value{kind=\"k1\"} 1\n"));
}

TEST_F(HandlerTest, CompressedBodiesDecodeToTheSameExposition) {
  // The uncompressed body is the yardstick, so the test does not depend on the exact bytes a
  // compressor produces.
  const std::string plain = Serve("", "").body();
  const auto gz = Serve("", "gzip");
  EXPECT_EQ(gz[bhttp::field::content_encoding], "gzip");
  EXPECT_EQ(Gunzip(gz.body()), plain);
  const auto zs = Serve("", "zstd");
  EXPECT_EQ(zs[bhttp::field::content_encoding], "zstd");
  EXPECT_EQ(Unzstd(zs.body()), plain);
}

TEST_F(HandlerTest, ProtobufWhenAsked) {
  const auto res = Serve(
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited",
      "");
  // The answer has a blank after the semicolons and an added escaping parameter, so it is not a
  // copy of the Accept header.
  EXPECT_EQ(res[bhttp::field::content_type],
            "application/vnd.google.protobuf; "
            "proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=underscores");
  EXPECT_FALSE(res.body().empty());
}

TEST(HandlerErrorTest, AFailedGatherIs500WithTheError) {
  ScrapeRegistry registry;
  const auto d = NewDesc("dup", "h", {});
  // Two samples without labels under one descriptor have the same identity, so the second makes
  // the gather fail.
  registry.Register(std::make_shared<FuncCollector>([d](MetricSink& sink) {
    sink.Send(Sample(d, ValueType::kGauge, 1));
    sink.Send(Sample(d, ValueType::kGauge, 2));
  }));
  http::Request req(bhttp::verb::get, "/metrics", 11);
  // Compression is asked for, yet the error has to go out as plain text without a Content-Encoding
  // header.
  req.set(bhttp::field::accept_encoding, "gzip");
  http::Response res;
  ServeMetrics(registry, req, res);
  EXPECT_EQ(res.result(), http::Status::internal_server_error);
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res.count(bhttp::field::content_encoding), 0u);
  // The body holds the error alone, although the first sample was good: a failed gather is not
  // answered with part of the metrics.
  EXPECT_EQ(
      res.body(),
      "An error has occurred while serving metrics:\n\n"
      "collected metric \"dup\" { gauge:<value:2 > } was collected before "
      "with the same name and label values\n");
}

TEST(HandlerErrorTest, AnEmptyRegistryIsAnEmptyExposition) {
  ScrapeRegistry registry;
  http::Request req(bhttp::verb::get, "/metrics", 11);
  http::Response res;
  ServeMetrics(registry, req, res);
  EXPECT_EQ(res.result(), http::Status::ok);
  EXPECT_EQ(res.body(), "");
}

TEST(ScrapeDeadlineTest, TheTimeoutLessTheMarginOrNone) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  // The margin is a quarter of the timeout, but at most 500 ms: 0.4 s loses 100 ms, 1.5 s loses
  // 375 ms, and 10 s loses 500 ms instead of 2500. At 2 s both rules give 500 ms. An empty, zero,
  // negative, infinite or nan timeout gives no deadline, nor does a number with a blank before it
  // or a unit after it.
  const struct {
    std::string_view header;
    std::optional<milliseconds> after;  // the deadline, after now
  } cases[] = {
      {"10", milliseconds(9500)},  {"2", milliseconds(1500)},
      {"1.5", milliseconds(1125)}, {"0.4", milliseconds(300)},
      {"", std::nullopt},          {"abc", std::nullopt},
      {"0", std::nullopt},         {"-1", std::nullopt},
      {"inf", std::nullopt},       {"nan", std::nullopt},
      {"2s", std::nullopt},        {" 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto deadline = ScrapeDeadline(c.header, now);
    // Has to stop the test on a mismatch, because c.after is read below whenever there is a
    // deadline.
    ASSERT_EQ(deadline.has_value(), c.after.has_value());
    if (deadline) {
      // Rounded, because turning fractions of a second into clock ticks can be off by a tick.
      EXPECT_EQ(std::chrono::round<milliseconds>(*deadline - now), *c.after);
    }
  }
}

// The header sets the collectors' deadline only when the handler is asked
// to honour it.
TEST(ScrapeDeadlineTest, TheHandlerPassesItToTheCollectors) {
  ScrapeRegistry registry;
  // Written by the collector at each gather, so it shows the deadline of the latest request.
  MetricSink::Deadline seen;
  registry.Register(std::make_shared<FuncCollector>(
      [&seen](MetricSink& sink) { seen = sink.deadline(); }));
  http::Request req(bhttp::verb::get, "/metrics", 11);
  req.set("X-Prometheus-Scrape-Timeout-Seconds", "10");
  http::Response res;
  ServeMetrics(registry, req, res);
  EXPECT_FALSE(seen);
  // Taken before the call, so a deadline counted from a later moment cannot lie less than 9500 ms
  // after it. The upper bound of 10 s leaves a slow machine 500 ms to get there.
  const auto before = std::chrono::steady_clock::now();
  ServeMetrics(registry, req, res, {.scrape_deadline = true});
  ASSERT_TRUE(seen);
  EXPECT_GE(*seen, before + std::chrono::milliseconds(9500));
  EXPECT_LT(*seen, before + std::chrono::seconds(10));
}

}  // namespace
}  // namespace prom
