#include "lib/http/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace http {
namespace {

// bcrypt of "secret" at cost 4.
constexpr const char* kSecretHash =
    "$2b$04$NzfWWaOFUgED1Znzs/6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m";

TEST(BasicAuthTest, ParsesOnlyWellFormedBasicCredentials) {
  struct Case {
    const char* header;
    bool ok;
    const char* user = "";
    const char* password = "";
  };
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"Basic YWxpY2U6", true, "alice", ""},  // "alice:"
      {"Basic YTpiOmM=", true, "a", "b:c"},   // "a:b:c"
      {"Basic OnBhc3M=", true, "", "pass"},   // ":pass"
      {"Basic YWxpY2U=", false},              // no colon
      {"Basic YWxpY2U6c2VjcmV0=", false},     // bad padding
      {"Basic YWxp Y2U6c2VjcmV0", false},     // a blank inside
      {"Basic !!!!", false},
      {"Bearer YWxpY2U6c2VjcmV0", false},
      {"Basic", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = ParseBasicAuthorization(c.header);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

TEST(BasicAuthTest, OnlySuccessesAreRemembered) {
  const std::string hash = kSecretHash;
  auto auth =
      BasicAuth::New({{"alice", hash}, {"bob", "$2y$" + hash.substr(4)}});
  ASSERT_TRUE(auth) << auth.error().message();
  const Credentials right{"alice", "secret"};
  const Credentials wrong{"alice", "Secret"};
  const Credentials unknown{"mallory", "secret"};
  EXPECT_FALSE((*auth)->Cached(right));
  EXPECT_TRUE((*auth)->Check(right));
  EXPECT_TRUE((*auth)->Cached(right));
  EXPECT_TRUE((*auth)->Check(Credentials{"bob", "secret"}));
  for (const Credentials& c : {wrong, unknown}) {
    EXPECT_FALSE((*auth)->Check(c));
    EXPECT_FALSE((*auth)->Cached(c));
  }
  // A remembered success is one of this password with this hash only.
  EXPECT_FALSE((*auth)->Cached(Credentials{"bob", "Secret"}));
}

TEST(BasicAuthTest, ConcurrentChecksAgree) {
  auto auth = BasicAuth::New({{"alice", kSecretHash}});
  ASSERT_TRUE(auth);
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const Credentials c{"alice", i % 2 == 0 ? "secret" : "nope"};
      for (int j = 0; j < 5; ++j) {
        if ((*auth)->Cached(c) || (*auth)->Check(c)) ++passed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 20);
}

TEST(BasicAuthTest, RefusesHashesThatAreNotBcrypt) {
  EXPECT_FALSE(BasicAuth::New({{"alice", "secret"}}));
  EXPECT_FALSE(BasicAuth::New({{"alice", "$1$abc$def"}}));
}

}  // namespace
}  // namespace http
