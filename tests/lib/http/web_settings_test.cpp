// A web configuration file read again as it changes: users and headers
// taken up while serving, a change that fails keeping the last good one.

#include "lib/http/web_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/web_options.h"
#include "lib/web_config/web_config.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using test_support::Connection;

// bcrypt of "secret" at cost 4.
const std::string kSecretHash =
    "$2b$04$NzfWWaOFUgED1Znzs/6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m";
// "<user>:secret" in base64.
constexpr std::string_view kAlice = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";
constexpr std::string_view kBob = "Authorization: Basic Ym9iOnNlY3JldA==\r\n";
constexpr std::string_view kCarol = "Authorization: Basic Y2Fyb2w6c2VjcmV0\r\n";

// basic_auth_users with each of `users`, password "secret".
std::string Users(std::initializer_list<const char*> users) {
  std::string text = "basic_auth_users:\n";
  for (const char* user : users) {
    text += std::string("  ") + user + ": " + kSecretHash + "\n";
  }
  return text;
}

// How long a change may take to be seen: its check interval many times
// over, for a loaded machine.
constexpr auto kPatience = 20s;

// Whether `done` comes true before kPatience runs out, asked again and again.
template <class Done>
bool Eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A web configuration file in a directory of its own, replaced whole on
// each write, as editors and configuration tools do.
class WebFile {
 public:
  void Write(const std::string& text) const {
    const std::string next = dir_ / "web.yml.new";
    std::ofstream(next) << text;
    ASSERT_EQ(std::rename(next.c_str(), path().c_str()), 0);
  }
  std::string path() const { return dir_ / "web.yml"; }
  web_config::File Watched() const { return {path(), web_config::Load}; }

 private:
  test_support::TempDir dir_{"quillmark-web"};
};

// A server on a free loopback port with the options of a web configuration
// file, answering "/" inline, and the errors it logged.
class WebSettingsTest : public ::testing::Test {
 protected:
  void Start(const std::string& text) {
    file_.Write(text);
    const auto config = web_config::Load(file_.path());
    ASSERT_TRUE(config) << config.error().message();
    auto options = NewServerOptions(
        *config, file_.Watched(),
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          errors_.emplace_back(line);
        },
        nullptr);
    ASSERT_TRUE(options) << options.error().message();
    auto router = std::make_shared<Router>();
    router->Handle("/", Handler{[](const Request&, Response& res) {
                     res.result(Status::ok);
                   }});
    server_ = std::make_unique<Server>("127.0.0.1:0", router, nullptr,
                                       std::move(*options));
    serving_ = std::async(std::launch::async,
                          [this] { return server_->ListenAndServe(); });
    while (server_->port() == 0) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    if (server_) {
      server_->Shutdown(5s);
      EXPECT_TRUE(serving_.get().has_value());
    }
  }

  std::optional<test_support::Reply> Get(std::string_view login) {
    return test_support::Get(server_->port(), "/", "GET", login);
  }
  unsigned Status(std::string_view login) {
    const auto reply = Get(login);
    return reply ? reply->result_int() : 0;
  }

  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  WebFile file_;
  std::unique_ptr<Server> server_;
  std::future<errors::Status> serving_;
  std::mutex mu_;
  std::vector<std::string> errors_;  // guarded by mu_
};

// Users added to the file log in without a restart, removed ones are
// refused, also on a connection that logged in before; headers follow.
TEST_F(WebSettingsTest, UsersAndHeadersFollowTheFile) {
  Start(Users({"alice"}));
  Connection kept(server_->port());
  kept.SendRequest("/", "GET", kAlice);
  const auto first = kept.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200u);
  EXPECT_EQ(Status(kBob), 401u);

  file_.Write(Users({"alice", "bob"}) +
              "http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  ASSERT_TRUE(Eventually([&] { return Status(kBob) == 200u; }));
  const auto framed = Get(kAlice);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->result_int(), 200u);
  EXPECT_EQ((*framed)["X-Frame-Options"], "deny");

  file_.Write(Users({"bob"}));
  ASSERT_TRUE(Eventually([&] { return Status(kAlice) == 401u; }));
  kept.SendRequest("/", "GET", kAlice);
  const auto refused = kept.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 401u);
  const auto bob = Get(kBob);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->result_int(), 200u);
  EXPECT_EQ((*bob)["X-Frame-Options"], "");
  EXPECT_EQ(Errors(), std::vector<std::string>{});
}

// Each file that fails keeps the last good configuration serving and is
// logged once, naming the file and the cause; a good file after them is
// taken up.
TEST_F(WebSettingsTest, AFailedChangeKeepsTheLastGoodConfiguration) {
  Start(Users({"alice"}));
  const std::string named =
      "Failed to reload the web configuration, "
      "keeping the last good one: web configuration "
      "file " +
      file_.path() + ": ";
  struct Case {
    std::optional<std::string> text;  // nullopt: the file is removed
    std::string cause;
  };
  const Case cases[] = {
      {Users({"alice", "carol"}) + "  dave: [\n", "line 5"},
      {std::nullopt, "open " + file_.path() + ": no such file or directory"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\n",
       "the web configuration secures nothing"},
      {Users({"alice", "carol"}) + "  dave: not-a-hash\n",
       "password hash of user \"dave\""},
      {Users({"alice", "carol"}) +
           "tls_server_config:\n  cert_file: server.pem\n"
           "  key_file: server.key\n",
       "tls_server_config would turn TLS on, but the listener serves plain "
       "HTTP until a restart"},
  };
  std::size_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    if (c.text) {
      file_.Write(*c.text);
    } else {
      ASSERT_EQ(std::remove(file_.path().c_str()), 0);
    }
    ASSERT_TRUE(Eventually([&] {
      EXPECT_EQ(Status(kAlice), 200u);
      return Errors().size() > failed;
    }));
    ++failed;
    // Checked again and again after the change, it is reported once.
    std::this_thread::sleep_for(WebSettingsSource::kCheckInterval * 3 / 2);
    EXPECT_EQ(Status(kAlice), 200u);
    EXPECT_EQ(Status(kCarol), 401u);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), failed);
    EXPECT_TRUE(errors.back().starts_with(named)) << errors.back();
    EXPECT_NE(errors.back().find(c.cause), std::string::npos) << errors.back();
  }
  file_.Write(Users({"alice", "carol"}));
  ASSERT_TRUE(Eventually([&] { return Status(kCarol) == 200u; }));
  EXPECT_EQ(Status(kAlice), 200u);
  EXPECT_EQ(Errors().size(), failed);
}

// Several threads ask for the settings while the file changes: each takes
// up the last file, whether or not it was the one that looked.
TEST(WebSettingsSourceTest, ThreadsAskingAtOnceAllTakeUpAChange) {
  WebFile file;
  file.Write(Users({"alice"}));
  const auto config = web_config::Load(file.path());
  ASSERT_TRUE(config);
  auto source = WebSettingsSource::New(*config, file.Watched(), nullptr);
  ASSERT_TRUE(source) << source.error().message();
  file.Write(Users({"alice", "bob"}));
  const auto has_bob = [](const WebSettings& s) {
    return s.config.basic_auth_users.size() == 2 && s.auth != nullptr;
  };
  std::vector<std::future<bool>> askers;
  for (int i = 0; i < 4; ++i) {
    askers.push_back(std::async(std::launch::async, [&] {
      return Eventually([&] { return has_bob(*(*source)->Settings()); });
    }));
  }
  for (auto& asker : askers) EXPECT_TRUE(asker.get());
}

}  // namespace
}  // namespace http
