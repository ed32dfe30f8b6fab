#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace flags {

// Reads the duration notation: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit among ns, us (also µs
// with either micro character), ms, s, m and h, as in "1h30m" or "-1.5s". A
// bare "0" needs no unit. A value beyond the range of nanoseconds is an error,
// never a wrapped-around value. The error texts are the ones Go's
// time.ParseDuration gives, since users already know them.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The shortest text ParseDuration reads back to `d`: "1h30m0s", "1.5s",
// "500ms", "2µs", "0s". Under one second the unit shrinks to ms, µs or ns.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace flags
