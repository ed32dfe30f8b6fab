#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The shortest path equal to `p` by lexical processing: doubled slashes
// collapse, "." segments go, ".." removes the segment before it (never above
// the root). A path is made absolute first; a trailing slash is kept unless
// the result is the root alone.
std::string CleanPath(std::string_view p);

// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> UnescapePath(std::string_view p);

// Escapes what may not stand in a URL path as %XX.
std::string EscapePath(std::string_view p);

}  // namespace http
