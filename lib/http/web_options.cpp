#include "lib/http/web_options.h"

#include "lib/http/basic_auth.h"
#include "lib/http/tls.h"
#include "lib/http/tls_session.h"

namespace http {

errors::Result<ServerOptions> NewServerOptions(
    const web_config::WebConfig& config,
    std::function<void(std::string_view)> error_log,
    std::function<void(std::string_view)> warn_log) {
  ServerOptions options;
  if (config.tls) {
    QM_ASSIGN_OR_RETURN(
        auto contexts,
        TlsContextSource::New(config.tls_server_config, std::move(error_log)));
    options.tls = NewTlsSessions(std::move(contexts));
  }
  RequestSettings settings;
  if (!config.basic_auth_users.empty()) {
    QM_ASSIGN_OR_RETURN(settings.auth, BasicAuth::New(config.basic_auth_users));
  }
  settings.headers = config.headers;
  options.settings = FixedSettings(std::move(settings));
  options.warn_log = std::move(warn_log);
  return options;
}

}  // namespace http
