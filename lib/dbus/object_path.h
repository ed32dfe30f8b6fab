#pragma once

#include <string>
#include <string_view>

namespace dbus {

// systemd's manager object and the prefix of its unit objects.
inline constexpr const char* kSystemdService = "org.freedesktop.systemd1";
inline constexpr const char* kSystemdManagerPath = "/org/freedesktop/systemd1";
inline constexpr std::string_view kSystemdUnitPathPrefix =
    "/org/freedesktop/systemd1/unit/";

// Appends `label` escaped as one object-path element: every byte other than
// A-Z, a-z and 0-9, and a digit in first place, becomes "_" and two lowercase
// hex digits; an empty label becomes "_".
void AppendEscapedLabel(std::string& out, std::string_view label);

// The object of the unit `name` ("dbus.service" ->
// "/org/freedesktop/systemd1/unit/dbus_2eservice").
std::string UnitObjectPath(std::string_view name);

}  // namespace dbus
