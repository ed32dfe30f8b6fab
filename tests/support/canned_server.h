#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A one-thread HTTP peer on 127.0.0.1 that answers every request with the
// same raw bytes, or, when `stall` is set, reads the request and never
// answers. It keeps each request it received (head and body).
class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string response, bool stall = false);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "/RPC2") const;
  std::vector<std::string> requests() const;

  // An HTTP/1.1 response with this status line and body.
  static std::string Response(const std::string& status,
                              const std::string& body,
                              const std::string& type = "text/xml");

 private:
  void Serve();

  const std::string response_;
  const bool stall_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace test_support
