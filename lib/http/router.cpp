/*
 * Maps a path to a handler: Find tries the exact pattern first, then the patterns ending in '/' as
 * prefixes, longest first, so "/a/b/" wins over "/a/". A path not in clean form gets its clean
 * form back instead of a handler.
 */
#include "lib/http/router.h"

#include <algorithm>

#include "lib/http/path.h"

namespace http {

void Router::Handle(std::string pattern, Handler handler) {
  exact_.insert_or_assign(pattern, std::move(handler));
  // Rebuilt whole from exact_, whose handlers it points to, so a replaced pattern is not listed
  // twice.
  subtrees_.clear();
  for (const auto& [p, h] : exact_) {
    if (!p.empty() && p.back() == '/') subtrees_.emplace_back(p, &h);
  }
  std::stable_sort(subtrees_.begin(), subtrees_.end(),
                   [](const auto& a, const auto& b) {
                     return a.first.size() > b.first.size();
                   });
}

Router::Match Router::Find(std::string_view path) const {
  std::string clean = CleanPath(path);
  if (clean != path) return Match{nullptr, std::move(clean)};
  if (const auto it = exact_.find(path); it != exact_.end()) {
    return Match{&it->second, {}};
  }
  for (const auto& [prefix, handler] : subtrees_) {
    if (path.starts_with(prefix)) return Match{handler, {}};
  }
  return Match{};
}

}  // namespace http
