#include "lib/http/tls_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <string>

#include "lib/http/tls.h"

namespace http {
namespace {

using TlsStream = asio::ssl::stream<tcp::socket>;

struct TlsLayer {
  // Decrypted bytes may wait inside the TLS layer.
  static constexpr bool kHoldsBytes = true;
  // A peer that closes without close_notify.
  static bool PeerGone(const error_code& ec) {
    return ec == asio::ssl::error::stream_truncated;
  }
};

// A connection that begins with a TLS handshake, limited in time, and then
// serves like any other.
class TlsSession : public Session<TlsStream, TlsLayer> {
 public:
  // How long a client may take for its TLS handshake.
  static constexpr std::chrono::seconds kHandshakeLimit{10};

  TlsSession(std::shared_ptr<ConnectionTable> table,
             std::weak_ptr<asio::io_context> io, tcp::socket socket,
             asio::ssl::context& context)
      : Session(std::move(table), std::move(io), std::move(socket), context) {}

  void Start() {
    idle_ = true;
    timer_.emplace(socket().get_executor());
    timer_->expires_after(kHandshakeLimit);
    timer_->async_wait([self = Self()](const error_code& e) {
      if (e) return;
      self->table_->HandshakeFailed(self->Peer(), "handshake timed out");
      self->Close();
    });
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = Self()](const error_code& ec) {
                              self->idle_ = false;
                              self->timer_->cancel();
                              self->OnHandshake(ec);
                            });
  }

 private:
  std::shared_ptr<TlsSession> Self() {
    return std::static_pointer_cast<TlsSession>(shared_from_this());
  }

  void OnHandshake(const error_code& ec) {
    if (ec == asio::error::operation_aborted || !socket().is_open()) {
      return Close();
    }
    if (ec) {
      if (ec.category() == asio::error::get_ssl_category() &&
          ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
              SSL_R_HTTP_REQUEST) {
        return AnswerPlainHttp();
      }
      table_->HandshakeFailed(
          Peer(), HandshakeFailure(stream_.native_handle(), ec.message()));
      return Close();
    }
    WaitForRequest();
  }

  // A plain HTTP request on the TLS port gets a plain answer saying so.
  void AnswerPlainHttp() {
    static constexpr std::string_view kAnswer =
        "HTTP/1.0 400 Bad Request\r\n\r\n"
        "Client sent an HTTP request to an HTTPS server.\n";
    asio::async_write(
        socket(), asio::buffer(kAnswer.data(), kAnswer.size()),
        [self = Self()](const error_code&, std::size_t) { self->Close(); });
  }

  std::optional<asio::steady_timer> timer_;  // the handshake's time limit
};

class ContextSessions final : public TlsSessions {
 public:
  explicit ContextSessions(std::shared_ptr<WebSettingsSource> settings)
      : settings_(std::move(settings)) {}

  void Start(std::shared_ptr<ConnectionTable> table,
             std::weak_ptr<asio::io_context> io, tcp::socket socket) override {
    // The settings of a TLS listener all have a context: turning TLS off is
    // refused. The connection holds what it needs of it, so the settings
    // may be replaced from now on.
    const std::shared_ptr<const WebSettings> settings = settings_->Settings();
    StartSession<TlsSession>(std::move(table), std::move(io), std::move(socket),
                             *settings->tls);
  }

 private:
  const std::shared_ptr<WebSettingsSource> settings_;
};

}  // namespace

std::shared_ptr<TlsSessions> NewTlsSessions(
    std::shared_ptr<WebSettingsSource> settings) {
  return std::make_shared<ContextSessions>(std::move(settings));
}

}  // namespace http
