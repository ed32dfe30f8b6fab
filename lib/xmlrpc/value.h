#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace xmlrpc {

struct Value;

using Nil = std::monostate;
using Array = std::vector<Value>;
using Struct = std::map<std::string, Value, std::less<>>;
// base64 data.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};
// dateTime.iso8601; XML-RPC times carry no zone.
using Time = std::chrono::sys_seconds;

// An XML-RPC value.
struct Value {
  std::variant<Nil, std::int64_t, bool, double, std::string, Bytes, Time, Array,
               Struct>
      v;

  bool operator==(const Value&) const = default;
};

// The XML-RPC name of the value's type ("int", "string", "struct", ...).
const char* TypeName(const Value& value);

}  // namespace xmlrpc
