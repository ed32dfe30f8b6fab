// What a server with limits bounds: how long a connection may take, how many
// there are, how many password checks run, and what it logs of floods.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/authenticator.h"
#include "lib/http/basic_auth.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/session.h"
#include "tests/support/http_client.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using test_support::Connection;

// bcrypt of "secret" at cost 4.
constexpr const char* kSecretHash =
    "$2b$04$NzfWWaOFUgED1Znzs/6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m";
// "alice:secret", "alice:wrong" and "mallory:wrong" in base64.
constexpr std::string_view kRight = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";
constexpr std::string_view kWrong = "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n";
constexpr std::string_view kMallory =
    "Authorization: Basic bWFsbG9yeTp3cm9uZw==\r\n";

// A server on a free loopback port with the given options (limits, users, a
// gate), answering "/" inline, and what it warned of.
class LimitsTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options, Router::Gate gate = nullptr) {
    auto router = std::make_shared<Router>();
    router->Handle("/", Handler{[](const Request&, Response& res) {
                     res.result(Status::ok);
                     res.body() = "ok";
                   }});
    if (gate) router->SetGate(std::move(gate));
    options.warn_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      warnings_.emplace_back(line);
    };
    server_ = std::make_unique<Server>("127.0.0.1:0", router, nullptr,
                                       std::move(options));
    serving_ = std::async(std::launch::async,
                          [this] { return server_->ListenAndServe(); });
    while (server_->port() == 0) std::this_thread::sleep_for(1ms);
    port_ = server_->port();
  }

  void TearDown() override {
    if (server_) {
      server_->Shutdown(5s);
      EXPECT_TRUE(serving_.get().has_value());
    }
  }

  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  static unsigned Status(const std::optional<test_support::Reply>& r) {
    return r ? r->result_int() : 0;
  }

  std::unique_ptr<Server> server_;
  std::future<errors::Status> serving_;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::vector<std::string> warnings_;  // guarded by mu_
};

constexpr ConnectionLimits kShort{300ms, 1500ms, 0};

ServerOptions Limited(ConnectionLimits limits) {
  ServerOptions o;
  o.limits = limits;
  return o;
}

ServerOptions Users(std::shared_ptr<Authenticator> auth) {
  ServerOptions o;
  o.settings = FixedSettings({.auth = std::move(auth), .headers = {}});
  return o;
}

// A client that sends nothing, or sends its head a byte at a time, is
// closed at the request limit; one between requests may idle longer.
TEST_F(LimitsTest, ARequestIsDueSoonAndAKeptAliveConnectionMayIdle) {
  Start(Limited(kShort));
  Connection silent(port_);
  Connection dribbling(port_);
  Connection kept(port_);
  kept.SendRequest("/");
  ASSERT_EQ(Status(kept.Read()), 200u);

  const auto start = std::chrono::steady_clock::now();
  bool dribbled_out = false;
  for (const char c : std::string_view("GET / HTTP/1.1\r\nHost: x\r\nX: y")) {
    dribbling.Send(std::string_view(&c, 1));
    std::this_thread::sleep_for(50ms);
    if (std::chrono::steady_clock::now() - start > 1s) {
      dribbled_out = true;
      break;
    }
  }
  EXPECT_TRUE(dribbled_out);
  EXPECT_TRUE(dribbling.PeerClosed());
  EXPECT_TRUE(silent.PeerClosed());

  // Kept alive past the request limit, it is served; idle past its own
  // limit, it is closed.
  kept.SendRequest("/");
  EXPECT_EQ(Status(kept.Read()), 200u);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(kept.PeerClosed());
}

TEST_F(LimitsTest, WithoutLimitsAnIdleConnectionStays) {
  Start({});
  Connection idle(port_, 1s);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(idle.PeerClosed());
  idle.SendRequest("/");
  EXPECT_EQ(Status(idle.Read()), 200u);
}

