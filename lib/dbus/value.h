#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lib/errors/error.h"

namespace dbus {

// A value of another type than the ones below, kept as its D-Bus signature
// so that a mismatch can be reported. Empty for "no value".
struct OtherType {
  std::string signature;
};

// A property value: the basic D-Bus types the collectors read (b, u, t, s).
using Value =
    std::variant<OtherType, bool, std::uint32_t, std::uint64_t, std::string>;

// The value's D-Bus signature ("b", "u", "t", "s" or the other type's).
std::string_view SignatureOf(const Value& v);

// The value as T, or the error "unexpected D-Bus type \"X\", want \"Y\"".
template <typename T>
errors::Result<T> As(const Value& v);

// The same for a read that may have failed; its error passes through.
template <typename T>
errors::Result<T> As(const errors::Result<Value>& r) {
  if (!r) return std::unexpected(r.error());
  return As<T>(*r);
}

// Whether a read failed because the peer does not know the property, as an
// older version of it would answer.
bool IsUnknownProperty(const errors::Error& e);

extern template errors::Result<bool> As<bool>(const Value&);
extern template errors::Result<std::uint32_t> As<std::uint32_t>(const Value&);
extern template errors::Result<std::uint64_t> As<std::uint64_t>(const Value&);
extern template errors::Result<std::string> As<std::string>(const Value&);

}  // namespace dbus
