#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/authenticator.h"

namespace http {

struct Credentials {
  std::string user;
  std::string password;
};

// The user and password of an Authorization header value "Basic <base64 of
// user:password>" (the scheme in any case); nullopt for anything else.
std::optional<Credentials> ParseBasicAuthorization(std::string_view header);

// Basic authentication against bcrypt hashes. A bcrypt check costs tens of
// milliseconds by design, so successes are remembered (by a digest of user,
// password and stored hash, never the password itself) and a scrape every
// few seconds pays it once; failures are never remembered. An unknown user
// costs one bcrypt against a stand-in hash at the cost of one of the real
// users, picked by a keyed hash of the name: the same name always takes the
// same time, and no name takes a time that no real user's check takes, so
// the time taken does not tell which users exist. A password holding a NUL
// byte never passes: bcrypt would read it only up to that byte.
//
// Thread safety: every method may be called from any thread.
class BasicAuth final : public Authenticator {
 public:
  // `users`: user name -> bcrypt hash ($2a$, $2b$, $2y$).
  static errors::Result<std::shared_ptr<BasicAuth>> New(
      const std::vector<std::pair<std::string, std::string>>& users);

  // True when these credentials were accepted before: no bcrypt needed.
  bool Cached(const Credentials& c) const;
  // The full check (one bcrypt); a success is remembered.
  bool Check(const Credentials& c);

  // The same for an Authorization header.
  Verdict Quick(std::string_view authorization) const override;
  bool Check(std::string_view authorization) override;
  std::optional<std::string> User(
      std::string_view authorization) const override;

  // The bcrypt cost that a check of `user`'s password costs: the user's
  // own, or for an unknown name its stand-in's.
  int CostOf(std::string_view user) const;

  // Successes remembered at most; the memory is emptied when it is full.
  static constexpr std::size_t kCacheSize = 1024;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  // The user's hash, or nullptr for an unknown user.
  const std::string* Known(std::string_view user) const;
  const std::string& StandIn(std::string_view user) const;
  Digest KeyOf(const Credentials& c, const std::string& hash) const;

  std::map<std::string, std::string, std::less<>> users_;
  // Each user's cost, in the order of users_, and a stand-in hash for each
  // cost in use.
  std::vector<int> costs_;
  std::map<int, std::string> stand_ins_;
  std::array<std::uint8_t, 32> name_key_{};  // picks a stand-in
  mutable std::shared_mutex mu_;
  std::unordered_set<Digest, DigestHash> accepted_;  // guarded by mu_
};

}  // namespace http
