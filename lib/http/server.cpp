/*
 * Runs the accept loop of an HTTP server on a single I/O context. ListenAndServe binds, starts the
 * heartbeat and the first accept, then blocks in the context's run; OnAccept hands a new socket to
 * a session, plain or TLS, and accepts again. At the connection ceiling that chain pauses until a
 * closing session, through the shared ConnectionTable, has Resume posted. Shutdown comes from
 * another thread: it marks the table as stopping, posts CloseIdle to the context and waits for the
 * table to empty.
 */
#include "lib/http/server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <mutex>
#include <optional>

#include "lib/http/session.h"

namespace http {
namespace {

// Shortages that would fail again at once if accept were simply repeated, so OnAccept waits before
// retrying. ENFILE is the system-wide file limit, no_descriptors the process's own.
bool OutOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// A port in decimal, 0 to 65535; nullopt for anything else.
std::optional<unsigned short> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit, so only the end check refuses "80x"; "70000"
  // parses and falls to the range check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

// Pointer and settings are both const after construction, so Current needs no lock.
class Fixed final : public RequestSettingsSource {
 public:
  explicit Fixed(RequestSettings settings)
      : settings_(
            std::make_shared<const RequestSettings>(std::move(settings))) {}
  std::shared_ptr<const RequestSettings> Current() override {
    return settings_;
  }

 private:
  const std::shared_ptr<const RequestSettings> settings_;
};

}  // namespace

std::shared_ptr<RequestSettingsSource> FixedSettings(RequestSettings settings) {
  return std::make_shared<Fixed>(std::move(settings));
}

// REQUIRES: the Server is not destroyed while ListenAndServe runs.
class Server::Impl {
 public:
  Impl(std::string address, std::shared_ptr<const Router> router,
       ErrorLog error_log, ServerOptions options)
      : address_(std::move(address)),
        error_log_(std::move(error_log)),
        table_(std::make_shared<ConnectionTable>(std::move(router),
                                                 std::move(options))) {
    // Connections may outlive the server (a handler's thread holds one):
    // what they call holds neither it nor its I/O context, and the server
    // is used only on that context, which runs while it lives.
    table_->slot_freed = [io = std::weak_ptr<asio::io_context>(io_), this] {
      // Sessions may close on any thread, while the acceptor belongs to the I/O thread; hence the
      // post instead of a direct call.
      if (const auto ctx = io.lock()) asio::post(*ctx, [this] { Resume(); });
    };
  }

  errors::Status ListenAndServe();
  bool Shutdown(std::chrono::steady_clock::duration limit);

  const std::string address_;
  // Atomic because port() may read it from another thread while Listen stores it; 0 until then.
  std::atomic<unsigned short> port_{0};

 private:
  errors::Status Listen();
  errors::Status CloseWith(errors::Error error);
  void DoAccept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void CloseIdle();
  // Accepts again after the connection ceiling paused it.
  void Resume();
  // Calls the heartbeat now and again after its interval, until shutdown.
  void Beat();

  const ErrorLog error_log_;
  const std::shared_ptr<ConnectionTable> table_;
  // Shared with handlers running on their own threads: the context lives
  // until their answers are queued on it.
  const std::shared_ptr<asio::io_context> io_ =
      std::make_shared<asio::io_context>(1);
  // The acceptor and timers must stay declared after io_, so that they are destroyed before their
  // reference to the context goes.
  tcp::acceptor acceptor_{*io_};
  asio::steady_timer accept_retry_{*io_};
  asio::steady_timer heartbeat_{*io_};
  std::chrono::milliseconds backoff_{0};  // I/O thread only
};

errors::Status Server::Impl::CloseWith(errors::Error error) {
  error_code ignored;
  acceptor_.close(ignored);
  return std::unexpected(std::move(error));
}

errors::Status Server::Impl::Listen() {
  // The last colon separates the port, so "[::1]:9100" gives "[::1]" and "9100"; the brackets come
  // off before resolving.
  const auto colon = address_.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(
        errors::Errorf("listen tcp {}: address {}: missing port in address",
                       address_, address_));
  }
  std::string host = address_.substr(0, colon);
  const std::string port_text = address_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The resolver would keep only the low 16 bits of a larger number.
  const auto port = ParsePort(port_text);
  if (!port) {
    return std::unexpected(errors::Errorf(
        "listen tcp {}: address {}: invalid port", address_, port_text));
  }
  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // No host means every address of both families: one IPv6 socket that
    // also takes IPv4, or IPv4 alone where the host has no IPv6.
    endpoint = tcp::endpoint(tcp::v6(), *port);
    if (acceptor_.open(tcp::v6(), ec); !ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
      // Closing the IPv6 socket makes the is_open test further down open an IPv4 one in its place.
      error_code ignored;
      acceptor_.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), *port);
      ec.clear();
    }
  } else {
    tcp::resolver resolver(*io_);
    const auto results =
        resolver.resolve(host, port_text, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return std::unexpected(
          errors::Errorf("listen tcp {}: {}", address_,
                         ec ? SystemError(ec) : errors::Error("no address")));
    }
    endpoint = results.begin()->endpoint();
  }
  if (!acceptor_.is_open()) acceptor_.open(endpoint.protocol(), ec);
  if (ec) {
    return std::unexpected(
        errors::Errorf("listen tcp {}: socket: {}", address_, SystemError(ec)));
  }
  // Must precede bind: it lets a restarted server take the port while old connections linger in
  // TIME_WAIT. A failure here is not fatal, as bind overwrites ec.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor_.bind(endpoint, ec); ec) {
    return CloseWith(
        errors::Errorf("listen tcp {}: bind: {}", address_, SystemError(ec)));
  }
  if (acceptor_.listen(tcp::acceptor::max_listen_connections, ec); ec) {
    return CloseWith(
        errors::Errorf("listen tcp {}: listen: {}", address_, SystemError(ec)));
  }
  // Read back from the socket because with port 0 the system picks the number.
  port_ = acceptor_.local_endpoint(ec).port();
  return errors::Ok();
}

