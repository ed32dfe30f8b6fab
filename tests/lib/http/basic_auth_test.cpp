/*
 * Checks HTTP Basic authentication in its stages: the header is parsed into credentials, Cached
 * answers from remembered successes, and Check compares with the bcrypt hash and remembers what
 * passed. The tests pin down that failures are not remembered, that threads can share one
 * BasicAuth, and that an unknown name is given the cost of a configured user.
 */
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
  // The scheme matches in lower case too, and the first colon ends the user name, so "a:b:c" gives
  // "a" and "b:c". Either side of the colon may be empty, but the colon must be there.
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
  // bob gets alice's hash under the prefix "$2y$", which is accepted like "$2b$"; substr(4) cuts
  // off the old prefix.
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
    // i is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      const Credentials c{"alice", i % 2 == 0 ? "secret" : "nope"};
      for (int j = 0; j < 5; ++j) {
        if ((*auth)->Cached(c) || (*auth)->Check(c)) ++passed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four of the eight threads use the right password, five times each: 4 * 5 = 20.
  EXPECT_EQ(passed, 20);
}

// bcrypt stops at a NUL byte: "secret\0anything" would pass for "secret".
TEST(BasicAuthTest, APasswordHoldingANulNeverPasses) {
  auto auth = BasicAuth::New({{"alice", kSecretHash}});
  ASSERT_TRUE(auth);
  // The length is given (6 + 1 + 8 = 15) because a string made from the bare literal would end at
  // the NUL.
  const Credentials cut{"alice", std::string("secret\0anything", 15)};
  EXPECT_FALSE((*auth)->Check(cut));
  EXPECT_TRUE((*auth)->Check(Credentials{"alice", "secret"}));
  // Asked after "secret" has been remembered, so the longer password must not match that entry.
  EXPECT_FALSE((*auth)->Cached(cut));
  // "alice:secret\0anything" in base64.
  const std::string header = "Basic YWxpY2U6c2VjcmV0AGFueXRoaW5n";
  // Quick refuses outright, yet User still gives the name from the same header.
  EXPECT_EQ((*auth)->Quick(header), Authenticator::Verdict::kFail);
  EXPECT_FALSE((*auth)->Check(header));
  EXPECT_EQ((*auth)->User(header), "alice");
}

// An unknown name costs what some real user's check costs, the same for the
// same name each time; names spread over the costs in use.
TEST(BasicAuthTest, AnUnknownUserCostsWhatSomeRealUserCosts) {
  auto auth = BasicAuth::New(
      {{"alice", kSecretHash},
       {"bob",
        "$2b$05$6OJ2ZvgsdmTgZTHUlW2KRuO12NwelEAbVHkuIoVUDHGzpVsMzEWUu"}});
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)->CostOf("alice"), 4);
  EXPECT_EQ((*auth)->CostOf("bob"), 5);
  // Indexed by cost; the ASSERT_TRUE in the loop stops the test before a value other than 4 or 5
  // could index it.
  int at[6] = {};
  for (int i = 0; i < 64; ++i) {
    const std::string name = "user" + std::to_string(i);
    const int cost = (*auth)->CostOf(name);
    ASSERT_TRUE(cost == 4 || cost == 5) << name << " " << cost;
    EXPECT_EQ((*auth)->CostOf(name), cost);
    ++at[cost];
  }
  EXPECT_GT(at[4], 0);
  EXPECT_GT(at[5], 0);
  EXPECT_FALSE((*auth)->Check(Credentials{"mallory", "secret"}));
}

TEST(BasicAuthTest, RefusesHashesThatAreNotBcrypt) {
  // A plain password or another scheme's hash is refused when the object is made, not at the first
  // login.
  EXPECT_FALSE(BasicAuth::New({{"alice", "secret"}}));
  EXPECT_FALSE(BasicAuth::New({{"alice", "$1$abc$def"}}));
}

}  // namespace
}  // namespace http
