#include "lib/http/host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace http {
namespace {

bool Alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool Hex(char c) {
  return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool Unreserved(char c) {
  return Alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool SubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// *( unreserved / pct-encoded / sub-delims )
bool RegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !Hex(s[i + 1]) || !Hex(s[i + 2])) return false;
      i += 2;
    } else if (!Unreserved(s[i]) && !SubDelim(s[i])) {
      return false;
    }
  }
  return true;
}

// IPv6address / IPvFuture, the inside of the brackets. No zone: a URI has
// none (RFC 6874 adds one, HTTP does not take it up).
bool IpLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    // "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    const auto dot = s.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) {
      return false;
    }
    const auto version = s.substr(1, dot - 1);
    const auto rest = s.substr(dot + 1);
    return std::all_of(version.begin(), version.end(), Hex) &&
           std::all_of(rest.begin(), rest.end(), [](char c) {
             return Unreserved(c) || SubDelim(c) || c == ':';
           });
  }
  in6_addr address;
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &address) == 1;
}

}  // namespace

bool ValidHost(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos ||
        !IpLiteral(value.substr(1, close - 1))) {
      return false;
    }
    port = value.substr(close + 1);
  } else {
    // A reg-name holds no colon: the first one begins the port.
    const auto colon = value.find(':');
    if (!RegName(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon);
  }
  if (port.empty()) return true;
  return port[0] == ':' && std::all_of(port.begin() + 1, port.end(), Digit);
}

}  // namespace http
