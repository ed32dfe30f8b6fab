#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/router.h"

namespace http {

// Limits on what a client may send. Headers beyond the limit are refused
// with 431; a body beyond its limit is left unread (no route reads one) and
// the request answered. Either closes the connection.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kBodyLimit = 1024 * 1024;

class Authenticator;
class TlsSessions;

// How long a connection may take and how many there may be at once; zero:
// no limit. Without limits an idle connection costs a socket and nothing
// more, but a TLS connection holds tens of kilobytes from its handshake on,
// and password checks and TLS are offered to anyone who connects.
struct ConnectionLimits {
  // The first request's head and body, from the end of the handshake (or
  // the accept); each later one's, from its first byte.
  std::chrono::steady_clock::duration request{0};
  // Between requests on a kept-alive connection; also writing an answer.
  std::chrono::steady_clock::duration idle{0};
  // Connections at once. At the ceiling the server accepts no more until
  // one closes: the rest wait in the listen queue.
  std::size_t connections = 0;
};

// The limits of a secure endpoint: a request's head as long as a TLS
// handshake may take; a kept-alive connection longer than any sane scrape
// interval; connections for a few scrapers with ample room, and at most
// about 20 MiB of TLS state.
inline constexpr ConnectionLimits kSecureEndpointLimits{
    std::chrono::seconds(10), std::chrono::minutes(2), 256};

// What a request is served with beyond its route.
struct RequestSettings {
  std::shared_ptr<Authenticator> auth;  // set: every request must log in
  // Set on every response.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Where a server takes each request's settings from, so that they may
// change while it serves (a web configuration file read again as it
// changes).
//
// Thread safety: Current may be called from any thread.
class RequestSettingsSource {
 public:
  virtual ~RequestSettingsSource() = default;
  // The settings of a request that begins now.
  virtual std::shared_ptr<const RequestSettings> Current() = 0;
};

// Settings that never change.
std::shared_ptr<RequestSettingsSource> FixedSettings(RequestSettings settings);

// What the server does beyond plain HTTP; empty: plain HTTP, no
// authentication, no extra headers, nobody told of its life.
struct ServerOptions {
  std::shared_ptr<TlsSessions> tls;  // set: every connection is TLS
  // Set: the users and headers of each request.
  std::shared_ptr<RequestSettingsSource> settings;
  ConnectionLimits limits;
  // Receives failed TLS handshakes, failed logins and a reached connection
  // ceiling, each at most one line a minute.
  std::function<void(std::string_view)> warn_log;

  // Called on the I/O thread once the listener is bound, before anything is
  // accepted.
  std::function<void()> listening;
  // Called on the I/O thread every `heartbeat_interval` while serving, so a
  // loop that stops turning shows (a service manager's watchdog). Zero:
  // never.
  std::function<void()> heartbeat;
  std::chrono::steady_clock::duration heartbeat_interval{0};
};

// An HTTP/1.1 server over one I/O thread (the one that calls
// ListenAndServe). Connections cost a socket each, not a thread; handlers
// marked Dispatch::kOwnThread run on a thread of their own so a slow request
// never holds up the others.
//
// Thread safety: ListenAndServe runs on one thread; Shutdown may be called
// from any other thread, at any time, also before ListenAndServe.
class Server {
 public:
  using ErrorLog = std::function<void(std::string_view)>;

  // `address` is "host:port"; an IPv6 host is written in brackets. The router
  // must stay unchanged while serving. `error_log` receives accept failures.
  Server(std::string address, std::shared_ptr<const Router> router,
         ErrorLog error_log, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& address() const;

  // Binds, listens and serves until Shutdown. Returns success when Shutdown
  // ended serving, else the error that stopped it ("listen tcp ...: bind:
  // address already in use").
  errors::Status ListenAndServe();

  // Stops accepting, closes idle connections, lets running requests finish
  // and waits for the connections to close. Returns false when `limit` ran
  // out first; the I/O loop is then stopped and open connections are left.
  bool Shutdown(std::chrono::steady_clock::duration limit);

  // The port actually bound, once listening (useful with port 0).
  unsigned short port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
