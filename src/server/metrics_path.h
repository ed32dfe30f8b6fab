#pragma once

#include <string_view>

#include "lib/errors/error.h"

namespace server {

// A metrics path must be a route of its own: non-empty, absolute, and none of
// the paths the service serves itself.
errors::Status ValidateMetricsPath(std::string_view path);

}  // namespace server
