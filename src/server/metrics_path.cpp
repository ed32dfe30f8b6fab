#include "src/server/metrics_path.h"

#include "lib/text/quote.h"

namespace server {

errors::Status ValidateMetricsPath(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(errors::Errorf(
        "metrics path {} must begin with \"/\"", text::Quote(path)));
  }
  if (path == "/" || path == "/healthz" || path == "/favicon.ico") {
    return std::unexpected(errors::Errorf(
        "metrics path {} is taken by another route", text::Quote(path)));
  }
  return errors::Ok();
}

}  // namespace server
