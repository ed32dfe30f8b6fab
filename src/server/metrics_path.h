#pragma once

#include <string_view>

#include "lib/errors/error.h"

namespace server {

// A metrics path must be a route of its own that requests can reach:
// non-empty, absolute, in the router's clean form, free of the characters a
// URL path escapes or ends at (%, ?, #), and none of the paths the service
// serves itself.
errors::Status ValidateMetricsPath(std::string_view path);

}  // namespace server
