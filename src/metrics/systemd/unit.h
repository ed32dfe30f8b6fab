#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

// One entry of the manager's ListUnits reply, fields in reply order.
struct unit {
  std::string name;
  std::string description;
  std::string loadState;
  std::string activeState;
  std::string subState;
  std::string followed;
  std::string path;
  std::uint32_t jobId = 0;
  std::string jobType;
  std::string jobPath;

  // The name after its first "." ("b.service" for "a.b.service").
  std::string_view unitType() const;

  // The object the unit's properties are read on, named after `name` (not
  // taken from `path`). Built on first use and kept: a scrape reads
  // several properties of a unit, in several walks.
  const std::string& object() const;
  mutable std::string objectCache;  // empty until object() is called
};

}  // namespace metrics
