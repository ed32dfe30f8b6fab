/*
 * Turns the loaded configuration into an HTTP server ready to run. Set-up checks the metrics path,
 * loads the optional web configuration, registers the collectors, fills one shared router and only
 * then stores the finished server in the member. A bad metrics path, web configuration or landing
 * page is logged and returned to the caller, while a rate limiter that cannot be made is only
 * logged.
 */
#include <fmt/format.h>

#include <memory>

#include "lib/http/router.h"
#include "lib/http/tls_module.h"
#include "lib/prom/handler.h"
#include "lib/web_config/web_config.h"
#include "src/config/flags.h"
#include "src/exporter/registry.h"
#include "src/exporter/self_metrics.h"
#include "src/logger/logger.h"
#include "src/server/favicon.h"
#include "src/server/landing_page.h"
#include "src/server/metrics_path.h"
#include "src/server/ratelimit_middleware.h"
#include "src/server/server.h"
#include "src/server/systemd_notify.h"

namespace server {

errors::Status Server::setupHttpServer() {
  const std::string& metrics_path = CommonConfig.MetricsPath;
  // Checked first because the path later serves as both a route and a link on the landing page.
  if (auto valid = ValidateMetricsPath(metrics_path); !valid) {
    logger::Error("Invalid metrics path: {}", valid.error());
    return valid;
  }

  // Opt-in TLS, basic auth and headers. A web configuration that does not
  // load ends set-up: never plain HTTP when TLS was asked for.
  http::ServerOptions options;
  if (const std::string& path = CommonConfig.WebConfigFile; !path.empty()) {
    // The lambda gives QM_ASSIGN_OR_RETURN a scope to return from, so a failure of either load
    // reaches the one log line below instead of leaving set-up unlogged.
    auto built = [&]() -> errors::Result<http::ServerOptions> {
      QM_ASSIGN_OR_RETURN(const web_config::WebConfig web,
                          web_config::Load(path));
      if (!web.tls && !web.basic_auth_users.empty()) {
        logger::Warn(
            "The web configuration file {} sets basic_auth_users without "
            "TLS: passwords travel in clear text, so serve it only behind a "
            "TLS-terminating proxy",
            path);
      }
      // Read again as it changes, and so are the certificate files.
      auto made = http::LoadServerOptions(
          web, {path, web_config::Load},
          [](std::string_view m) { logger::Error("{}", m); },
          [](std::string_view m) { logger::Warn("{}", m); });
      if (!made) {
        return std::unexpected(errors::Errorf("web configuration file {}: {}",
                                              path, made.error()));
      }
      return made;
    }();
    if (!built) {
      logger::Error("Invalid web configuration: {}", built.error());
      return std::unexpected(built.error());
    }
    options = std::move(*built);
    // Set after the move, which replaces the whole of options. It applies to every loaded web
    // configuration, including one without TLS.
    options.limits = http::kSecureEndpointLimits;
  }
  // Read before options is moved into the server further down.
  const char* scheme = options.tls ? "https" : "http";

  exporter::RegisterPrometheus(promReg);
  if (CommonConfig.SelfMetrics) {
    promReg.Register(exporter::NewSelfCollector(Version));
  }
  auto routes = std::make_shared<http::Router>();
  routes->Handle(metrics_path,
                 prom::HandlerFor(promReg, {.scrape_deadline =
                                                CommonConfig.ScrapeDeadline}));
  // The handler keeps a bare this, so the Server must stay alive and in place while the router can
  // still call it; the same goes for the gate below.
  routes->Handle(
      "/healthz",
      http::Handler{
          .serve = [this](const http::Request& req,
                          http::Response& res) { healthzHandler(req, res); },
          .write_failed =
              [](const http::Request& req, std::string_view error) {
                logger::LogWithFields(
                    logger::Level::kError,
                    "Failed to write healthz response to client",
                    {{"method", std::string(req.method_string())},
                     {"path", std::string(req.target())},
                     {"error", std::string(error)}});
              },
      });

  if (config::Flags().use_ratelimit) {
    auto limiter = ratelimit::NewRateLimiter(
        config::Flags().rate_limit_interval, config::Flags().rate_limit_size);
    // Without a limiter set-up carries on and requests are not throttled: a rate_limit_size of 0,
    // for example, logs "limit must be greater than zero". Use has to run before the
    // handlers.empty() test, which decides whether a gate is installed.
    if (limiter) {
      Use(Ratelimit(std::move(*limiter)));
    } else {
      logger::Error("ratelimit middleware init error: {}", limiter.error());
    }
  }
  // The middleware list runs ahead of every route; it is complete here and
  // only read while serving.
  if (!handlers.empty()) {
    routes->SetGate([this](const http::Request& req, http::Response& res) {
      return RunMiddleware(handlers, req, res);
    });
  }

  // For example, localhost and 8080 give "localhost:8080". The listening callback copies the
  // string, since it can run after this function has returned.
  const std::string address =
      fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  // systemd hears when the port is bound, and from the I/O loop that it
  // still turns.
  options.listening = [address] {
    NotifyReady(fmt::format("Serving metrics on {}", address));
  };
  options.heartbeat_interval = WatchdogHeartbeat();
  // An interval of zero leaves the heartbeat callback unset.
  if (options.heartbeat_interval.count() > 0)
    options.heartbeat = NotifyWatchdog;
  logger::WriteAll(1, fmt::format("Listening and serving {} on [{}://{}]\n",
                                  Name, scheme, address));
  // The router goes in as a shared pointer, and the landing page and icon routes are added to it
  // afterwards through routes. Until the end the server is held only locally, so a landing page
  // failure destroys it on return.
  auto http_server = std::make_unique<http::Server>(
      address, routes,
      [](std::string_view message) { logger::Error("{}", message); },
      std::move(options));

  auto page = NewLandingPage(
      "", Name, {{metrics_path, "Metrics"}, {"/healthz", "Health Check"}},
      Version);
  if (!page) {
    logger::Error("Failed to create landing page: {}", page.error());
    return std::unexpected(page.error());
  }
  // The page moves into the closure, so the route owns it beyond this function.
  routes->Handle(
      "/", http::Handler{[page = std::move(*page)](const http::Request& req,
                                                   http::Response& res) {
        page.ServeHTTP(req, res);
      }});
  routes->Handle("/favicon.ico",
                 http::Handler{[icon = NewFavicon()](const http::Request& req,
                                                     http::Response& res) {
                   icon.ServeHTTP(req, res);
                 }});

  // Assigned last, so an error return above leaves the member as it was.
  server = std::move(http_server);
  logger::Info("Server is running on {}", address);
  return errors::Ok();
}

}  // namespace server
