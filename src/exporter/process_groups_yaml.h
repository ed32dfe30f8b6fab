#pragma once

#include <yaml-cpp/yaml.h>

#include "lib/errors/error.h"
#include "src/exporter/process_groups.h"

namespace exporter {

// Decodes the process_groups section:
//
//   process_groups:
//     max_groups: 64          # optional
//     rules:
//       - name: "{{.Comm}}"   # a template, or a plain name
//         comm: [sshd]        # any of comm, exe, cmdline
//         exe: [/usr/sbin/nginx]
//         cmdline: ['java .* -jar (?P<app>\S+)']
//         user: [www-data]    # optional
//
// Null: no groups. Errors name the line and what is wrong: an unknown key
// in a rule, a rule without a matcher, a pattern RE2 refuses, a template
// field that does not exist (or a capture the rule's patterns lack), a
// max_groups below 1.
errors::Status DecodeProcessGroups(const YAML::Node& value,
                                   ProcessGroupSettings& out);

}  // namespace exporter
