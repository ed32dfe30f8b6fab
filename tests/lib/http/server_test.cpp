#include "lib/http/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using test_support::Connection;
using test_support::Get;

// A server on a free loopback port, serving on a thread of its own, with an
// inline route "/fast" and a "/slow" route that runs on its own thread and
// answers only when the test releases it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::RaiseFileLimit();
    auto router = std::make_shared<Router>();
    router->Handle("/fast", Handler{[](const Request&, Response& res) {
                     res.result(Status::ok);
                     res.body() = "fast";
                   }});
    router->Handle("/slow", Handler{[this](const Request&, Response& res) {
                                      slow_started_.count_down();
                                      release_.wait();
                                      res.result(Status::ok);
                                      res.body() = "slow";
                                    },
                                    Dispatch::kOwnThread});
    router->Handle("/sleep", Handler{[](const Request&, Response& res) {
                                       std::this_thread::sleep_for(1500ms);
                                       res.result(Status::ok);
                                     },
                                     Dispatch::kOwnThread});
    server_ = std::make_unique<Server>("127.0.0.1:0", router,
                                       [this](std::string_view) { ++logged_; });
    serving_ = std::async(std::launch::async,
                          [this] { return server_->ListenAndServe(); });
    while (server_->port() == 0) std::this_thread::sleep_for(1ms);
    port_ = server_->port();
  }

  void TearDown() override {
    release_.count_down();
    if (!stopped_) server_->Shutdown(2s);
    EXPECT_TRUE(serving_.get().has_value());
  }

  std::unique_ptr<Server> server_;
  std::future<errors::Status> serving_;
  unsigned short port_ = 0;
  std::latch slow_started_{1};
  std::latch release_{1};
  std::atomic<int> logged_{0};
  bool stopped_ = false;  // the test has shut the server down itself
};

TEST_F(ServerTest, SlowHandlerDoesNotHoldUpOtherConnections) {
  Connection slow(port_);
  slow.SendRequest("/slow");
  slow_started_.wait();

  const auto fast = Get(port_, "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body(), "fast");

  release_.count_down();
  const auto reply = slow.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "slow");
}

TEST_F(ServerTest, ManyIdleKeepAliveConnectionsAndShutdownClosesThem) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Connection>(port_));
    if (i % 100 == 0) {
      // Some have already served a request and are back between requests.
      idle.back()->SendRequest("/fast");
      ASSERT_TRUE(idle.back()->Read());
    }
  }
  const auto fast = Get(port_, "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->result(), Status::ok);

  // Generous: closing a thousand sockets takes a while under ThreadSanitizer
  // on a busy machine; what matters is that idle ones do not hold it up.
  EXPECT_TRUE(server_->Shutdown(10s));
  EXPECT_TRUE(idle.front()->PeerClosed());
  EXPECT_TRUE(idle.back()->PeerClosed());
}

TEST_F(ServerTest, KeepAliveHeadAndRedirect) {
  Connection c(port_);
  c.SendRequest("/fast");
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "fast");
  EXPECT_TRUE(first->keep_alive());

  c.SendRequest("/fast", "HEAD");
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)[bhttp::field::content_length], "4");
  EXPECT_EQ(head->body(), "");

  c.SendRequest("/x/../fast?a=1");
  auto moved = c.Read();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->result(), Status::moved_permanently);
  EXPECT_EQ((*moved)[bhttp::field::location], "/fast?a=1");

  c.SendRequest("http://127.0.0.1/fast");
  auto absolute = c.Read();
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->body(), "fast");

  const auto missing = Get(port_, "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result(), Status::not_found);
  EXPECT_EQ(missing->body(), "404 page not found\n");
}

TEST_F(ServerTest, BadRequestsAre4xxAndCloseTheConnection) {
  struct Case {
    const char* name;
    std::string raw;
    Status want;
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", Status::bad_request},
      {"bad version", "GET / HTTP/9\r\n\r\n", Status::bad_request},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       Status::bad_request},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       Status::bad_request},
      {"huge header",
       "GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') +
           "\r\n\r\n",
       Status::request_header_fields_too_large},
      {"HTTP/1.1 without Host", "GET /fast HTTP/1.1\r\n\r\n",
       Status::bad_request},
      {"HTTP/1.1 without Host, waiting to continue",
       "POST /fast HTTP/1.1\r\nExpect: 100-continue\r\n"
       "Content-Length: 4\r\n\r\n",
       Status::bad_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    conn.Send(c.raw);
    const auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result(), c.want);
    EXPECT_FALSE(reply->keep_alive());
    EXPECT_TRUE(conn.PeerClosed());
  }
}

