#include "lib/xmlrpc/client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "lib/workers/workers.h"
#include "lib/xmlrpc/decode.h"

namespace xmlrpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Resolved =
    std::function<void(beast::error_code, const tcp::resolver::results_type&)>;

// A name lookup that a call may stop waiting for: the lookup blocks in
// getaddrinfo on a worker, and its result is posted to the call's context
// unless the call gave up on it first.
struct Lookup {
  std::mutex mu;
  asio::io_context* io;  // null once the call gave up
  Resolved resolved;
};

void StartLookup(const std::shared_ptr<Lookup>& lookup, std::string host,
                 std::string port) {
  workers::Run([lookup, host = std::move(host), port = std::move(port)] {
    beast::error_code ec;
    tcp::resolver::results_type results;
    {
      asio::io_context own;
      results = tcp::resolver(own).resolve(host, port, ec);
    }
    std::lock_guard lock(lookup->mu);
    if (lookup->io == nullptr) return;
    asio::post(*lookup->io,
               [lookup, ec, results] { lookup->resolved(ec, results); });
  });
}

}  // namespace

Client::Client(std::string url, std::chrono::milliseconds limit)
    : url_(std::move(url)), limit_(limit) {
  // http://host[:port][/path]
  std::string_view rest = url_;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  target_ =
      slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host_ = authority;
    port_ = "80";
  } else {
    host_ = authority.substr(0, colon);
    port_ = authority.substr(colon + 1);
  }
}

errors::Result<Value> Client::Call(
    const std::string& method,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  // The limit, or the time to the deadline when that is shorter.
  std::chrono::milliseconds limit = limit_;
  bool by_deadline = false;
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    if (left < limit) {
      limit = std::max(left, std::chrono::milliseconds(0));
      by_deadline = true;
    }
  }

  http::request<http::string_body> req{http::verb::post, target_, 11};
  req.set(http::field::host, host_ + ":" + port_);
  req.set(http::field::content_type, "text/xml");
  req.body() = "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
               "</methodName><params></params></methodCall>";
  req.prepare_payload();

  // Every step runs asynchronously on a private io_context, so one deadline
  // bounds them all, name resolution included.
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  beast::error_code failure;
  bool done = false;
  bool gave_up = false;

  const auto fail = [&](beast::error_code ec) {
    failure = ec;
    done = true;
  };
  stream.expires_after(limit);
  // Keeps the context waiting for the lookup's result.
  auto awaiting = asio::make_work_guard(io);
  auto lookup = std::make_shared<Lookup>();
  lookup->io = &io;
  lookup->resolved = [&](beast::error_code ec,
                         const tcp::resolver::results_type& results) {
    awaiting.reset();
    if (gave_up) return;  // posted just before the limit, run after it
    if (ec) return fail(ec);
    stream.async_connect(results, [&](beast::error_code ec2,
                                      const tcp::endpoint&) {
      if (ec2) return fail(ec2);
      http::async_write(stream, req, [&](beast::error_code ec3, std::size_t) {
        if (ec3) return fail(ec3);
        // The answer is read to its end before anything is decided.
        http::async_read(
            stream, buffer, parser,
            [&](beast::error_code ec4, std::size_t) { fail(ec4); });
      });
    });
  };
  try {
    StartLookup(lookup, host_, port_);
  } catch (const std::system_error& e) {
    return std::unexpected(errors::Errorf("Post \"{}\": {}", url_, e.what()));
  }
  io.run_for(limit);
  if (!done) {
    {
      std::lock_guard lock(lookup->mu);
      lookup->io = nullptr;
    }
    gave_up = true;
    awaiting.reset();
    beast::error_code ignored;
    stream.socket().close(ignored);
    io.restart();
    io.run();
    failure = beast::error::timeout;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);

  if (failure == beast::error::timeout && by_deadline) {
    return std::unexpected(
        errors::Errorf("Post \"{}\": scrape deadline reached", url_));
  }
  if (failure) {
    return std::unexpected(
        errors::Errorf("Post \"{}\": {}", url_, failure.message()));
  }
  const auto status = parser.get().result_int();
  if (status < 200 || status > 299) {
    return std::unexpected(errors::Error("Bad Request"));
  }
  return DecodeResponse(parser.get().body());
}

}  // namespace xmlrpc
