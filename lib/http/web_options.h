#pragma once

#include <functional>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/server.h"
#include "lib/web_config/web_config.h"

namespace http {

// The server options a web configuration asks for: the TLS context (its
// files loaded now, so a certificate or key that does not load is an error
// here, never a fall-back to plain HTTP), the users, the headers.
// `error_log` hears of certificate reloads that fail, `warn_log` of failed
// handshakes.
errors::Result<ServerOptions> NewServerOptions(
    const web_config::WebConfig& config,
    std::function<void(std::string_view)> error_log,
    std::function<void(std::string_view)> warn_log);

}  // namespace http
