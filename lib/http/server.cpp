#include "lib/http/server.h"

#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "lib/http/basic_auth.h"
#include "lib/http/path.h"
#include "lib/http/tls.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Turns an Asio error into an Error whose text reads like the system's.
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

bool OutOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The path and query of a request target in origin form or absolute form;
// nullopt for anything else ("*", authority form, garbage).
struct Target {
  std::string_view path;
  std::string_view query;
};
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

// A port in decimal, 0 to 65535; nullopt for anything else.
std::optional<unsigned short> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

}  // namespace

// A connection as the server and its shutdown see it, whatever its stream.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection when it sits between requests.
  virtual void CloseIfIdle() = 0;
};

// What the server and its connections share. Connections hold it, never the
// server or its I/O context, so a handler queued in a stopped context forms
// no ownership cycle.
struct ConnectionTable {
  ConnectionTable(std::shared_ptr<const Router> r, ServerOptions o)
      : router(std::move(r)), options(std::move(o)) {}

  // False once shutdown has begun; the caller then closes the connection.
  bool Register(SessionBase* s) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    sessions.insert(s);
    return true;
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    if (sessions.erase(s) > 0 && sessions.empty()) drained.notify_all();
  }

  // Reports a failed TLS handshake: the first at once, then at most one
  // line per kWarningInterval with the count of those in between, so a
  // flood of bad clients cannot flood the log. I/O thread only.
  void HandshakeFailed(std::string_view peer, std::string_view reason) {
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

  static constexpr std::chrono::seconds kWarningInterval{60};

  const std::shared_ptr<const Router> router;
  const ServerOptions options;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable drained;
  std::unordered_set<SessionBase*> sessions;                    // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> warned;  // I/O thread
  std::size_t unreported = 0;  // I/O thread only
};

// REQUIRES: the Server is not destroyed while ListenAndServe runs.
class Server::Impl {
 public:
  Impl(std::string address, std::shared_ptr<const Router> router,
       ErrorLog error_log, ServerOptions options)
      : address_(std::move(address)),
        error_log_(std::move(error_log)),
        table_(std::make_shared<ConnectionTable>(std::move(router),
                                                 std::move(options))) {}

  errors::Status ListenAndServe();
  bool Shutdown(std::chrono::steady_clock::duration limit);

  const std::string address_;
  std::atomic<unsigned short> port_{0};

 private:
  errors::Status Listen();
  errors::Status CloseWith(errors::Error error);
  void DoAccept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void CloseIdle();

  const ErrorLog error_log_;
  const std::shared_ptr<ConnectionTable> table_;
  // Shared with handlers running on their own threads: the context lives
  // until their answers are queued on it.
  const std::shared_ptr<asio::io_context> io_ =
      std::make_shared<asio::io_context>(1);
  tcp::acceptor acceptor_{*io_};
  asio::steady_timer accept_retry_{*io_};
  std::chrono::milliseconds backoff_{0};  // I/O thread only
};

using TlsStream = asio::ssl::stream<tcp::socket>;

