#pragma once

#include <cstdint>
#include <string_view>

#include "lib/errors/error.h"

namespace logger {

// Reads a human byte size such as "10MB", "1.5 GiB", "1,000kb" or "4096":
// a decimal number (commas ignored), then an optional unit among b, k/kb,
// ki/kib, m/mb, mi/mib, ... up to e/eb and ei/eib, in any case, blanks
// allowed before it. Truncated to whole bytes; 2^64 or more is an error.
errors::Result<std::uint64_t> ParseBytes(std::string_view text);

}  // namespace logger