// Returns success without binding if Shutdown came first. Otherwise run returns once nothing is
// pending, that is after CloseIdle has cancelled the accept and the timers and the sessions are
// done, or when Shutdown stops the context.
errors::Status Server::Impl::ListenAndServe() {
  if (table_->stopping) return errors::Ok();
  QM_RETURN_IF_ERROR(Listen());
  const ServerOptions& options = table_->options;
  if (options.listening) options.listening();
  if (options.heartbeat && options.heartbeat_interval.count() > 0) Beat();
  DoAccept();
  // Shutdown may have posted its work before the acceptor opened; it runs
  // here and closes the acceptor again.
  io_->run();
  return errors::Ok();
}

void Server::Impl::DoAccept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
  // Closing the acceptor aborts a pending accept, but one that had already completed arrives
  // without an error; the is_open check drops its socket.
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Other errors concern a single connection, such as a client that gave up early, so the next
    // accept follows immediately.
    if (!OutOfResources(ec)) return DoAccept();
    // Waits 5, 10, 20 ms and so on up to 640, then 1000 ms; a successful accept resets it to zero.
    backoff_ = backoff_.count() == 0
                   ? std::chrono::milliseconds(5)
                   : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    if (error_log_) {
      error_log_(fmt::format("Accept error: {}; retrying in {}ms",
                             SystemError(ec), backoff_.count()));
    }
    accept_retry_.expires_after(backoff_);
    // CloseIdle's cancel arrives here as an error, which ends the retries.
    accept_retry_.async_wait([this](const error_code& e) {
      if (!e) DoAccept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (const auto& tls = table_->options.tls) {
    tls->Start(table_, io_, std::move(socket));
  } else {
    StartSession<Session<tcp::socket>>(table_, io_, std::move(socket));
  }
  // At the ceiling the rest wait in the listen queue until one closes.
  const std::size_t ceiling = table_->options.limits.connections;
  // A plain session is registered by now and so counts itself: with a ceiling of 256, the 256th
  // connection pauses accepting.
  if (ceiling != 0 && table_->Count() >= ceiling) {
    table_->accept_paused = true;
    table_->CeilingReached();
    return;
  }
  DoAccept();
}

// Several sessions may close before this runs, each posting a call. The exchange lets just one of
// them restart accepting, so two accepts are never pending together.
void Server::Impl::Resume() {
  if (table_->accept_paused.exchange(false) && acceptor_.is_open()) {
    DoAccept();
  }
}

// The interval starts when the callback returns, so a slow callback stretches the period. The
// is_open check stops an expiry that was already queued when CloseIdle cancelled the timer; a
// timer re-armed then would keep run from returning.
void Server::Impl::Beat() {
  table_->options.heartbeat();
  heartbeat_.expires_after(table_->options.heartbeat_interval);
  heartbeat_.async_wait([this](const error_code& e) {
    if (!e && acceptor_.is_open()) Beat();
  });
}

void Server::Impl::CloseIdle() {
  error_code ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  heartbeat_.cancel();
  std::lock_guard lock(table_->mu);
  // Session's CloseIfIdle only closes the socket; the session is destroyed later, by its
  // completion handler. Unregister therefore neither locks mu again nor changes the set during
  // this loop. Busy sessions close themselves after their answer, on seeing the stopping flag.
  for (SessionBase* s : table_->sessions) s->CloseIfIdle();
}

bool Server::Impl::Shutdown(std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard lock(table_->mu);
    // Set under mu, which Register also holds: a session is either in the set before CloseIdle
    // walks it or refused.
    table_->stopping = true;
  }
  asio::post(*io_, [this] { CloseIdle(); });
  std::unique_lock lock(table_->mu);
  // The wait releases mu, so sessions can unregister meanwhile; with none open it returns at once.
  const bool drained = table_->drained.wait_for(
      lock, limit, [this] { return table_->sessions.empty(); });
  if (!drained) io_->stop();
  return drained;
}

Server::Server(std::string address, std::shared_ptr<const Router> router,
               ErrorLog error_log, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(router),
                                   std::move(error_log), std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Server::~Server() = default;

const std::string& Server::address() const { return impl_->address_; }

errors::Status Server::ListenAndServe() { return impl_->ListenAndServe(); }

bool Server::Shutdown(std::chrono::steady_clock::duration limit) {
  return impl_->Shutdown(limit);
}

unsigned short Server::port() const { return impl_->port_.load(); }

}  // namespace http
