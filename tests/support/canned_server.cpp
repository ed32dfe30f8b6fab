/*
 * Listens on a loopback port and serves one connection at a time on a background thread: it reads
 * a request, records it, then sends the fixed response or holds the connection open. The
 * constructor binds and listens before it starts the thread, so a client can connect as soon as
 * construction returns. The recorded requests are shared with the test's thread under mu_. The
 * destructor sets stopping_ and joins the thread before it closes the listening socket, since the
 * loop still polls that descriptor.
 */
#include "tests/support/canned_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

// Reads one request: the head, then as many body bytes as Content-Length
// says. Gives up after a quiet second.
std::string ReadRequest(int fd) {
  std::string in;
  // npos stands for a head that is not complete yet; after that, this is the size of head and body
  // together.
  std::size_t want = std::string::npos;
  char buf[4096];
  while (want == std::string::npos || in.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    const auto head_end = in.find("\r\n\r\n");
    if (want == std::string::npos && head_end != std::string::npos) {
      std::size_t length = 0;
      const auto at = in.find("Content-Length: ");
      // A match past the blank line belongs to the body and is ignored. Without the header the
      // length stays 0 and the request ends with its head.
      if (at != std::string::npos && at < head_end) {
        length = std::stoul(in.substr(at + 16));
      }
      // The 4 covers the blank line itself: a head whose "\r\n\r\n" starts at 100, with a
      // Content-Length of 20, gives 124.
      want = head_end + 4 + length;
    }
  }
  return in;
}

}  // namespace

CannedHttpServer::CannedHttpServer(std::string response, bool stall)
    : response_(std::move(response)), stall_(stall) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
          0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) !=
          0) {
    throw std::runtime_error("canned server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

CannedHttpServer::~CannedHttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::string CannedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> CannedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string CannedHttpServer::Response(const std::string& status,
                                       const std::string& body,
                                       const std::string& type) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void CannedHttpServer::Serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long a change of stopping_ can go unnoticed.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request = ReadRequest(fd);
    {
      // Recorded before the answer goes out, so a client that has its response will find the
      // request in requests().
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
    }
    if (stall_) {
      // Hold the connection open, answering nothing, until told to stop.
      while (!stopping_) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 100) > 0) {
          char c;
          if (::read(fd, &c, 1) <= 0) break;
        }
      }
    } else {
      for (std::size_t off = 0; off < response_.size();) {
        // One send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a client
        // that has gone into an error here instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, response_.data() + off,
                                 response_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
}

}  // namespace test_support
