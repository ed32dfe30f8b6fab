// The entry point of the TLS module (see tls_module.h); the only symbol it
// exports.
#include <type_traits>

#include "lib/http/tls_module.h"
#include "lib/http/web_options.h"

// C linkage keeps the name unmangled, so it must match kNewServerOptionsSymbol letter for letter;
// a mismatch shows only when dlsym runs.
extern "C" __attribute__((visibility("default")))
errors::Result<http::ServerOptions>
quillmark_new_server_options(const web_config::WebConfig& config,
                             web_config::File file,
                             std::function<void(std::string_view)> error_log,
                             std::function<void(std::string_view)> warn_log) {
  return http::NewServerOptions(config, std::move(file), std::move(error_log),
                                std::move(warn_log));
}

// The loader casts dlsym's untyped pointer to this type unchecked, so a signature that drifts has
// to fail the build here.
static_assert(std::is_same_v<decltype(quillmark_new_server_options),
                             http::NewServerOptionsFunction>);