TEST_F(ServerTest, HostIsRequiredOnlyFromHttp11) {
  Connection conn(port_);
  conn.Send("GET /fast HTTP/1.0\r\n\r\n");
  const auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result(), Status::ok);
}

// RFC 9112 section 3.2: a Host header given twice, or one that names no
// host, is refused like a missing one, from HTTP/1.0 on. Any host RFC 3986
// allows passes, an empty one and an empty port too.
TEST_F(ServerTest, TheHostHeaderMustNameOneHost) {
  struct Case {
    std::string lines;  // the Host header lines
    bool ok;
  };
  const Case cases[] = {
      {"Host: localhost\r\n", true},
      {"Host: localhost:9123\r\n", true},
      {"Host: 127.0.0.1:9123\r\n", true},
      {"Host: [::1]:9123\r\n", true},
      {"Host: [::1]\r\n", true},
      {"Host: [::ffff:127.0.0.1]\r\n", true},
      {"Host: [v1.fe80::a+en1]:80\r\n", true},  // IPvFuture
      {"Host: example.com\r\n", true},
      {"Host: host:\r\n", true},
      {"Host: a-b.c_d~e%4A!$&'()*+,;=\r\n", true},
      {"Host:\r\n", true},
      {"Host: a\r\nHost: a\r\n", false},
      {"Host: a\r\nhost: b\r\n", false},
      {"Host: a b\r\n", false},
      {"Host: [::1\r\n", false},
      {"Host: [::1]x\r\n", false},
      {"Host: [::1]:x\r\n", false},
      {"Host: [fe80::1%eth0]\r\n", false},  // a zone is no part of a URI
      {"Host: [example.com]\r\n", false},
      {"Host: [v1.]\r\n", false},
      {"Host: ::1\r\n", false},
      {"Host: a:9123:1\r\n", false},
      {"Host: a%zz\r\n", false},
      {"Host: a%4\r\n", false},
      {"Host: user@a\r\n", false},
      {"Host: a/b\r\n", false},
  };
  for (const auto& c : cases) {
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(c.lines + version);
      Connection conn(port_);
      conn.Send(std::string("GET /fast ") + version + "\r\n" + c.lines +
                "\r\n");
      const auto reply = conn.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result(), c.ok ? Status::ok : Status::bad_request);
      if (!c.ok) {
        EXPECT_TRUE(conn.PeerClosed());
      }
    }
  }
}

// No route reads a body: one over the limit, whether its length says so or
// its chunks run past it, is never read; the request is answered as any
// other and the connection closed. One within the limit keeps the
// connection alive.
TEST_F(ServerTest, ABodyOverTheLimitIsLeftUnreadAndClosesTheConnection) {
  const std::string over(kBodyLimit + 1, 'x');
  std::ostringstream chunk_size;
  chunk_size << std::hex << over.size();
  struct Case {
    const char* name;
    std::string raw;
    bool keep;
  };
  const Case cases[] = {
      // Answered from the head alone: the body is not waited for.
      {"length over the limit",
       "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       false},
      {"length over the limit, waiting to continue",
       "POST /fast HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Content-Length: 2000000\r\n\r\n",
       false},
      {"chunks over the limit",
       "POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk_size.str() + "\r\n" + over + "\r\n0\r\n\r\n",
       false},
      {"length within the limit",
       "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody", true},
      {"chunks within the limit",
       "POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nbody\r\n0\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    conn.Send(c.raw);
    const auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result(), Status::ok);
    EXPECT_EQ(reply->body(), "fast");
    EXPECT_EQ(reply->keep_alive(), c.keep);
    if (!c.keep) {
      EXPECT_TRUE(conn.PeerClosed());
      continue;
    }
    conn.SendRequest("/fast");
    const auto next = conn.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "fast");
  }
}

TEST_F(ServerTest, AClientWaitingToSendItsBodyIsToldToContinue) {
  // Short enough that waiting out the client's own patience fails the test.
  Connection conn(port_, 500ms);
  conn.Send(
      "POST /fast HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 4\r\n\r\n");
  const auto interim = conn.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result(), Status::continue_);
  conn.Send("body");
  const auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result(), Status::ok);
  EXPECT_EQ(reply->body(), "fast");
}

