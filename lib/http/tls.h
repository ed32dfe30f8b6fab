#pragma once

#include <sys/stat.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/web_config/web_config.h"

typedef struct ssl_st SSL;

namespace http {

// A server TLS context made from a web configuration's tls_server_config:
// its certificate chain and key, protocol versions, cipher suites, curves
// and client certificate policy, with client_allowed_sans checked inside
// the handshake. An error when the key is encrypted (nothing ever asks for
// a passphrase), the client CA file holds no certificate, or no client
// could complete a handshake with the settings (one is tried in memory).
errors::Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(
    const web_config::TlsServerConfig& config);

// Why the handshake on `ssl` failed, for the log, given OpenSSL's `reason`:
// with what a client certificate failed verification for, or that it has
// none of client_allowed_sans.
std::string HandshakeFailure(SSL* ssl, std::string_view reason);

// The TLS context for new connections, made anew when the certificate, key
// or client CA file changes on disk, so certificates rotate without a
// restart. A new set that fails to load keeps the old context in use.
//
// Thread safety: Current may be called from any thread.
class TlsContextSource {
 public:
  using ErrorLog = std::function<void(std::string_view)>;

  // Loads the files once: an error when they do not make a context.
  // `reload_failed` hears of later loads that fail.
  static errors::Result<std::shared_ptr<TlsContextSource>> New(
      web_config::TlsServerConfig config, ErrorLog reload_failed);

  // The context for a connection accepted now. Looks at the files' status
  // at most once per `kCheckInterval`.
  std::shared_ptr<boost::asio::ssl::context> Current();

  const web_config::TlsServerConfig& config() const { return config_; }

  static constexpr std::chrono::seconds kCheckInterval{1};

 private:
  // What tells that a file changed: device, inode, size, modification time.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const;
  };
  using Stamps = std::array<Stamp, 3>;  // certificate, key, CA
  Stamps Look() const;

  TlsContextSource(web_config::TlsServerConfig config, ErrorLog reload_failed)
      : config_(std::move(config)), reload_failed_(std::move(reload_failed)) {}

  const web_config::TlsServerConfig config_;
  const ErrorLog reload_failed_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;  // guarded by mu_
  Stamps stamps_;                                       // guarded by mu_
  std::chrono::steady_clock::time_point checked_;       // guarded by mu_
};

}  // namespace http
