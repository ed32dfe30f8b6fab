/*
 * Keeps the table of live connections and the helpers sessions use to parse targets and write
 * answers. A session is registered when it starts and unregistered by its destructor; the table's
 * mutex guards the set, and emptying it wakes a waiting shutdown. Unregister also sets a paused
 * accept loop going again and decides when freed memory goes back to the system.
 */
#include "lib/http/session.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <thread>

#include "lib/text/quote.h"

namespace http {

// Only system-category values are errno numbers; resolver and stream errors have numbering of
// their own, so their message is used.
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
  // One pass over the input, so the ampersands of entities already written are not escaped again.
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

namespace {

std::unique_ptr<workers::BoundedPool> PasswordChecks(const ServerOptions& o) {
  if (!o.settings) return nullptr;
  const std::size_t threads = ConnectionTable::PasswordCheckThreads();
  return std::make_unique<workers::BoundedPool>(
      threads, ConnectionTable::kQueuedChecks * threads);
}

// Memory freed by a flood's connections goes back to the system, off the
// I/O thread: trimming walks every arena.
void GiveBackMemory() {
  try {
    workers::Run([] { ::malloc_trim(0); });
  } catch (const std::system_error&) {
    // No thread to spare: the next flood's end tries again.
  }
}

}  // namespace

// The pool is built from the member options, since o has been moved from; options must stay
// declared before password_checks.
ConnectionTable::ConnectionTable(std::shared_ptr<const Router> r,
                                 ServerOptions o)
    : router(std::move(r)),
      options(std::move(o)),
      password_checks(PasswordChecks(options)) {}

bool ConnectionTable::Register(SessionBase* s) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  sessions.insert(s);
  peak = std::max(peak, sessions.size());
  return true;
}

void ConnectionTable::Unregister(SessionBase* s) {
  bool trim = false;
  {
    std::lock_guard lock(mu);
    // A session that Register refused still gets here from its destructor and has nothing to undo.
    if (sessions.erase(s) == 0) return;
    const std::size_t left = sessions.size();
    if (left == 0) drained.notify_all();
    // With a peak of 100, the first trim comes at 25 left and the second at 8. Lowering peak to
    // what is left keeps each further close from trimming again.
    if (peak >= kTrimAfter && left <= peak / 4) {
      trim = true;
      peak = left;
      draining = true;
    } else if (draining && left <= kQuiet) {
      // What closed since the last trim, down to the few that scrapers
      // keep open.
      trim = true;
      peak = left;
      draining = false;
    }
  }
  if (accept_paused && slot_freed) slot_freed();
  if (trim) GiveBackMemory();
}

std::size_t ConnectionTable::PasswordCheckThreads() {
  // hardware_concurrency may be 0 when unknown, and one core halves to 0; both give one thread.
  return std::max(1u, std::thread::hardware_concurrency() / 2);
}

std::size_t ConnectionTable::Count() {
  std::lock_guard lock(mu);
  return sessions.size();
}

void ConnectionTable::HandshakeFailed(std::string_view peer,
                                      std::string_view reason) {
  handshake_warning.Occurred(options.warn_log, [&] {
    return fmt::format("TLS handshake error from {}: {}", peer, reason);
  });
}

void ConnectionTable::LoginFailed(std::string_view peer,
                                  std::optional<std::string> user) {
  login_warning.Occurred(options.warn_log, [&] {
    if (!user) {
      return fmt::format(
          "Failed login from {}: an Authorization header that is not basic "
          "auth",
          peer);
    }
    // The name is the client's: quoted, and cut to a length a name has.
    constexpr std::size_t kShown = 64;
    // Cut before quoting, so the cut cannot split an escape or lose the closing quote. The limit
    // counts bytes.
    std::string shown = text::Quote(std::string_view(*user).substr(0, kShown));
    if (user->size() > kShown) shown += "...";
    return fmt::format("Failed login from {} as user {}", peer, shown);
  });
}

void ConnectionTable::CeilingReached() {
  ceiling_warning.Occurred(options.warn_log, [&] {
    return fmt::format(
        "Connection limit of {} reached; further connections wait until one "
        "closes",
        options.limits.connections);
  });
}

}  // namespace http
