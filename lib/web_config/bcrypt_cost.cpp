// Kept apart from the YAML decoding, so the password checks (in the TLS
// module) link no YAML code.
#include "lib/web_config/web_config.h"

namespace web_config {

errors::Result<int> BcryptCost(std::string_view hash) {
  // $2<minor>$<cost>$<22 characters of salt><31 of hash>
  constexpr std::size_t kLength = 60;
  if (hash.size() != kLength || hash.substr(0, 2) != "$2" ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'x' && hash[2] != 'y') ||
      hash[3] != '$' || hash[6] != '$') {
    return std::unexpected(errors::Error(
        "not a bcrypt hash ($2a$, $2b$ or $2y$, cost, 53 characters)"));
  }
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') {
    return std::unexpected(errors::Error("bcrypt cost is not a number"));
  }
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) {
    return std::unexpected(
        errors::Errorf("bcrypt cost {} is outside 4 to 31", cost));
  }
  return cost;
}

}  // namespace web_config
