#include "lib/http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lib/web_config/web_config.h"

namespace http {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// Standard base64 with padding, strictly; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Padding may stand only in the last two places, and an '=' before the last place needs
    // another after it: "QQ==" and "QUI=" pass, "QQ=A" does not.
    const bool padding = c == '=' && i + 2 >= in.size() &&
                         (i + 1 == in.size() || in[i + 1] == '=');
    if (!alphabet && !padding) return std::nullopt;
  }
  std::string out(in.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()),
                      static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // For "QQ==" n is 3, and the two pads bring it down to the single byte "A".
  if (!in.empty() && in.back() == '=') --size;
  if (in.size() >= 2 && in[in.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// bcrypt of `password` with the salt and cost of `hash`, compared with it
// in constant time.
bool Matches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  // crypt_r reports failure by null or by a string starting with '*'. The lengths are compared
  // first, so CRYPTO_memcmp reads past the end of neither string.
  const bool ok = out != nullptr && out[0] != '*' &&
                  std::strlen(out) == hash.size() &&
                  CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

// A bcrypt hash at `cost` that no password has. Checking a password
// against it costs what checking one against a user's hash of that cost
// does, since bcrypt takes only the cost and salt from the hash and runs the
// same rounds; its hash part is random rather than computed, so making one
// costs nothing, also when the users change while serving.
errors::Result<std::string> StandInHash(int cost) {
  static constexpr std::string_view kBcryptBase64 =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0,
                       salt, sizeof salt) == nullptr) {
    return std::unexpected(errors::Errno(errno));
  }
  std::array<unsigned char, 31> random;
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return std::unexpected(errors::Error("no random bytes for a stand-in"));
  }
  // The salt string is "$2b$", two cost digits, "$" and 22 characters, 29 in all; 31 more make the
  // 60 of a bcrypt hash, the length Matches compares. 256 is a multiple of 64, so b % 64 favours
  // no character.
  std::string hash = salt;
  for (const unsigned char b : random) hash += kBcryptBase64[b % 64];
  return hash;
}

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view header) {
  constexpr std::string_view kScheme = "Basic ";
  if (header.size() < kScheme.size() ||
      !IEquals(header.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const auto decoded = DecodeBase64(header.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may hold colons but a user name cannot: "a:b:c" gives
  // user "a" and password "b:c".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::size_t BasicAuth::DigestHash::operator()(const Digest& d) const {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

errors::Result<std::shared_ptr<BasicAuth>> BasicAuth::New(
    const std::vector<std::pair<std::string, std::string>>& users) {
  auto auth = std::shared_ptr<BasicAuth>(new BasicAuth());
  for (const auto& [user, hash] : users) {
    QM_ASSIGN_OR_RETURN(const int cost, web_config::BcryptCost(hash));
    if (!auth->users_.emplace(user, hash).second) continue;
    auth->costs_.push_back(cost);
    if (auth->stand_ins_.contains(cost)) continue;
    QM_ASSIGN_OR_RETURN(std::string stand_in, StandInHash(cost));
    auth->stand_ins_.emplace(cost, std::move(stand_in));
  }
  if (RAND_bytes(auth->name_key_.data(),
                 static_cast<int>(auth->name_key_.size())) != 1) {
    return std::unexpected(errors::Error("no random bytes for the name key"));
  }
  return auth;
}

const std::string* BasicAuth::Known(std::string_view user) const {
  const auto it = users_.find(user);
  return it == users_.end() ? nullptr : &it->second;
}

const std::string& BasicAuth::StandIn(std::string_view user) const {
  static const std::string kNone;
  // Without users there is no cost to pick, and the modulo below would divide by zero.
  if (costs_.empty()) return kNone;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), name_key_.data(), static_cast<int>(name_key_.size()),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac,
       &length);
  std::uint64_t pick;
  std::memcpy(&pick, mac, sizeof pick);
  return stand_ins_.at(costs_[pick % costs_.size()]);
}

int BasicAuth::CostOf(std::string_view user) const {
  const std::string* hash = Known(user);
  const auto cost = web_config::BcryptCost(hash ? *hash : StandIn(user));
  return cost ? *cost : 0;
}

BasicAuth::Digest BasicAuth::KeyOf(const Credentials& c,
                                   const std::string& hash) const {
  // Lengths first, so no two triples give the same input.
  std::string input;
  // 24 is the three 8-byte lengths. Reserving the full size keeps the string from moving as it
  // grows, which would leave copies of the password that the cleanse below does not reach.
  input.reserve(c.user.size() + c.password.size() + hash.size() + 24);
  for (const std::string* part : {&c.user, &c.password, &hash}) {
    const std::uint64_t n = part->size();
    input.append(reinterpret_cast<const char*>(&n), sizeof n);
    input += *part;
  }
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
         d.data());
  OPENSSL_cleanse(input.data(), input.size());
  return d;
}

bool BasicAuth::Cached(const Credentials& c) const {
  const std::string* hash = Known(c.user);
  if (hash == nullptr) return false;
  const Digest key = KeyOf(c, *hash);
  std::shared_lock lock(mu_);
  return accepted_.contains(key);
}

bool BasicAuth::Check(const Credentials& c) {
  const std::string* hash = Known(c.user);
  // An unknown user pays for one bcrypt all the same, and so does a
  // password that bcrypt would cut short.
  const bool whole = c.password.find('\0') == std::string::npos;
  // Matches stands first because && stops at the first false: with hash or whole before it, a
  // refusal would skip bcrypt and come back sooner.
  const bool ok =
      Matches(c.password, hash ? *hash : StandIn(c.user)) && hash && whole;
  if (ok) {
    const Digest key = KeyOf(c, *hash);
    std::unique_lock lock(mu_);
    // Emptying comes before the insert, so the set never exceeds kCacheSize; credentials dropped
    // here pay one more bcrypt when they next come.
    if (accepted_.size() >= kCacheSize) accepted_.clear();
    accepted_.insert(key);
  }
  return ok;
}

Authenticator::Verdict BasicAuth::Quick(std::string_view authorization) const {
  const auto c = ParseBasicAuthorization(authorization);
  if (!c || c->password.find('\0') != std::string::npos) {
    return Verdict::kFail;
  }
  // An unknown user also gets kCheck, not kFail, so the quick verdict does not give the name away.
  return Cached(*c) ? Verdict::kPass : Verdict::kCheck;
}

bool BasicAuth::Check(std::string_view authorization) {
  const auto c = ParseBasicAuthorization(authorization);
  return c && Check(*c);
}

std::optional<std::string> BasicAuth::User(
    std::string_view authorization) const {
  auto c = ParseBasicAuthorization(authorization);
  if (!c) return std::nullopt;
  OPENSSL_cleanse(c->password.data(), c->password.size());
  return std::move(c->user);
}

}  // namespace http
