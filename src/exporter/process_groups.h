#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace exporter {

// One piece of a group name template: literal text, or a field of the
// process that matched (`{{.Comm}}`, `{{.ExeBase}}`, `{{.Username}}`, or a
// named capture of the rule's cmdline pattern, `{{.Matches.NAME}}`).
struct NamePart {
  enum class Kind : std::uint8_t { kText, kComm, kExeBase, kUsername, kMatch };
  Kind kind = Kind::kText;
  std::string text;  // the literal, or the capture's name
};

// One rule of the process_groups section. A process matches when any of
// comm, exe or cmdline matches it, and when `users` is not empty, its user
// is one of them.
struct ProcessGroupRule {
  std::string name;  // the template as written, for messages
  std::vector<NamePart> nameParts;
  std::vector<std::string> comm;  // exact names (/proc/<pid>/comm)
  // Paths (with a "/": the whole path) or base names of the executable.
  std::vector<std::string> exe;
  // Against the whole command line, arguments joined by blanks; each
  // pattern matches anywhere unless anchored.
  std::vector<std::shared_ptr<const re2::RE2>> cmdline;
  std::vector<std::string> users;  // user names or numeric user ids
};

struct ProcessGroupSettings {
  // The most groups a scrape carries; the processes of any further group
  // are counted in one overflow group.
  static constexpr std::int64_t kDefaultMaxGroups = 64;

  std::vector<ProcessGroupRule> rules;  // in order; empty: no groups
  std::int64_t maxGroups = kDefaultMaxGroups;
};

}  // namespace exporter
