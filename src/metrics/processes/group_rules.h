#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/exporter/process_groups.h"
#include "src/metrics/processes/process_identity.h"

namespace metrics {

// The group name that the first rule `p` matches gives it, from the rule's
// template; nullopt when no rule matches.
std::optional<std::string> MatchProcessGroup(
    const std::vector<exporter::ProcessGroupRule>& rules,
    const ProcessIdentity& p);

// The last component of a path ("nginx" of "/usr/sbin/nginx").
std::string_view BaseName(std::string_view path);

}  // namespace metrics
