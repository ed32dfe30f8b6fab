#pragma once

#include <functional>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/server.h"
#include "lib/web_config/web_config.h"

namespace http {

// The server options a web configuration asks for: the TLS context (its
// files loaded now, so a certificate or key that does not load is an error
// here, never a fall-back to plain HTTP), the users, the headers. They are
// made anew as `file` (when it has a path) and the certificate files it
// names change: see WebSettingsSource. `error_log` hears of reloads that
// fail, `warn_log` of failed handshakes.
errors::Result<ServerOptions> NewServerOptions(
    const web_config::WebConfig& config, web_config::File file,
    std::function<void(std::string_view)> error_log,
    std::function<void(std::string_view)> warn_log);

}  // namespace http
