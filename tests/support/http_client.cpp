#include "tests/support/http_client.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <string>

namespace test_support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

Connection::Connection(unsigned short port, std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  connected_ = !ec;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv,
               sizeof tv);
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
  parser.skip(head);
  boost::system::error_code ec;
  bhttp::read(socket_, buffer_, parser, ec);
  if (ec) return std::nullopt;
  return parser.release();
}

bool Connection::PeerClosed() {
  char byte;
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 &&
         (ec == asio::error::eof || ec == asio::error::connection_reset);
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
