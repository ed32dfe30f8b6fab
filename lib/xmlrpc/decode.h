#pragma once

#include <string_view>

#include "lib/errors/error.h"
#include "lib/xmlrpc/value.h"

namespace xmlrpc {

// Nesting of arrays and structs beyond this is refused, so that a hostile
// answer cannot exhaust the stack.
inline constexpr int kMaxDepth = 64;

// The value of a methodResponse document. The path methodResponse, params,
// param, value must be there; the first element missing gives
// "invalid response: missing <element>" (a fault answer has no params).
errors::Result<Value> DecodeResponse(std::string_view body);

}  // namespace xmlrpc
