#include "src/server/server.h"

#include <chrono>
#include <thread>

#include "src/config/command_line.h"
#include "src/exporter/unpack.h"
#include "src/logger/logger.h"
#include "src/utils/signal.h"

namespace server {

exporter::Config DefaultConfig() {
  using namespace std::chrono_literals;
  return exporter::Config{
      .Logging =
          logger::Config{
              .Level = "debug",
              .LogPath = "/var/log/zorvik-exporter/quillmark.log",
              .MaxSize = "10MB",
              .MaxAge = std::chrono::nanoseconds(168h),
          },
      .Address = "0.0.0.0",
      .Port = 9123,
      .MetricsPath = "/metrics",
  };
}

Server::Server(std::string name, std::string version)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(DefaultConfig()) {}

std::unique_ptr<Server> NewServer(std::string name, std::string version) {
  return std::make_unique<Server>(std::move(name), std::move(version));
}

void Server::PrintVersion() const {
  logger::Info("{} version: {}\n", Name, Version);
}

errors::Status Server::SetUp() {
  config::Parse();
  loadConfig();
  if (auto ok = setupLog(); !ok) {
    logger::Error("SetUp error: {}", ok.error());
    return ok;
  }
  if (auto ok = setupHttpServer(); !ok) {
    logger::Error("SetUp error: {}", ok.error());
    return ok;
  }
  if (auto ok = exporter::Unpack(ExporterConfig); !ok) {
    logger::Error("Failed to unpack config: {}", ok.error());
    logger::Info("Use default config");
  }
  return errors::Ok();
}

void Server::loadConfig() {
  // Reads nothing yet: the built-in defaults stand.
}

errors::Status Server::setupLog() {
  logger::Init(nullptr, nullptr, CommonConfig.Logging.Level);
  return errors::Ok();
}

errors::Status Server::Run() {
  // Caught before the task starts, so a signal that comes once we serve is
  // never met by the default action.
  utils::CatchTerminationSignals();
  std::thread([this] { utils::HandleSignals([this] { Exit(); }); }).detach();
  logger::Info("{} sucessfully setup. SetUp running.", Name);
  logger::Info("Runing  {}", Name);
  if (auto served = server->ListenAndServe(); !served) {
    logger::Error("ListenAndServe Error: {}\n", served.error());
    return served;
  }
  return errors::Ok();
}

void Server::Stop() {
  logger::Info("Stopping Server");
  logger::LogOutput("Shutting down server...");
  if (server == nullptr || server->Shutdown(std::chrono::seconds(1))) {
    logger::Info("Server gracefully stopped");
  } else {
    logger::Warn("Server shutdown timed out");
  }
}

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal.Close(); });
}

}  // namespace server
