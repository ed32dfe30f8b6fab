/*
 * Takes the service from its flags to a serving HTTP server and back down. SetUp works in a fixed
 * order: flags, service settings from the file, log, collectors, HTTP server, then a second pass
 * over the same file for the scrape settings. The log and the collectors are built from
 * CommonConfig, so it must be loaded first. Run blocks while serving, with a detached thread
 * waiting for a signal. That signal only leads to Exit, which closes ExitSignal; the shutdown
 * itself is the work of Stop.
 */
#include "src/server/server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "lib/text/quote.h"
#include "lib/yaml_fields/yaml_fields.h"
#include "src/config/command_line.h"
#include "src/config/flags.h"
#include "src/exporter/config_yaml.h"
#include "src/exporter/registry.h"
#include "src/exporter/unpack.h"
#include "src/exporter/web_config_key.h"
#include "src/logger/bytes.h"
#include "src/logger/file_rotator.h"
#include "src/logger/logger.h"
#include "src/server/systemd_notify.h"
#include "src/utils/signal.h"

namespace server {

exporter::Config DefaultConfig() {
  using namespace std::chrono_literals;
  // These values are also the base the file is decoded over, so a key the file leaves out keeps
  // the value given here. The maximum log age of 168h is seven days.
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
      .WebConfigFile = "",
      .Collectors = {},
      .SelfMetrics = false,
      .ScrapeDeadline = false,
      .CollectorOptions = {},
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
  // Comes first because loadConfig, Unpack and the scrape URI override all read the parsed flags.
  config::Parse();
  if (auto ok = loadConfig(); !ok) {
    logger::Error("SetUp error: {}", ok.error());
    return ok;
  }
  // Lines logged before this step go to standard error, later ones to the configured log. A bad
  // log size ends start-up here, before a port is opened.
  if (auto ok = setupLog(); !ok) {
    logger::Error("SetUp error: {}", ok.error());
    return ok;
  }
  setupCollectors();
  if (auto ok = setupHttpServer(); !ok) {
    logger::Error("SetUp error: {}", ok.error());
    return ok;
  }
  // Unlike the stages above, a failure here does not end start-up: it is logged and the service
  // goes on.
  if (auto ok = exporter::Unpack(config::Flags().config, ExporterConfig); !ok) {
    logger::Error("Failed to unpack config: {}", ok.error());
    logger::Info("Use default config");
  }
  // Must follow Unpack, or the value from the file would replace the one from the command line.
  if (const std::string& uri = config::Flags().scrape_uri; !uri.empty()) {
    logger::Info(
        "Using command-line parameters to override configuration parameters");
    ExporterConfig.ScrapeUri = uri;
  }
  return errors::Ok();
}

errors::Status Server::loadConfig() {
  const std::string& path = config::Flags().config;
  const auto data = yaml_fields::ReadFile(path);
  if (!data) {
    logger::Error("Failed to read config file: {}", data.error());
    // A file too large to be used whole may still say at its beginning
    // that it asks for a secure endpoint.
    const auto head = yaml_fields::ReadHead(path, yaml_fields::kMaxFileBytes);
    // A head that cannot be read either counts as naming no web configuration, so a missing file
    // ends in the defaults while an oversized one that names the key ends start-up.
    if (const auto key =
            head ? exporter::WebConfigKeyIn(*head) : std::nullopt) {
      return std::unexpected(errors::Errorf(
          "config file {} names a web configuration ({}) but cannot be "
          "read, so it cannot be used: {}",
          path, *key, data.error()));
    }
    logger::Info("Use default config");
    return errors::Ok();
  }
  // Decoding works on a copy. If it fails halfway, the copy is dropped with the keys already read,
  // and CommonConfig still holds the complete defaults.
  exporter::Config decoded = CommonConfig;
  const auto root = yaml_fields::LoadFirstDocument(*data);
  const errors::Status parsed =
      root ? exporter::DecodeServiceSettings(*root, decoded)
           : std::unexpected(root.error());
  // One check covers both kinds of failure: text that is not YAML, where root holds the error, and
  // a value of the wrong type. In the first case there is no tree to search, so the key is looked
  // for in the raw text.
  if (!parsed) {
    logger::Error("Failed to parse config file: {}", parsed.error());
    // The defaults would serve plain HTTP to anyone: a file that asks for a
    // secure endpoint gets it or nothing.
    if (const auto key = root ? exporter::WebConfigKeyIn(*root)
                              : exporter::WebConfigKeyIn(*data)) {
      return std::unexpected(errors::Errorf(
          "config file {} names a web configuration ({}) but does not "
          "parse, so it cannot be used: {}",
          path, *key, parsed.error()));
    }
    logger::Info("Use default config");
    return errors::Ok();
  }
  if (const auto key = exporter::MisspeltWebConfigKey(*root)) {
    return std::unexpected(errors::Errorf(
        "config file {}: unknown key {} looks like {}; it would be ignored "
        "and the endpoint served without its web configuration",
        path, text::Quote(*key), exporter::kWebConfigKey));
  }
  CommonConfig = std::move(decoded);
  logger::Info("Loaded config file from: {}", path);
  logger::Info("CommonConfig file loaded");
  return errors::Ok();
}

errors::Status Server::setupLog() {
  const logger::Config& log = CommonConfig.Logging;
  const auto size = logger::ParseBytes(log.MaxSize);
  if (!size) {
    logger::Error("Parsing log size failed: {}", size.error());
    return std::unexpected(size.error());
  }
  // Sizes past the signed range behave as "never by size".
  const auto max_size = static_cast<std::int64_t>(
      std::min<std::uint64_t>(*size, static_cast<std::uint64_t>(INT64_MAX)));
  // Nothing before this line touches the log file, so a failure above leaves the logger writing
  // where it did.
  logger::Init(
      std::make_unique<logger::FileRotator>(log.LogPath, max_size, log.MaxAge),
      log.Level);
  return errors::Ok();
}

void Server::setupCollectors() {
  const auto registry = exporter::DefaultRegistry();
  registry->SetSelfMetrics(CommonConfig.SelfMetrics);
  // Select hands back the names it does not know. They are only warned about, so a typing error in
  // the collectors section does not stop the service.
  for (const std::string& name : registry->Select(CommonConfig.Collectors)) {
    logger::Warn(
        "Unknown collector {} in collectors, ignored; the collectors "
        "are {}",
        text::Quote(name), fmt::join(registry->Names(), ", "));
  }
  registry->Configure(CommonConfig.CollectorOptions);
}

errors::Status Server::Run() {
  // Caught before the task starts, so a signal that comes once we serve is
  // never met by the default action.
  utils::CatchTerminationSignals();
  // Detached because it may still be waiting for a signal when Run returns. It holds `this`, so
  // the Server must outlive it.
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
  // Sent before the shutdown begins, so systemd knows of the stop while open requests are still
  // being finished.
  NotifyStopping();
  logger::Info("Stopping Server");
  logger::LogOutput("Shutting down server...");
  // Without an HTTP server, as when set-up failed early, there is nothing to wait for and the stop
  // counts as graceful.
  if (server == nullptr || server->Shutdown(std::chrono::seconds(1))) {
    logger::Info("Server gracefully stopped");
  } else {
    logger::Warn("Server shutdown timed out");
  }
}

void Server::Exit() {
  // Only closes the signal and returns at once, so callers never wait for the shutdown. Later
  // calls do nothing.
  std::call_once(callback, [this] { ExitSignal.Close(); });
}

}  // namespace server
