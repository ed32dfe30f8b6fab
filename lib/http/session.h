#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "lib/errors/error.h"
#include "lib/http/authenticator.h"
#include "lib/http/host.h"
#include "lib/http/path.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/workers/bounded_pool.h"
#include "lib/workers/workers.h"

// The connections of Server. The TLS ones are built in a module of their
// own, loaded only when TLS is configured, so this header holds everything a
// connection is made of whatever its stream.
namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Turns an Asio error into an Error whose text reads like the system's.
errors::Error SystemError(const error_code& ec);

// The current time as HTTP's Date header writes it.
std::string HttpDate();

std::string HtmlEscape(std::string_view s);

// The path and query of a request target in origin form or absolute form;
// nullopt for anything else ("*", authority form, garbage).
struct Target {
  std::string_view path;
  std::string_view query;
};
std::optional<Target> SplitTarget(std::string_view target);

// A connection as the server and its shutdown see it, whatever its stream.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection when it sits between requests.
  virtual void CloseIfIdle() = 0;
};

// A warning that a flood of clients can set off: the first at once, then at
// most one line per kInterval with the count of those in between, so a
// flood cannot flood the log.
//
// Thread safety: none; its owner calls it from one thread (the I/O thread).
class ThrottledWarning {
 public:
  static constexpr std::chrono::seconds kInterval{60};

  // Counts one more; when a line is due, logs `line()` with the count of
  // those not reported. `line` is only called then.
  template <class Line>
  void Occurred(const std::function<void(std::string_view)>& log, Line line) {
    const auto now = std::chrono::steady_clock::now();
    ++unreported_;
    if (!log || (warned_ && now - *warned_ < kInterval)) return;
    std::string text = line();
    if (unreported_ > 1) {
      text += fmt::format(" ({} more since the last report)", unreported_ - 1);
    }
    log(text);
    warned_ = now;
    unreported_ = 0;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> warned_;
  std::size_t unreported_ = 0;
};

// What the server and its connections share. Connections hold it, never the
// server or its I/O context, so a handler queued in a stopped context forms
// no ownership cycle.
struct ConnectionTable {
  ConnectionTable(std::shared_ptr<const Router> r, ServerOptions o);

  // False once shutdown has begun; the caller then closes the connection.
  bool Register(SessionBase* s);
  void Unregister(SessionBase* s);
  std::size_t Count();

  // Warnings of the I/O thread, each throttled on its own: a failed TLS
  // handshake, a failed login (`user` nullopt: credentials that could not
  // be read), the connection ceiling reached.
  void HandshakeFailed(std::string_view peer, std::string_view reason);
  void LoginFailed(std::string_view peer, std::optional<std::string> user);
  void CeilingReached();

  // The threads that check passwords, and how many checks may wait for
  // each: half the cores, so that scrapes keep the rest.
  static std::size_t PasswordCheckThreads();
  static constexpr std::size_t kQueuedChecks = 8;

  // After this many connections at once, their end gives the memory they
  // held back to the system once fewer than a quarter of them are left,
  // and again once no more than kQuiet are: freed, it would stay resident
  // in malloc's free lists.
  static constexpr std::size_t kTrimAfter = 32;
  static constexpr std::size_t kQuiet = 8;

