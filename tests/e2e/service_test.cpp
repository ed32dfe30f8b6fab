#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::Get;
using test_support::Process;

constexpr unsigned short kPort = 9123;
constexpr std::string_view kBanner =
    "Listening and serving quillmark on [http://0.0.0.0:9123]\n";

// Starts the service with its defaults and waits until it accepts requests.
std::unique_ptr<Process> StartService(const char* binary = QUILLMARK_BINARY) {
  auto p = std::make_unique<Process>(binary, std::vector<std::string>{});
  EXPECT_TRUE(
      p->WaitForStdout([](const std::string& out) { return out == kBanner; }));
  for (int i = 0; i < 500; ++i) {
    if (test_support::Connection(kPort).connected()) break;
    std::this_thread::sleep_for(10ms);
  }
  return p;
}

std::string ExpectedStopLog(std::string_view signal_name) {
  return "level=info msg=\"quillmark version: 1.0.0\\n\"\n"
         "level=info msg=\"Server is running on 0.0.0.0:9123\"\n"
         "level=info msg=\"quillmark sucessfully setup. SetUp running.\"\n"
         "level=info msg=\"Runing  quillmark\"\n"
         "level=info msg=\"service received signal: " +
         std::string(signal_name) +
         "\"\n"
         "level=info msg=\"Stopping Server\"\n"
         "level=info msg=\"Shutting down server...\"\n"
         "level=info msg=\"Server gracefully stopped\"\n"
         "level=info msg=\"Exit exporter server completed\"\n";
}

TEST(ServiceTest, ServesEveryRouteAndStopsOnSigterm) {
  auto service = StartService();

  const auto healthz = Get(kPort, "/healthz");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->result_int(), 200);
  EXPECT_EQ((*healthz)["Content-Type"], "application/json");
  EXPECT_EQ(
      healthz->body(),
      "{\"status\":\"ok\",\"message\":\"quillmark is running normally.\"}\n");
  EXPECT_EQ(Get(kPort, "/healthz", "POST")->body(), healthz->body());

  for (const char* path : {"/healthz/", "/nothing", "/metrics/x"}) {
    const auto missing = Get(kPort, path);
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->result_int(), 404) << path;
    EXPECT_EQ(missing->body(), "404 page not found\n");
  }

  const auto moved = Get(kPort, "/x/../healthz");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->result_int(), 301);
  EXPECT_EQ((*moved)["Location"], "/healthz");

  const auto page = Get(kPort, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["Content-Type"], "text/html; charset=UTF-8");
  EXPECT_NE(page->body().find("<a href=\"/metrics\">Metrics</a>"),
            std::string::npos);
  EXPECT_NE(page->body().find("<a href=\"/healthz\">Health Check</a>"),
            std::string::npos);
  EXPECT_NE(page->body().find("Version: 1.0.0"), std::string::npos);

  const auto icon = Get(kPort, "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ((*icon)["Content-Type"], "image/x-icon");
  EXPECT_EQ(icon->body().size(), 4286u);

  const auto metrics = Get(kPort, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->result_int(), 200);
  EXPECT_EQ((*metrics)["Content-Type"],
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ((*metrics)["Content-Encoding"], "");
  for (const auto& [accept_encoding, want] :
       {std::pair{"zstd", "zstd"}, {"gzip, zstd", "gzip"}, {"br", ""}}) {
    const auto compressed =
        Get(kPort, "/metrics", "GET",
            std::string("Accept-Encoding: ") + accept_encoding + "\r\n");
    ASSERT_TRUE(compressed);
    EXPECT_EQ((*compressed)["Content-Encoding"], want) << accept_encoding;
  }
  const auto proto =
      Get(kPort, "/metrics", "GET",
          "Accept: application/vnd.google.protobuf;"
          "proto=io.prometheus.client.MetricFamily;encoding=delimited\r\n");
  ASSERT_TRUE(proto);
  EXPECT_EQ((*proto)["Content-Type"],
            "application/vnd.google.protobuf; "
            "proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(service->Stdout(),
            std::string(kBanner) + "Shutting down server...");
  EXPECT_EQ(service->Stderr(), ExpectedStopLog("terminated"));
}

TEST(ServiceTest, SigintStopsGracefully) {
  auto service = StartService();
  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(service->Stderr(), ExpectedStopLog("interrupt"));
}

TEST(ServiceTest, RequestInFlightAtSigtermIsAnswered) {
  auto service = StartService();
  test_support::Connection c(kPort);
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");  // not finished yet
  std::this_thread::sleep_for(100ms);
  service->Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  c.Send("\r\n");
  const auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200);
  EXPECT_FALSE(reply->keep_alive());
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_NE(service->Stderr().find("Server gracefully stopped"),
            std::string::npos);
}

TEST(ServiceTest, PortInUseFailsWithTheBindError) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  Process service(QUILLMARK_BINARY, {});
  EXPECT_EQ(service.Wait(), 1);
  ::close(fd);

  const std::string bind_error =
      "listen tcp 0.0.0.0:9123: bind: address already in use";
  EXPECT_EQ(service.Stdout(), std::string(kBanner) + "Shutting down server...");
  EXPECT_EQ(service.Stderr(),
            "level=info msg=\"quillmark version: 1.0.0\\n\"\n"
            "level=info msg=\"Server is running on 0.0.0.0:9123\"\n"
            "level=info msg=\"quillmark sucessfully setup. SetUp running.\"\n"
            "level=info msg=\"Runing  quillmark\"\n"
            "level=error msg=\"ListenAndServe Error: " +
                bind_error +
                "\\n\"\n"
                "level=error msg=\"Run error: " +
                bind_error +
                "\"\n"
                "level=info msg=\"Stopping Server\"\n"
                "level=info msg=\"Shutting down server...\"\n"
                "level=info msg=\"Server gracefully stopped\"\n"
                "level=info msg=\"Exit exporter server completed\"\n" +
                bind_error + "\n");
}

TEST(ServiceTest, AnEmptyVersionShowsAsTheDefault) {
  auto service = StartService(QUILLMARK_UNVERSIONED_BINARY);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(service->Stderr(), ExpectedStopLog("terminated"));
}

}  // namespace
