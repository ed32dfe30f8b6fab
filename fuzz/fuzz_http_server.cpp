// Raw bytes sent to a running server on loopback, as a client would; the
// server must answer or close, never crash.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/http/server.h"

namespace {

// Starts the server on a port the system picks and returns that port once it is known.
unsigned short StartServer() {
  auto router = std::make_shared<http::Router>();
  router->Handle("/healthz", http::Handler{[](const http::Request& req,
                                              http::Response& res) {
                   res.result(http::Status::ok);
                   res.body() = req.body();
                 }});
  router->Handle("/metrics",
                 http::Handler{[](const http::Request&, http::Response& res) {
                                 res.result(http::Status::ok);
                                 res.body() = "node_up 1\n";
                               },
                               http::Dispatch::kOwnThread});
  // Never deleted, because the detached thread below goes on using it until the process ends.
  static auto* server =
      new http::Server("127.0.0.1:0", router, [](std::string_view) {});
  std::thread([] { (void)server->ListenAndServe(); }).detach();
  // Waits in steps of 1 ms, up to 1000 of them or about a second, for the port to become nonzero.
  for (int i = 0; i < 1000 && server->port() == 0; ++i) ::usleep(1000);
  return server->port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The first input starts the server; later ones reuse it. It runs in this process, so a crash in
  // one of its threads also ends the fuzzer.
  static const unsigned short port = StartServer();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After sending, only the write side is shut, so the server sees the end of the input while its
  // answer can still be read.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::send(fd, data, size, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Discards the answer until the server closes, an error occurs or 200 ms pass without data, so
    // a silent server cannot hang the run.
    while (::poll(&p, 1, 200) > 0 && ::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
  return 0;
}
