#include "src/server/metrics_path.h"

#include "lib/http/path.h"
#include "lib/text/quote.h"

namespace server {

errors::Status ValidateMetricsPath(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(errors::Errorf(
        "metrics path {} must begin with \"/\"", text::Quote(path)));
  }
  // The router answers a request for an unclean path with a redirect to
  // its clean form, and matches decoded paths: a metrics path that is not
  // clean, or that needs escaping in a URL, could never be reached.
  if (const std::string clean = http::CleanPath(path); clean != path) {
    return std::unexpected(errors::Errorf(
        "metrics path {} is not in clean form (requests for it are "
        "redirected to {})",
        text::Quote(path), text::Quote(clean)));
  }
  if (path.find_first_of("%?#") != std::string_view::npos) {
    return std::unexpected(errors::Errorf(
        "metrics path {} holds \"%\", \"?\" or \"#\", which a URL path "
        "cannot carry as they stand",
        text::Quote(path)));
  }
  if (path == "/" || path == "/healthz" || path == "/favicon.ico") {
    return std::unexpected(errors::Errorf(
        "metrics path {} is taken by another route", text::Quote(path)));
  }
  return errors::Ok();
}

}  // namespace server
