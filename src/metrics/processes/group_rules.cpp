/*
 * Decides which configured group a process belongs to and builds that group's name. Rules are
 * tried in order: a rule's user list must admit the process, and then its command line, its comm
 * or its executable must match. The first rule to pass renders the name from its template, with
 * the captures of the command-line pattern that matched, and later rules are not looked at.
 */
#include "src/metrics/processes/group_rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "src/metrics/re2_text.h"

namespace metrics {
namespace {

bool UserAllowed(const exporter::ProcessGroupRule& rule,
                 const ProcessIdentity& p) {
  // An empty list admits every user. Otherwise an entry may be a user name or a decimal uid, so
  // "1000" admits uid 1000.
  if (rule.users.empty()) return true;
  char uid[16];
  const auto end = std::to_chars(uid, uid + sizeof uid, p.uid).ptr;
  const std::string_view id(uid, static_cast<std::size_t>(end - uid));
  return std::ranges::any_of(rule.users, [&](const std::string& u) {
    return u == p.username || u == id;
  });
}

bool ExeMatches(const exporter::ProcessGroupRule& rule,
                const ProcessIdentity& p) {
  // An empty path matches no entry, not even an empty one.
  if (p.exe.empty()) return false;
  return std::ranges::any_of(rule.exe, [&](const std::string& e) {
    // An entry with a slash must equal the whole path; one without, such as "nginx", matches that
    // file name in any directory.
    return e.find('/') != std::string::npos ? e == p.exe : e == BaseName(p.exe);
  });
}

// The first cmdline pattern that matches, with its submatches.
const re2::RE2* CmdlineMatch(const exporter::ProcessGroupRule& rule,
                             const ProcessIdentity& p,
                             std::vector<re2::StringPiece>& groups) {
  for (const auto& re : rule.cmdline) {
    // One slot more than the captures, as slot 0 takes the whole match. The pieces point into
    // p.cmdline, so they are good only while `p` lives.
    groups.assign(static_cast<std::size_t>(re->NumberOfCapturingGroups()) + 1,
                  {});
    if (re->Match(re2Text(p.cmdline), 0, p.cmdline.size(), re2::RE2::UNANCHORED,
                  groups.data(), static_cast<int>(groups.size()))) {
      return re.get();
    }
  }
  return nullptr;
}

std::string Render(const exporter::ProcessGroupRule& rule,
                   const ProcessIdentity& p, const re2::RE2* matched,
                   const std::vector<re2::StringPiece>& groups) {
  std::string name;
  for (const auto& part : rule.nameParts) {
    switch (part.kind) {
      case exporter::NamePart::Kind::kText:
        name += part.text;
        break;
      case exporter::NamePart::Kind::kComm:
        name += p.comm;
        break;
      case exporter::NamePart::Kind::kExeBase:
        name += BaseName(p.exe);
        break;
      case exporter::NamePart::Kind::kUsername:
        name += p.username;
        break;
      case exporter::NamePart::Kind::kMatch:
        // Empty when the rule matched otherwise than by this capture.
        if (matched != nullptr) {
          const auto& names = matched->NamedCapturingGroups();
          // A capture name that the matched pattern does not define adds nothing to the name.
          if (const auto it = names.find(part.text); it != names.end()) {
            const auto& g = groups[static_cast<std::size_t>(it->second)];
            name.append(g.data(), g.size());
          }
        }
        break;
    }
  }
  return name;
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> MatchProcessGroup(
    const std::vector<exporter::ProcessGroupRule>& rules,
    const ProcessIdentity& p) {
  std::vector<re2::StringPiece> groups;
  for (const auto& rule : rules) {
    if (!UserAllowed(rule, p)) continue;
    // Tried before comm and exe, so that the template gets its captures even when those would
    // match too.
    const re2::RE2* matched = CmdlineMatch(rule, p, groups);
    if (matched == nullptr &&
        std::ranges::find(rule.comm, p.comm) == rule.comm.end() &&
        !ExeMatches(rule, p)) {
      continue;
    }
    return Render(rule, p, matched, groups);
  }
  return std::nullopt;
}

}  // namespace metrics
