#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/message.h"

namespace http {

// The route table. A pattern matches its path exactly; a pattern ending in
// "/" also takes every path below it, the longest such pattern winning.
//
// Filled during set-up, then only read: Find may run on any thread once
// serving starts, Handle must not run concurrently with anything.
class Router {
 public:
  // Replaces any handler already registered for `pattern`.
  void Handle(std::string pattern, Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // null: nothing takes the path
    std::string redirect;              // non-empty: answer 301 to this path
  };

  // Runs ahead of routing for every request; returns false when it has
  // answered the request itself.
  using Gate = std::function<bool(const Request&, Response&)>;
  void SetGate(Gate gate) { gate_ = std::move(gate); }
  const Gate& gate() const { return gate_; }

  // Routes an unescaped request path. A path that is not clean (".", ".."
  // segments, doubled slashes) is answered with a redirect to its clean form.
  Match Find(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  // Patterns ending in "/", longest first.
  std::vector<std::pair<std::string, const Handler*>> subtrees_;
  Gate gate_;
};

}  // namespace http
