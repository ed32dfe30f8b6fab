#pragma once

// What the benchmarks that measure the agent serving share: its own CPU,
// curl as the client (a process of its own), and a server of the metrics
// route and /healthz.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/server.h"
#include "lib/prom/handler.h"
#include "lib/prom/scrape_registry.h"

namespace bench {

// User and system CPU of this process so far, every thread, in seconds.
double CpuSeconds();

// Runs curl with `args` in a process of its own and waits for it; true when
// it succeeded.
bool Curl(const std::vector<std::string>& args);

// A server of the real metrics route and /healthz with `options`, serving
// on a thread until destroyed.
class Serving {
 public:
  Serving(std::shared_ptr<prom::ScrapeRegistry> registry,
          http::ServerOptions options);
  ~Serving();
  unsigned short port() const { return server_->port(); }
  // "<scheme>://127.0.0.1:<port><path>".
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  std::shared_ptr<prom::ScrapeRegistry> registry_;
  std::unique_ptr<http::Server> server_;
  std::future<errors::Status> serving_;
};

// The agent's CPU per request for `requests` GETs of `url` with curl's
// `args`, all on one kept-alive connection, or each on a fresh one. The
// first round (page faults, first buffers) is not counted. Exits on failure.
double CpuPerRequest(const std::string& url, std::vector<std::string> args,
                     int requests, bool fresh);

}  // namespace bench
