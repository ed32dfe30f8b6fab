#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// A blocking HTTP/1.1 client connection to 127.0.0.1 for tests. Every read
// gives up after the receive timeout, so a test never hangs on a server.
class Connection {
 public:
  explicit Connection(unsigned short port, std::chrono::milliseconds timeout =
                                               std::chrono::seconds(5));

  // False when the connection was refused; every read then fails.
  bool connected() const { return connected_; }
  // Sends raw bytes, exactly as given.
  void Send(std::string_view raw);
  // Sends "<method> <target> HTTP/1.1" with Host and the extra header lines
  // (each ending in \r\n).
  void SendRequest(std::string_view target, std::string_view method = "GET",
                   std::string_view extra_headers = "");
  // Reads one response; nullopt when the connection closed or timed out.
  // A HEAD response has no body: pass head = true.
  std::optional<Reply> Read(bool head = false);
  // True when the server has closed the connection (EOF within the timeout).
  bool PeerClosed();

 private:
  // Runs the read `start` begins; its error, or timed_out.
  template <class Start>
  boost::system::error_code ReadFor(Start start);

  const std::chrono::milliseconds timeout_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

// One request on a fresh connection.
std::optional<Reply> Get(unsigned short port, std::string_view target,
                         std::string_view method = "GET",
                         std::string_view extra_headers = "");

// Raises the soft limit on open files to the hard limit.
void RaiseFileLimit();

}  // namespace test_support