  const std::shared_ptr<const Router> router;
  const ServerOptions options;
  // Password checks, when requests have settings (users may come with
  // them at any time): a few threads, started when first needed, and a short
  // queue, so a flood of wrong passwords costs a bounded share of the CPU.
  const std::unique_ptr<workers::BoundedPool> password_checks;
  // Called from any thread when a connection closes while accepting waits
  // at the ceiling. Set before serving.
  std::function<void()> slot_freed;
  // Set on the I/O thread when the ceiling is reached; cleared there when
  // accepting resumes.
  std::atomic<bool> accept_paused{false};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable drained;
  std::unordered_set<SessionBase*> sessions;  // guarded by mu
  std::size_t peak = 0;                       // guarded by mu
  bool draining = false;                      // guarded by mu
  ThrottledWarning handshake_warning;         // I/O thread only
  ThrottledWarning login_warning;             // I/O thread only
  ThrottledWarning ceiling_warning;           // I/O thread only
};

// Starts the connections of a TLS listener: the handshake, then what every
// connection does. Made by the TLS module (ServerOptions::tls).
class TlsSessions {
 public:
  virtual ~TlsSessions() = default;
  virtual void Start(std::shared_ptr<ConnectionTable> table,
                     std::weak_ptr<asio::io_context> io,
                     tcp::socket socket) = 0;
};

// How a stream's layer shows itself to a session: whether it may hold
// received bytes where waiting on the socket cannot see them, and which of
// its errors mean the peer went away.
struct PlainLayer {
  static constexpr bool kHoldsBytes = false;
  static bool PeerGone(const error_code&) { return false; }
};

// One connection: reads a request, checks its credentials, routes it,
// writes the answer, and waits for the next one. Everything but a kOwnThread
// handler and a password check runs on the I/O thread, so the members need
// no lock; while such work runs the session is busy and the I/O thread
// leaves `request_` alone. A stream with a handshake derives from it and
// calls WaitForRequest once the handshake is done.
template <class Stream, class Layer = PlainLayer>
class Session : public SessionBase,
                public std::enable_shared_from_this<Session<Stream, Layer>> {
 public:
  template <class... StreamArgs>
  Session(std::shared_ptr<ConnectionTable> table,
          std::weak_ptr<asio::io_context> io, StreamArgs&&... stream)
      : table_(std::move(table)),
        io_(std::move(io)),
        stream_(std::forward<StreamArgs>(stream)...) {}
  ~Session() override { table_->Unregister(this); }

  void Start() { WaitForRequest(); }

  void CloseIfIdle() override {
    if (idle_) Close();
  }

 protected:
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  std::string Peer() {
    error_code ec;
    const auto endpoint = socket().remote_endpoint(ec);
    if (ec) return "?";
    return fmt::format("{}:{}", endpoint.address().to_string(),
                       endpoint.port());
  }

  // The first request is due a short while after the connection (or its
  // handshake) is made; a kept-alive connection may idle longer, and then
  // each request is due a short while after its first byte.
  void WaitForRequest() {
    if (table_->stopping) return Close();
    const ConnectionLimits& limits = table_->options.limits;
    if (buffer_.size() > 0) {  // pipelined bytes
      Arm(limits.request);
      return ReadRequest();
    }
    idle_ = true;
    Arm(answered_ ? limits.idle : limits.request);
    if constexpr (Layer::kHoldsBytes) {
      // Waiting on the socket cannot see bytes inside the layer: read what
      // comes first, or, without limits, the head at once, idle until it
      // is in.
      if (limits.request.count() == 0) return ReadRequest();
      stream_.async_read_some(buffer_.prepare(kFirstRead),
                              [self = this->shared_from_this()](
                                  const error_code& ec, std::size_t n) {
                                self->idle_ = false;
                                self->buffer_.commit(n);
                                if (ec) return self->OnRead(ec);
                                self->RequestBegins();
                              });
    } else {
      socket().async_wait(
          tcp::socket::wait_read,
          [self = this->shared_from_this()](const error_code& ec) {
            self->idle_ = false;
            if (ec) return self->Close();
            self->RequestBegins();
          });
    }
  }

  // Closes the connection unless Disarm or the next Arm comes within
  // `limit`; no limit (zero) arms nothing. I/O thread only.
  void Arm(std::chrono::steady_clock::duration limit) {
    ++deadline_set_;
    if (limit.count() == 0) {
      if (deadline_) deadline_->cancel();
      return;
    }
    if (!deadline_) deadline_.emplace(socket().get_executor());
    deadline_->expires_after(limit);
    // A limit that ran out just as it was replaced must not close.
    deadline_->async_wait([weak = this->weak_from_this(),
                           set = deadline_set_](const error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self || self->deadline_set_ != set) return;
      self->Close();
    });
  }
  void Disarm() { Arm(std::chrono::steady_clock::duration::zero()); }

