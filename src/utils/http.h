#pragma once

#include <string_view>

#include "lib/errors/error.h"

namespace utils {

// Checks a scrape URI: it must read as a request URI (an absolute URI with a
// scheme, or an absolute path starting with "/") whose scheme, in any case,
// is http or https. Errors: "invalid URI format: <parser's error>" (wrapping
// it) or "unsupported scheme: <scheme>", the scheme empty for a bare path.
// The parser's texts are the ones of Go's url.ParseRequestURI.
errors::Status ValidateURI(std::string_view uri);

}  // namespace utils