// At the ceiling the next client waits in the listen queue, and is served
// once a connection closes; the ceiling is logged once.
TEST_F(LimitsTest, AtTheCeilingTheNextConnectionWaitsForOneToClose) {
  Start(Limited({0s, 0s, 3}));
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Connection>(port_));
    held.back()->SendRequest("/");
    ASSERT_EQ(Status(held.back()->Read()), 200u);
  }
  Connection waiting(port_, 500ms);
  ASSERT_TRUE(waiting.connected());  // the kernel's listen queue took it
  waiting.SendRequest("/");
  EXPECT_EQ(Status(waiting.Read()), 0u);  // not accepted yet
  held.pop_back();
  Connection later(port_);
  later.SendRequest("/");
  EXPECT_EQ(Status(later.Read()), 0u) << "accepted beyond the ceiling";
  EXPECT_EQ(Warnings(),
            std::vector<std::string>{"Connection limit of 3 reached; further "
                                     "connections wait until one closes"});
}

// The middleware runs before the password check, so a rate limiter slows
// guessing; failed logins are logged, throttled, with the user's name.
TEST_F(LimitsTest, TheGateComesFirstAndFailedLoginsAreLogged) {
  auto auth = BasicAuth::New({{"alice", kSecretHash}});
  ASSERT_TRUE(auth);
  std::atomic<int> passes{3};
  Start(Users(*auth), [&passes](const Request&, Response& res) {
    if (passes.fetch_sub(1) > 0) return true;
    res.result(Status::too_many_requests);
    res.body() = "rate limited";
    return false;
  });
  const auto get = [&](std::string_view header) {
    return Status(test_support::Get(port_, "/", "GET", header));
  };
  EXPECT_EQ(get(kMallory), 401u);
  EXPECT_EQ(get(kWrong), 401u);
  EXPECT_EQ(get(""), 401u);  // the usual challenge: not a failed login
  EXPECT_EQ(get(kRight), 429u);
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed login from 127.0.0.1:"))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(" as user \"mallory\"")) << warnings[0];
}

// Holds every password check until released, and counts those that ran.
class HeldChecks final : public Authenticator {
 public:
  Verdict Quick(std::string_view) const override { return Verdict::kCheck; }
  bool Check(std::string_view) override {
    ++started;
    release.wait();
    return false;
  }
  std::optional<std::string> User(std::string_view) const override {
    return "alice";
  }
  std::atomic<int> started{0};
  std::latch release{1};
};

// Password checks beyond the pool's threads and queue are not run: the
// client is told to come back.
TEST_F(LimitsTest, PasswordChecksBeyondThePoolAreRefused) {
  auto checks = std::make_shared<HeldChecks>();
  Start(Users(checks));
  const int threads = static_cast<int>(ConnectionTable::PasswordCheckThreads());
  const int fit =
      threads * static_cast<int>(ConnectionTable::kQueuedChecks + 1);
  // One more than fit; which one is refused depends on the order the
  // server reads them in.
  std::vector<std::unique_ptr<Connection>> clients;
  std::vector<std::future<unsigned>> replies;
  for (int i = 0; i <= fit; ++i) {
    clients.push_back(std::make_unique<Connection>(port_, 10s));
    clients.back()->SendRequest("/", "GET", kWrong);
    replies.push_back(
        std::async(std::launch::async,
                   [c = clients.back().get()] { return Status(c->Read()); }));
  }
  const auto first = [&]() -> std::optional<unsigned> {
    for (auto& r : replies) {
      if (r.wait_for(0s) == std::future_status::ready) return r.get();
    }
    return std::nullopt;
  };
  std::optional<unsigned> refused;
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = first();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, 429u);
  // The refusal may be sent before a pool thread has taken up its check.
  for (int i = 0; i < 1000 && checks->started < threads; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(checks->started, threads);
  checks->release.count_down();
  // Every other one was checked, or refused while a check waited to be
  // taken up by its thread.
  int unauthorized = 0;
  for (auto& r : replies) {
    if (!r.valid()) continue;
    const unsigned status = r.get();
    EXPECT_TRUE(status == 401u || status == 429u) << status;
    if (status == 401u) ++unauthorized;
  }
  EXPECT_GE(unauthorized, fit - threads);
  EXPECT_EQ(checks->started, unauthorized);
}

}  // namespace
}  // namespace http
