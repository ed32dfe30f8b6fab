#pragma once

#include <functional>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/server.h"
#include "lib/web_config/web_config.h"

// TLS and password checks live in a module of their own, so that OpenSSL and
// libcrypt are mapped into the service only when a web configuration asks
// for them: linked in, they cost every service about 2 MiB resident whether
// it serves TLS or not.
namespace http {

// The module's entry point, NewServerOptions, and the name it goes by.
using NewServerOptionsFunction = errors::Result<ServerOptions>(
    const web_config::WebConfig& config, web_config::File file,
    std::function<void(std::string_view)> error_log,
    std::function<void(std::string_view)> warn_log);
inline constexpr char kNewServerOptionsSymbol[] =
    "quillmark_new_server_options";

// Loads the module (once; it stays loaded) from its place below the
// directory above the program's own (/usr for /usr/bin/quillmark) and makes the
// server options of `config`, read from `file`, with it (see
// NewServerOptions). An error when the module cannot be loaded.
errors::Result<ServerOptions> LoadServerOptions(
    const web_config::WebConfig& config, web_config::File file,
    std::function<void(std::string_view)> error_log,
    std::function<void(std::string_view)> warn_log);

}  // namespace http
