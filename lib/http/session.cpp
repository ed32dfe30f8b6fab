#include "lib/http/session.h"

#include <time.h>

#include <ctime>

namespace http {

errors::Error SystemError(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return errors::Errno(ec.value());
  }
  return errors::Error(ec.message());
}

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  const std::size_t n =
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::optional<Target> SplitTarget(std::string_view target) {
  if (const auto scheme = target.find("://");
      scheme != std::string_view::npos && target.substr(0, 1) != "/") {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/")
                                             : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return Target{target, {}};
  return Target{target.substr(0, q), target.substr(q + 1)};
}

bool ConnectionTable::Register(SessionBase* s) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  sessions.insert(s);
  return true;
}

void ConnectionTable::Unregister(SessionBase* s) {
  std::lock_guard lock(mu);
  if (sessions.erase(s) > 0 && sessions.empty()) drained.notify_all();
}

void ConnectionTable::HandshakeFailed(std::string_view peer,
                                      std::string_view reason) {
  const auto now = std::chrono::steady_clock::now();
  ++unreported;
  if (!options.warn_log || (warned && now - *warned < kWarningInterval)) {
    return;
  }
  std::string line =
      fmt::format("TLS handshake error from {}: {}", peer, reason);
  if (unreported > 1) {
    line += fmt::format(" ({} more since the last report)", unreported - 1);
  }
  options.warn_log(line);
  warned = now;
  unreported = 0;
}

}  // namespace http
