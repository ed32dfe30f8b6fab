#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/server.h"
#include "lib/prom/scrape_registry.h"
#include "src/config/settings.h"
#include "src/exporter/config.h"
#include "src/server/request.h"
#include "src/server/stop_signal.h"

namespace server {

inline constexpr std::string_view kDefaultVersion = "1.0.0";

// The service: its name, version, settings and HTTP server, from set-up to
// the graceful stop. One per process, never destroyed.
//
// Thread safety: SetUp runs on the main thread before any other task starts.
// Exit may be called from any thread, any number of times. `Error` is written
// by the serving task before it calls Exit and read by the main task only
// after ExitSignal is closed, which orders the two.
class Server {
 public:
  Server(std::string name, std::string version);

  void PrintVersion() const;
  errors::Status SetUp();
  // Serves until the HTTP server is shut down or fails.
  errors::Status Run();
  // Graceful HTTP shutdown with a one-second limit.
  void Stop();
  // Closes ExitSignal, once.
  void Exit();

  void Use(HandlerFunc handler) { handlers.push_back(std::move(handler)); }

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  prom::ScrapeRegistry promReg;
  std::vector<HandlerFunc> handlers;
  StopSignal ExitSignal;
  std::optional<errors::Error> Error;
  std::once_flag callback;
  config::Settings ExporterConfig;

 private:
  // Never fails for the service settings, which keep their defaults; fails
  // when the file names a web configuration that it cannot deliver.
  errors::Status loadConfig();
  errors::Status setupLog();
  // Which collectors run, and whether they report on themselves.
  void setupCollectors();
  errors::Status setupHttpServer();
  void healthzHandler(const http::Request& req, http::Response& res) const;

  std::unique_ptr<http::Server> server;
};

// The built-in defaults of the service settings.
exporter::Config DefaultConfig();

std::unique_ptr<Server> NewServer(std::string name, std::string version);

}  // namespace server