// One connection: (over TLS, a handshake first) reads a request, checks its
// credentials, routes it, writes the answer, and waits for the next one.
// Everything but a kOwnThread handler and a password hash runs on the I/O
// thread, so the members need no lock; while such work runs the session is
// busy and the I/O thread leaves `request_` alone.
template <class Stream>
class Session : public SessionBase,
                public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // How long a client may take for its TLS handshake.
  static constexpr std::chrono::seconds kHandshakeLimit{10};

  template <class... StreamArgs>
  Session(std::shared_ptr<ConnectionTable> table,
          std::weak_ptr<asio::io_context> io, StreamArgs&&... stream)
      : table_(std::move(table)),
        io_(std::move(io)),
        stream_(std::forward<StreamArgs>(stream)...) {}
  ~Session() override { table_->Unregister(this); }

  void Start() {
    if constexpr (kTls) {
      Handshake();
    } else {
      WaitForRequest();
    }
  }

  void CloseIfIdle() override {
    if (idle_) Close();
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  void Handshake() {
    idle_ = true;
    timer_.emplace(socket().get_executor());
    timer_->expires_after(kHandshakeLimit);
    timer_->async_wait([self = this->shared_from_this()](const error_code& e) {
      if (e) return;
      self->table_->HandshakeFailed(self->Peer(), "handshake timed out");
      self->Close();
    });
    stream_.async_handshake(
        asio::ssl::stream_base::server,
        [self = this->shared_from_this()](const error_code& ec) {
          self->idle_ = false;
          if (self->timer_) self->timer_->cancel();
          self->OnHandshake(ec);
        });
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
      table_->HandshakeFailed(Peer(), ec.message());
      return Close();
    }
    const auto& sans = table_->options.tls->config().client_allowed_sans;
    if (!sans.empty() && !PeerHasAllowedSan(stream_.native_handle(), sans)) {
      table_->HandshakeFailed(
          Peer(), "client certificate has none of client_allowed_sans");
      return Close();
    }
    WaitForRequest();
  }

  // A plain HTTP request on the TLS port gets a plain answer saying so.
  void AnswerPlainHttp() {
    static constexpr std::string_view kAnswer =
        "HTTP/1.0 400 Bad Request\r\n\r\n"
        "Client sent an HTTP request to an HTTPS server.\n";
    asio::async_write(socket(), asio::buffer(kAnswer.data(), kAnswer.size()),
                      [self = this->shared_from_this()](
                          const error_code&, std::size_t) { self->Close(); });
  }

  std::string Peer() {
    error_code ec;
    const auto endpoint = socket().remote_endpoint(ec);
    if (ec) return "?";
    return fmt::format("{}:{}", endpoint.address().to_string(),
                       endpoint.port());
  }

  void WaitForRequest() {
    if (table_->stopping) return Close();
    if (buffer_.size() > 0) return ReadRequest();  // pipelined bytes
    idle_ = true;
    if constexpr (kTls) {
      // Bytes may wait inside the TLS layer, where waiting on the socket
      // cannot see them: read at once, idle until the head is in.
      ReadRequest();
    } else {
      socket().async_wait(
          tcp::socket::wait_read,
          [self = this->shared_from_this()](const error_code& ec) {
            self->idle_ = false;
            if (ec) return self->Close();
            self->ReadRequest();
          });
    }
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](const error_code& ec, std::size_t) {
          self->idle_ = false;
          self->OnHeader(ec);
        });
  }

  // The head is in: a request that will be refused is answered before its
  // body is read, and a client that waits for leave to send its body gets
  // "100 Continue" first.
  void OnHeader(const error_code& ec) {
    if (ec) return OnRead(ec);
    const auto& head = parser_->get();
    if (head.version() >= 11 && head.find(bhttp::field::host) == head.end()) {
      return Refuse(Status::bad_request);
    }
    if (parser_->is_done()) return OnRead(ec);
    if (head.version() >= 11 &&
        beast::iequals(head[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue =
          "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(
          stream_, asio::buffer(kContinue.data(), kContinue.size()),
          [self = this->shared_from_this()](const error_code& e, std::size_t) {
            if (e) return self->Close();
            self->ReadBody();
          });
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](const error_code& ec, std::size_t) {
          self->OnRead(ec);
        });
  }

  void OnRead(const error_code& ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted ||
        ec == asio::ssl::error::stream_truncated) {
      return Close();
    }
    if (ec == bhttp::error::header_limit ||
        ec == bhttp::error::buffer_overflow) {
      return Refuse(Status::request_header_fields_too_large);
    }
    if (ec == bhttp::error::body_limit) {
      return Refuse(Status::payload_too_large);
    }
    if (ec) return Refuse(Status::bad_request);
    request_ = parser_->release();
    Authenticate();
  }

  // Answers a request that could not be read, and closes.
  void Refuse(Status status) {
    request_ = {};
    handler_ = nullptr;
    close_after_ = true;
    Response res;
    const auto reason = bhttp::obsolete_reason(status);
    WriteError(res, status,
               fmt::format("{} {}", static_cast<unsigned>(status),
                           std::string_view(reason.data(), reason.size())));
    Send(std::move(res));
  }

  // With users configured, every request must carry the credentials of
  // one. A success seen before passes at once; anything else costs a
  // password hash, which runs off the I/O thread.
  void Authenticate() {
    const auto& auth = table_->options.auth;
    if (!auth) return Route();
    auto credentials =
        ParseBasicAuthorization(request_[bhttp::field::authorization]);
    if (!credentials) return Unauthorized();
    if (auth->Cached(*credentials)) return Route();
    OffLoop([auth, c = std::move(*credentials)] { return auth->Check(c); },
            [](Session& s, bool ok) {
              if (ok) return s.Route();
              s.Unauthorized();
            });
  }

  void Unauthorized() {
    Response res;
    WriteError(res, Status::unauthorized, "Unauthorized");
    res.set(bhttp::field::www_authenticate, "Basic");
    Send(std::move(res));
  }

  void Route() {
    if (const auto& gate = table_->router->gate()) {
      Response res;
      if (!gate(request_, res)) return Send(std::move(res));
    }
    const auto target = SplitTarget(request_.target());
    std::optional<std::string> path;
    if (target) path = UnescapePath(target->path);
    if (!path) return Refuse(Status::bad_request);

    const Router::Match match = table_->router->Find(*path);
    std::string query(target->query);
    if (target->path.data() != request_.target().data()) {
      // Absolute form: handlers see the origin form, as for any request.
      std::string origin(target->path);
      if (!query.empty()) origin += "?" + query;
      request_.target(origin);
    }
    Response res;
    if (!match.redirect.empty()) {
      std::string location = EscapePath(match.redirect);
      if (!query.empty()) {
        location += '?';
        location += query;
      }
      res.result(Status::moved_permanently);
      if (request_.method() == bhttp::verb::get ||
          request_.method() == bhttp::verb::head) {
        res.set(bhttp::field::content_type, "text/html; charset=utf-8");
        res.body() = "<a href=\"" + HtmlEscape(location) +
                     "\">Moved Permanently</a>.\n\n";
      }
      res.set(bhttp::field::location, location);
      return Send(std::move(res));
    }
    if (match.handler == nullptr) {
      NotFound(res);
      return Send(std::move(res));
    }
    handler_ = match.handler;
    if (match.handler->dispatch == Dispatch::kInline) {
      match.handler->serve(request_, res);
      return Send(std::move(res));
    }
    const Handler* handler = match.handler;
    OffLoop(
        [self = this->shared_from_this(), handler] {
          Response r;
          handler->serve(self->request_, r);
          return r;
        },
        [](Session& s, Response r) { s.Send(std::move(r)); });
  }

  // Runs `work` on a thread of its own, then `then(*this, result)` back on
  // the I/O thread. We run on the context, so it is alive; the thread keeps
  // it so until the result is queued, and the guard keeps the loop running
  // for it.
  template <class Work, class Then>
  void OffLoop(Work work, Then then) {
    std::shared_ptr<asio::io_context> io = io_.lock();
    auto guard = asio::make_work_guard(*io);
    try {
      std::thread([self = this->shared_from_this(), work = std::move(work),
                   then, io = std::move(io),
                   guard = std::move(guard)]() mutable {
        auto result = work();
        asio::post(self->socket().get_executor(),
                   [self, then, result = std::move(result)]() mutable {
                     then(*self, std::move(result));
                   });
      }).detach();
    } catch (const std::system_error&) {
      Response res;
      WriteError(res, Status::service_unavailable, "503 Service Unavailable");
      close_after_ = true;
      Send(std::move(res));
    }
  }

  void Send(Response res) {
    response_ = std::move(res);
    const bool keep =
        !close_after_ && request_.keep_alive() && !table_->stopping;
    response_.version(request_.version() == 10 ? 10 : 11);
    response_.set(bhttp::field::date, HttpDate());
    for (const auto& [name, value] : table_->options.headers) {
      response_.set(name, value);
    }
    response_.keep_alive(keep);
    response_.prepare_payload();
    if (request_.method() == bhttp::verb::head) {
      const auto length = response_.body().size();
      response_.body().clear();
      response_.content_length(length);
    }
    bhttp::async_write(
        stream_, response_,
        [self = this->shared_from_this(), keep](const error_code& ec,
                                                std::size_t) {
          self->response_ = {};
          const Handler* handler = std::exchange(self->handler_, nullptr);
          if (ec && handler != nullptr && handler->write_failed) {
            handler->write_failed(self->request_,
                                  fmt::format("write: {}", SystemError(ec)));
          }
          if (ec || !keep) return self->Close();
          self->WaitForRequest();
        });
  }

  void Close() {
    error_code ignored;
    if (timer_) timer_->cancel();
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  const std::shared_ptr<ConnectionTable> table_;
  const std::weak_ptr<asio::io_context> io_;
  Stream stream_;
  std::optional<asio::steady_timer> timer_;  // the handshake's time limit
  beast::flat_buffer buffer_{kHeaderLimit + 4096};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  Response response_;
  const Handler* handler_ = nullptr;  // the route answering request_
  bool idle_ = false;
  bool close_after_ = false;
};

