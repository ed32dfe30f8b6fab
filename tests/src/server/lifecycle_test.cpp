/*
 * Follows a server from its defaults through a SetUp that fails to its exit signal, without ever
 * listening. Settings are changed on CommonConfig between NewServer and SetUp, which is when they
 * are checked.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "src/server/server.h"
#include "tests/support/temp_dir.h"

namespace server {
namespace {

TEST(LifecycleTest, NewServerHoldsTheBuiltInDefaults) {
  const auto s = NewServer("quillmark", "1.0.0");
  EXPECT_EQ(s->Name, "quillmark");
  EXPECT_EQ(s->Version, "1.0.0");
  const exporter::Config& c = s->CommonConfig;
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.LogPath, "/var/log/zorvik-exporter/quillmark.log");
  EXPECT_EQ(c.Logging.MaxSize, "10MB");
  // Seven days in nanoseconds: 7 * 86,400 s * 10^9.
  EXPECT_EQ(c.Logging.MaxAge.count(), 604800000000000);
  EXPECT_EQ(c.Address, "0.0.0.0");
  EXPECT_EQ(c.Port, 9123);
  EXPECT_EQ(c.MetricsPath, "/metrics");
  EXPECT_EQ(s->ExporterConfig.ScrapeUri, "");
  EXPECT_FALSE(s->ExporterConfig.Insecure);
  EXPECT_TRUE(s->handlers.empty());
  EXPECT_FALSE(s->Error.has_value());
}

// Exit may be called from several threads and again later; the first call closes the signal and
// the rest change nothing. Wait returns at once on a closed signal.
TEST(LifecycleTest, ExitFromManyThreadsClosesTheSignalOnce) {
  const auto s = NewServer("quillmark", "1.0.0");
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&s] { s->Exit(); });
  s->ExitSignal.Wait();
  for (auto& t : callers) t.join();
  s->Exit();
  s->ExitSignal.Wait();  // stays closed
}

TEST(LifecycleTest, AMetricsPathThatCannotBeARouteFailsSetUp) {
  const auto s = NewServer("quillmark", "1.0.0");
  const test_support::TempDir dir("quillmark-lifecycle");
  const std::string log_path = dir / "q.log";
  // The default log path lies under /var/log, so it is pointed at a temporary directory before
  // SetUp opens it.
  s->CommonConfig.Logging.LogPath = log_path;
  s->CommonConfig.MetricsPath = "/healthz";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto result = s->SetUp();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "metrics path \"/healthz\" is taken by another route");
  EXPECT_EQ(out, "");  // no banner: nothing was set up to listen
  // The error has to be in the log as well as in the returned result.
  std::ifstream in(log_path);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("SetUp error: metrics path"), std::string::npos)
      << log.str();
}

}  // namespace
}  // namespace server
