/*
 * Implements a small HTTP client whose writes block and whose reads are bounded in time. Each
 * connection owns its io_context, which runs only inside ReadFor, on the caller's thread. Read and
 * PeerClosed both go through ReadFor, handing it a function that begins one asynchronous
 * operation. Bytes received past the end of one response stay in buffer_ for the next Read.
 */
#include "tests/support/http_client.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <string>

namespace test_support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

Connection::Connection(unsigned short port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  boost::system::error_code ec;
  // A refusal is kept in connected_ instead of being thrown, so a test can check for it.
  socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  connected_ = !ec;
}

// Asio's blocking reads wait without end whatever the socket's own receive
// timeout says, so reads run asynchronously for at most the timeout.
template <class Start>
boost::system::error_code Connection::ReadFor(Start start) {
  boost::system::error_code result = asio::error::timed_out;
  bool done = false;
  // An io_context that has run out of work stays stopped, and without this a second read's run_for
  // would return at once.
  io_.restart();
  start([&](const boost::system::error_code& ec, std::size_t) {
    done = true;
    result = ec;
  });
  io_.run_for(timeout_);
  if (!done) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    // The handler refers to locals of this function and the operation to the caller's, so the
    // cancelled read must finish before either returns. The handler then sets an aborted error,
    // which is replaced by timed_out below.
    io_.restart();
    io_.run();
    result = asio::error::timed_out;
  }
  return result;
}

void Connection::Send(std::string_view raw) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(raw.data(), raw.size()), ec);
}

void Connection::SendRequest(std::string_view target, std::string_view method,
                             std::string_view extra_headers) {
  std::string raw;
  raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  raw.append("Host: 127.0.0.1\r\n").append(extra_headers).append("\r\n");
  Send(raw);
}

std::optional<Reply> Connection::Read(bool head) {
  if (!connected_) return std::nullopt;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response may announce a Content-Length with no body behind it; the parser would
  // otherwise wait for those bytes.
  parser.skip(head);
  const auto ec = ReadFor(
      [&](auto done) { bhttp::async_read(socket_, buffer_, parser, done); });
  if (ec) return std::nullopt;
  return parser.release();
}

// Reads from the socket itself and does not look at buffer_. A byte that arrives is consumed and
// gives false, as does silence until the timeout, while a reset counts as closed.
bool Connection::PeerClosed() {
  char byte;
  const auto ec = ReadFor([&](auto done) {
    socket_.async_read_some(asio::buffer(&byte, 1), done);
  });
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::optional<Reply> Get(unsigned short port, std::string_view target,
                         std::string_view method,
                         std::string_view extra_headers) {
  Connection c(port);
  c.SendRequest(target, method, extra_headers);
  return c.Read(method == "HEAD");
}

void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace test_support
