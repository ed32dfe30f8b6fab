#pragma once

#include <cstdint>
#include <string_view>

#include "lib/errors/error.h"

namespace flags {

// Reads a signed 64-bit integer: an optional sign, then decimal digits, or
// digits after a 0x, 0o or 0b prefix (either case), a leading 0 alone meaning
// octal. The error texts are Go's strconv.ParseInt ones ("strconv.ParseInt:
// parsing "abc": invalid syntax", "... value out of range").
errors::Result<std::int64_t> ParseInt64(std::string_view s);

}  // namespace flags