  void Close() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  const std::shared_ptr<ConnectionTable> table_;
  const std::weak_ptr<asio::io_context> io_;
  Stream stream_;
  bool idle_ = false;

 private:
  // What a TLS connection reads while it waits for a request.
  static constexpr std::size_t kFirstRead = 4096;

  // A kept-alive connection's next request has begun: it is due soon.
  void RequestBegins() {
    if (answered_) Arm(table_->options.limits.request);
    ReadRequest();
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
  // "100 Continue" first. A body the head says is over the limit is never
  // read (see OnRead).
  void OnHeader(const error_code& ec) {
    if (ec && ec != bhttp::error::body_limit) return OnRead(ec);
    const auto& head = parser_->get();
    if (!HostAcceptable(head)) return Refuse(Status::bad_request);
    if (ec || parser_->is_done()) return OnRead(ec);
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
        ec == asio::error::operation_aborted || Layer::PeerGone(ec)) {
      return Close();
    }
    if (ec == bhttp::error::header_limit ||
        ec == bhttp::error::buffer_overflow) {
      return Refuse(Status::request_header_fields_too_large);
    }
    // No route reads a body: one over the limit is left unread, the request
    // answered as any other, and the connection closed after the answer
    // instead of reading on, so what a connection holds stays bounded.
    if (ec == bhttp::error::body_limit) {
      close_after_ = true;
    } else if (ec) {
      return Refuse(Status::bad_request);
    }
    // Handlers take the time they need; the limits are on the client.
    Disarm();
    request_ = parser_->release();
    Authenticate();
  }

  // A request of HTTP/1.1 must name its host, and none may name two or one
  // that is no host (RFC 9112 section 3.2).
  static bool HostAcceptable(const Request::header_type& head) {
    const auto [first, last] = head.equal_range(bhttp::field::host);
    if (first == last) return head.version() < 11;
    if (std::next(first) != last) return false;
    const auto value = first->value();
    return ValidHost(std::string_view(value.data(), value.size()));
  }

