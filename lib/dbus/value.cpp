/*
 * Ties each alternative of Value to its D-Bus signature, so that As() either copies out the wanted
 * type or reports the held and wanted signatures from the same mapping.
 */
#include "lib/dbus/value.h"

namespace dbus {
namespace {

template <typename T>
constexpr std::string_view kSignature = "";
template <>
constexpr std::string_view kSignature<bool> = "b";
template <>
constexpr std::string_view kSignature<std::uint32_t> = "u";
template <>
constexpr std::string_view kSignature<std::uint64_t> = "t";
template <>
constexpr std::string_view kSignature<std::string> = "s";

}  // namespace

std::string_view SignatureOf(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string_view {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, OtherType>) {
          return x.signature;
        } else {
          return kSignature<T>;
        }
      },
      v);
}

template <typename T>
errors::Result<T> As(const Value& v) {
  // The match is exact, with no widening: a uint32 value asked for as uint64 gives the error with
  // type "u", want "t".
  if (const T* x = std::get_if<T>(&v)) return *x;
  return std::unexpected(
      errors::Errorf("unexpected D-Bus type \"{}\", want \"{}\"",
                     SignatureOf(v), kSignature<T>));
}

bool IsUnknownProperty(const errors::Error& e) {
  return e.name() == "org.freedesktop.DBus.Error.UnknownProperty";
}

// As() is defined in this file, so another type needs its kSignature, a line here and an extern
// line in the header.
template errors::Result<bool> As<bool>(const Value&);
template errors::Result<std::uint32_t> As<std::uint32_t>(const Value&);
template errors::Result<std::uint64_t> As<std::uint64_t>(const Value&);
template errors::Result<std::string> As<std::string>(const Value&);

}  // namespace dbus
