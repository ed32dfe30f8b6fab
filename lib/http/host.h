#pragma once

#include <string_view>

namespace http {

// Whether `value` may stand in a Host header: uri-host [":" port], as RFC
// 9110 section 7.2 has it from RFC 3986: an IP literal in brackets (IPv6 or
// IPvFuture), or a reg-name (an IPv4 address is one), which may be empty,
// and a port of digits only, which may be empty too.
bool ValidHost(std::string_view value);

}  // namespace http