errors::Status Server::Impl::CloseWith(errors::Error error) {
  error_code ignored;
  acceptor_.close(ignored);
  return std::unexpected(std::move(error));
}

errors::Status Server::Impl::Listen() {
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
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor_.bind(endpoint, ec); ec) {
    return CloseWith(
        errors::Errorf("listen tcp {}: bind: {}", address_, SystemError(ec)));
  }
  if (acceptor_.listen(tcp::acceptor::max_listen_connections, ec); ec) {
    return CloseWith(
        errors::Errorf("listen tcp {}: listen: {}", address_, SystemError(ec)));
  }
  port_ = acceptor_.local_endpoint(ec).port();
  return errors::Ok();
}

errors::Status Server::Impl::ListenAndServe() {
  if (table_->stopping) return errors::Ok();
  QM_RETURN_IF_ERROR(Listen());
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
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    if (!OutOfResources(ec)) return DoAccept();
    backoff_ = backoff_.count() == 0
                   ? std::chrono::milliseconds(5)
                   : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    if (error_log_) {
      error_log_(fmt::format("Accept error: {}; retrying in {}ms",
                             SystemError(ec), backoff_.count()));
    }
    accept_retry_.expires_after(backoff_);
    accept_retry_.async_wait([this](const error_code& e) {
      if (!e) DoAccept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (const auto& tls = table_->options.tls) {
    // The context of the moment: a rotated certificate serves from the
    // next connection on.
    const std::shared_ptr<asio::ssl::context> context = tls->Current();
    auto session = std::make_shared<Session<TlsStream>>(
        table_, io_, std::move(socket), *context);
    if (table_->Register(session.get())) session->Start();
  } else {
    auto session =
        std::make_shared<Session<tcp::socket>>(table_, io_, std::move(socket));
    if (table_->Register(session.get())) session->Start();
  }
  DoAccept();
}

void Server::Impl::CloseIdle() {
  error_code ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  std::lock_guard lock(table_->mu);
  for (SessionBase* s : table_->sessions) s->CloseIfIdle();
}

bool Server::Impl::Shutdown(std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard lock(table_->mu);
    table_->stopping = true;
  }
  asio::post(*io_, [this] { CloseIdle(); });
  std::unique_lock lock(table_->mu);
  const bool drained = table_->drained.wait_for(
      lock, limit, [this] { return table_->sessions.empty(); });
  if (!drained) io_->stop();
  return drained;
}

Server::Server(std::string address, std::shared_ptr<const Router> router,
               ErrorLog error_log, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(router),
                                   std::move(error_log), std::move(options))) {}

Server::~Server() = default;

const std::string& Server::address() const { return impl_->address_; }

errors::Status Server::ListenAndServe() { return impl_->ListenAndServe(); }

bool Server::Shutdown(std::chrono::steady_clock::duration limit) {
  return impl_->Shutdown(limit);
}

unsigned short Server::port() const { return impl_->port_.load(); }

}  // namespace http
