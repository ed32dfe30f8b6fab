/*
 * Builds the server options around one shared settings source, which both the requests and, with
 * TLS on, the TLS sessions draw from.
 */
#include "lib/http/web_options.h"

#include "lib/http/tls_session.h"
#include "lib/http/web_settings.h"

namespace http {

errors::Result<ServerOptions> NewServerOptions(
    const web_config::WebConfig& config, web_config::File file,
    std::function<void(std::string_view)> error_log,
    std::function<void(std::string_view)> warn_log) {
  ServerOptions options;
  QM_ASSIGN_OR_RETURN(
      auto settings,
      WebSettingsSource::New(config, std::move(file), std::move(error_log)));
  // This copies the pointer, so it must come before the move.
  if (config.tls) options.tls = NewTlsSessions(settings);
  options.settings = std::move(settings);
  options.warn_log = std::move(warn_log);
  return options;
}

}  // namespace http