TEST_F(ServerTest, ShutdownLetsARunningRequestFinish) {
  Connection slow(port_);
  slow.SendRequest("/slow");
  slow_started_.wait();

  auto stopped =
      std::async(std::launch::async, [this] { return server_->Shutdown(1s); });
  std::this_thread::sleep_for(100ms);
  // New connections are no longer taken.
  EXPECT_FALSE(Get(port_, "/fast").has_value());
  release_.count_down();

  const auto reply = slow.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "slow");
  EXPECT_FALSE(reply->keep_alive());
  EXPECT_TRUE(stopped.get());
}

TEST_F(ServerTest, ShutdownGivesUpAtItsLimit) {
  Connection sleeper(port_);
  sleeper.SendRequest("/sleep");
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Shutdown(200ms));
  stopped_ = true;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ServerTest, RunningOutOfDescriptorsIsLoggedAndRetried) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(2)) >= 0;) fillers.push_back(fd);
  // Room for the client's socket and its I/O context, none for the accept.
  for (int i = 0; i < 5; ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  Connection c(port_);
  c.SendRequest("/fast");
  for (int i = 0; i < 200 && logged_ == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(logged_, 0);

  for (const int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "fast");
}

TEST(ServerListenTest, AddressInUseIsTheListenError) {
  auto router = std::make_shared<Router>();
  Server first("127.0.0.1:0", router, nullptr);
  auto serving =
      std::async(std::launch::async, [&] { return first.ListenAndServe(); });
  while (first.port() == 0) std::this_thread::sleep_for(1ms);
  const std::string address = "127.0.0.1:" + std::to_string(first.port());

  Server second(address, router, nullptr);
  const auto result = second.ListenAndServe();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "listen tcp " + address + ": bind: address already in use");

  Server no_port("127.0.0.1", router, nullptr);
  EXPECT_EQ(no_port.ListenAndServe().error().message(),
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");

  EXPECT_TRUE(first.Shutdown(1s));
  EXPECT_TRUE(serving.get().has_value());
}

TEST(ServerListenTest, APortOutsideSixteenBitsIsInvalid) {
  auto router = std::make_shared<Router>();
  for (const std::string port : {"65536", "70000", "4294976419", "-1", ""}) {
    SCOPED_TRACE(port);
    Server s("127.0.0.1:" + port, router, nullptr);
    const auto result = s.ListenAndServe();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "listen tcp 127.0.0.1:" + port +
                                            ": address " + port +
                                            ": invalid port");
  }
}

// Whether a TCP connection to `ip` (v4 or v6 text) on `port` is taken.
bool Reachable(const char* ip, unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address(ip), port}, ec);
  return !ec;
}

TEST(ServerListenTest, AnEmptyHostListensOnBothFamilies) {
  Server s(":0", std::make_shared<Router>(), nullptr);
  auto serving =
      std::async(std::launch::async, [&] { return s.ListenAndServe(); });
  while (s.port() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(Reachable("127.0.0.1", s.port()));
  // Where the machine has IPv6, the same port answers on it too.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  boost::system::error_code no_ipv6;
  probe.open(boost::asio::ip::tcp::v6(), no_ipv6);
  if (!no_ipv6)
    probe.bind({boost::asio::ip::address_v6::loopback(), 0}, no_ipv6);
  if (!no_ipv6) {
    EXPECT_TRUE(Reachable("::1", s.port()));
  }
  EXPECT_TRUE(s.Shutdown(1s));
  EXPECT_TRUE(serving.get().has_value());
}

// "listening" comes once the port takes connections; the heartbeat beats
// while serving and stops at shutdown, which it does not hold up.
TEST(ServerListenTest,
     ListeningIsToldOnceBoundAndTheHeartbeatBeatsUntilShutdown) {
  std::promise<bool> reachable;
  std::atomic<int> beats{0};
  Server* server = nullptr;
  ServerOptions options;
  options.listening = [&] {
    reachable.set_value(Reachable("127.0.0.1", server->port()));
  };
  options.heartbeat = [&] { ++beats; };
  options.heartbeat_interval = 10ms;
  Server s("127.0.0.1:0", std::make_shared<Router>(), nullptr,
           std::move(options));
  server = &s;
  auto serving =
      std::async(std::launch::async, [&] { return s.ListenAndServe(); });
  EXPECT_TRUE(reachable.get_future().get());
  while (beats < 3) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s.Shutdown(1s));
  ASSERT_EQ(serving.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(serving.get().has_value());
  const int after = beats;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(beats, after);
}

TEST(ServerListenTest, ShutdownBeforeServingEndsServingAtOnce) {
  Server s("127.0.0.1:0", std::make_shared<Router>(), nullptr);
  EXPECT_TRUE(s.Shutdown(1s));
  EXPECT_TRUE(s.ListenAndServe().has_value());
}

}  // namespace
}  // namespace http
