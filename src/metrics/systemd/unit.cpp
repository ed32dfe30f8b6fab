/*
 * Derives a unit's type and its D-Bus object path from the unit's name, building the path once and
 * keeping it.
 */
#include "src/metrics/systemd/unit.h"

#include "lib/dbus/object_path.h"

namespace metrics {

std::string_view unit::unitType() const {
  const std::size_t dot = name.find('.');
  return dot == std::string::npos ? std::string_view()
                                  : std::string_view(name).substr(dot + 1);
}

const std::string& unit::object() const {
  if (objectCache.empty()) objectCache = dbus::UnitObjectPath(name);
  return objectCache;
}

}  // namespace metrics
