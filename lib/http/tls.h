#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace http
