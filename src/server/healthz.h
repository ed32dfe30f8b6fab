#pragma once

#include <string>
#include <string_view>

namespace server {

// The body of /healthz: {"status":..,"message":..} as compact JSON and a line
// end, with <, > and & escaped as \u003c, \u003e and \u0026.
std::string EncodeHealthz(std::string_view status, std::string_view message);

}  // namespace server