  // The users and headers of the present request: taken when first asked
  // for, kept until it is answered, so its login and its answer go by the
  // same settings.
  const RequestSettings* Settings() {
    if (!settings_ && table_->options.settings) {
      settings_ = table_->options.settings->Current();
    }
    return settings_.get();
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

  // The middleware first (the rate limiter, so that it slows password
  // guessing too); then, with users configured, every request must carry
  // the credentials of one. The quick verdict decides on the I/O thread
  // where it can; the full check (a password hash) runs on the few threads
  // kept for it, and beyond what they can take the client is told to come
  // back later.
  void Authenticate() {
    if (const auto& gate = table_->router->gate()) {
      Response res;
      if (!gate(request_, res)) return Send(std::move(res));
    }
    const RequestSettings* settings = Settings();
    const std::shared_ptr<Authenticator> auth =
        settings != nullptr ? settings->auth : nullptr;
    if (!auth) return Route();
    const auto header = request_[bhttp::field::authorization];
    const std::string_view authorization(header.data(), header.size());
    switch (auth->Quick(authorization)) {
      case Authenticator::Verdict::kPass:
        return Route();
      case Authenticator::Verdict::kFail:
        // No header at all is the usual first request of a client, not a
        // failed login.
        if (!authorization.empty()) {
          table_->LoginFailed(Peer(), auth->User(authorization));
        }
        return Unauthorized();
      case Authenticator::Verdict::kCheck:
        break;
    }
    const bool queued = OffLoop(
        [auth, a = std::string(authorization)] { return auth->Check(a); },
        [auth, a = std::string(authorization)](Session& s, bool ok) {
          if (ok) return s.Route();
          s.table_->LoginFailed(s.Peer(), auth->User(a));
          s.Unauthorized();
        },
        table_->password_checks.get());
    if (!queued) {
      Response res;
      WriteError(res, Status::too_many_requests, "429 Too Many Requests");
      res.set(bhttp::field::retry_after, "1");
      Send(std::move(res));
    }
  }

  void Unauthorized() {
    Response res;
    WriteError(res, Status::unauthorized, "Unauthorized");
    res.set(bhttp::field::www_authenticate, "Basic");
    Send(std::move(res));
  }

  void Route() {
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
    const bool started = OffLoop(
        [self = this->shared_from_this(), handler] {
          Response r;
          handler->serve(self->request_, r);
          return r;
        },
        [](Session& s, Response r) { s.Send(std::move(r)); });
    if (!started) {
      WriteError(res, Status::service_unavailable, "503 Service Unavailable");
      close_after_ = true;
      Send(std::move(res));
    }
  }

  // Runs `work` on a thread of its own (a parked worker's when one is
  // idle), or on one of `pool`'s when given, then `then(*this, result)` back
  // on the I/O thread; false when it could not be started (no thread, the
  // pool's queue full). We run on the context, so it is alive; the task
  // keeps it so until the result is queued, and the guard keeps the loop
  // running for it.
  template <class Work, class Then>
  bool OffLoop(Work work, Then then, workers::BoundedPool* pool = nullptr) {
    std::shared_ptr<asio::io_context> io = io_.lock();
    auto guard = asio::make_work_guard(*io);
    // What the task holds, released in the reverse of this order: the
    // session (and the work's hold on it) before the context, whose socket
    // service the session's socket still uses when it closes. The task may
    // hold the last reference to both, once the server has stopped.
    struct held {
      std::shared_ptr<asio::io_context> io;
      decltype(guard) keep;
      std::shared_ptr<Session> self;
      Work work;
      Then then;
    };
    auto task = [task = held{std::move(io), std::move(guard),
                             this->shared_from_this(), std::move(work),
                             std::move(then)}]() mutable {
      auto result = task.work();
      asio::post(task.self->socket().get_executor(),
                 [self = task.self, then = task.then,
                  result = std::move(result)]() mutable {
                   then(*self, std::move(result));
                 });
    };
    if (pool != nullptr) return pool->TryRun(std::move(task));
    try {
      workers::Run(std::move(task));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void Send(Response res) {
    response_ = std::move(res);
    const bool keep =
        !close_after_ && request_.keep_alive() && !table_->stopping;
    response_.version(request_.version() == 10 ? 10 : 11);
    response_.set(bhttp::field::date, HttpDate());
    if (const RequestSettings* settings = Settings()) {
      for (const auto& [name, value] : settings->headers) {
        response_.set(name, value);
      }
    }
    response_.keep_alive(keep);
    response_.prepare_payload();
    Arm(table_->options.limits.idle);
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
          self->settings_ = nullptr;
          self->answered_ = true;
          const Handler* handler = std::exchange(self->handler_, nullptr);
          if (ec && handler != nullptr && handler->write_failed) {
            handler->write_failed(self->request_,
                                  fmt::format("write: {}", SystemError(ec)));
          }
          if (ec || !keep) return self->Close();
          self->WaitForRequest();
        });
  }

  beast::flat_buffer buffer_{kHeaderLimit + 4096};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  Response response_;
  std::shared_ptr<const RequestSettings> settings_;  // see Settings
  const Handler* handler_ = nullptr;  // the route answering request_
  bool close_after_ = false;
  bool answered_ = false;  // a request has been answered on it
  // The limit of the present phase (see WaitForRequest), and how many
  // times it was set, which tells a stale expiry from the present one.
  std::optional<asio::steady_timer> deadline_;
  std::uint64_t deadline_set_ = 0;
};

// Makes a session and starts it, unless shutdown has begun.
template <class S, class... Args>
void StartSession(std::shared_ptr<ConnectionTable> table,
                  std::weak_ptr<asio::io_context> io, Args&&... args) {
  auto session =
      std::make_shared<S>(table, std::move(io), std::forward<Args>(args)...);
  if (table->Register(session.get())) session->Start();
}

}  // namespace http
