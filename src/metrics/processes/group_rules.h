#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/exporter/process_groups.h"

namespace metrics {

// What a process shows for matching, read once per process (and again after
// it execs).
struct ProcessIdentity {
  std::string_view comm;
  // The executable's path (/proc/<pid>/exe); the command line's first
  // argument where that cannot be read (another user's process, seen by an
  // unprivileged agent; a kernel thread has neither).
  std::string_view exe;
  std::string_view cmdline;   // the arguments joined by blanks
  std::string_view username;  // the user's name, or the uid in decimal
  std::uint32_t uid = 0;
};

// The group name that the first rule `p` matches gives it, from the rule's
// template; nullopt when no rule matches.
std::optional<std::string> MatchProcessGroup(
    const std::vector<exporter::ProcessGroupRule>& rules,
    const ProcessIdentity& p);

// The last component of a path ("nginx" of "/usr/sbin/nginx").
std::string_view BaseName(std::string_view path);

}  // namespace metrics
