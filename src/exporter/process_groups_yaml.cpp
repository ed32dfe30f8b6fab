/*
 * Decodes the process_groups section into rules ready for matching, with patterns compiled and
 * name templates split into parts. DecodeProcessGroups resets its output, then hands each list
 * item to DecodeRule, which collects the keys first and only then checks them against each other
 * and parses the name. The first error is passed straight up with its line, and the output then
 * holds just what was decoded before it.
 */
#include "src/exporter/process_groups_yaml.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

#include "lib/text/quote.h"
#include "lib/yaml_fields/yaml_fields.h"

namespace exporter {
namespace {

using yaml_fields::DecodeInt64;
using yaml_fields::DecodeText;

// The node passed in decides the line reported, so callers give the closest one: the item for an
// empty entry, the key for an unknown key.
errors::Error At(const YAML::Node& v, std::string_view what) {
  return errors::Errorf("line {}: process_groups: {}", v.Mark().line + 1, what);
}

// A sequence of text; a null value is an empty list.
errors::Status DecodeTextList(const YAML::Node& v, std::string_view key,
                              std::vector<std::string>& out) {
  out.clear();
  if (v.IsNull()) return errors::Ok();
  if (!v.IsSequence()) {
    return std::unexpected(
        At(v, fmt::format("{} must be a list of text", key)));
  }
  for (const auto& item : v) {
    std::string s;
    QM_RETURN_IF_ERROR(DecodeText(item, s));
    // An empty cmdline pattern would match every command line, so empty entries are refused for
    // all the lists.
    if (s.empty()) {
      return std::unexpected(At(item, fmt::format("an empty {} entry", key)));
    }
    out.push_back(std::move(s));
  }
  return errors::Ok();
}

// "{{.Comm}}-{{ .Matches.app }}" into its parts; the capture names used go
// into `captures`.
errors::Result<std::vector<NamePart>> ParseTemplate(
    const YAML::Node& v, const std::string& name,
    std::set<std::string>& captures) {
  // For "{{.Comm}}-{{ .Matches.app }}" the first round finds "}}" at 7, takes the 5 characters of
  // ".Comm" and drops 9; the next adds the text "-" and then, blanks trimmed, a match part holding
  // "app".
  std::vector<NamePart> parts;
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto open = rest.find("{{");
    // Without a further "{{" open is npos, so substr takes the whole rest as text and the loop
    // ends. A "}}" with no opening before it is kept as plain text.
    if (open != 0) {
      parts.push_back(
          {NamePart::Kind::kText, std::string(rest.substr(0, open))});
      if (open == std::string_view::npos) break;
      rest.remove_prefix(open);
    }
    const auto close = rest.find("}}");
    if (close == std::string_view::npos) {
      // fmt prints a doubled brace as one, so four in the format string show as two.
      return std::unexpected(
          At(v, fmt::format("name {}: \"{{{{\" without \"}}}}\"",
                            text::Quote(name))));
    }
    std::string_view field = rest.substr(2, close - 2);
    rest.remove_prefix(close + 2);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    if (field == ".Comm") {
      parts.push_back({NamePart::Kind::kComm, {}});
    } else if (field == ".ExeBase") {
      parts.push_back({NamePart::Kind::kExeBase, {}});
    } else if (field == ".Username") {
      parts.push_back({NamePart::Kind::kUsername, {}});
    } else if (field.starts_with(".Matches.") && field.size() > 9) {
      // ".Matches." is 9 characters long; the size test above makes "{{.Matches.}}" an unknown
      // field instead of a capture with an empty name.
      parts.push_back({NamePart::Kind::kMatch, std::string(field.substr(9))});
      captures.insert(parts.back().text);
    } else {
      return std::unexpected(
          At(v, fmt::format("name {}: unknown field {} (the fields are .Comm, "
                            ".ExeBase, .Username and .Matches.NAME)",
                            text::Quote(name), text::Quote(field))));
    }
  }
  return parts;
}

errors::Status DecodeRule(const YAML::Node& v, std::size_t index,
                          ProcessGroupRule& rule) {
  const std::string which = fmt::format("rule {}", index + 1);
  if (!v.IsMap()) {
    return std::unexpected(At(v, which + " must be a mapping"));
  }
  std::vector<std::string> patterns;
  for (const auto& pair : v) {
    const std::string key = pair.first.Scalar();
    const YAML::Node& value = pair.second;
    if (key == "name") {
      QM_RETURN_IF_ERROR(DecodeText(value, rule.name));
    } else if (key == "comm") {
      QM_RETURN_IF_ERROR(DecodeTextList(value, key, rule.comm));
    } else if (key == "exe") {
      QM_RETURN_IF_ERROR(DecodeTextList(value, key, rule.exe));
    } else if (key == "cmdline") {
      QM_RETURN_IF_ERROR(DecodeTextList(value, key, patterns));
      rule.cmdline.clear();
      for (const auto& p : patterns) {
        // Quiet stops RE2 from logging a bad pattern itself, as the error is returned with its
        // line. RE2 objects cannot be copied; the shared pointer lets rules be copied without
        // compiling again.
        auto re = std::make_shared<const re2::RE2>(p, re2::RE2::Quiet);
        if (!re->ok()) {
          return std::unexpected(
              At(value, fmt::format("{}: cmdline {}: {}", which, text::Quote(p),
                                    re->error())));
        }
        rule.cmdline.push_back(std::move(re));
      }
    } else if (key == "user") {
      QM_RETURN_IF_ERROR(DecodeTextList(value, key, rule.users));
    } else {
      return std::unexpected(
          At(pair.first,
             fmt::format("{}: unknown key {} (the keys are name, comm, exe, "
                         "cmdline and user)",
                         which, text::Quote(key))));
    }
  }
  // These checks wait until the loop is done because the keys may come in any order, such as name
  // before cmdline.
  if (rule.name.empty()) {
    return std::unexpected(At(v, which + " has no name"));
  }
  // `user` does not count here: it only narrows what the other three match.
  if (rule.comm.empty() && rule.exe.empty() && rule.cmdline.empty()) {
    return std::unexpected(
        At(v, fmt::format("{} ({}) can never match: it needs comm, exe or "
                          "cmdline",
                          which, text::Quote(rule.name))));
  }
  // A set, so a capture used twice in the name is looked up once.
  std::set<std::string> captures;
  QM_ASSIGN_OR_RETURN(rule.nameParts, ParseTemplate(v, rule.name, captures));
  for (const auto& capture : captures) {
    bool found = false;
    for (const auto& re : rule.cmdline) {
      // One pattern with the capture is enough; the rule's other patterns may lack it.
      found = found || re->NamedCapturingGroups().contains(capture);
    }
    if (!found) {
      return std::unexpected(At(
          v, fmt::format("{} ({}): no cmdline pattern has a capture named {}",
                         which, text::Quote(rule.name), text::Quote(capture))));
    }
  }
  return errors::Ok();
}

}  // namespace

errors::Status DecodeProcessGroups(const YAML::Node& value,
                                   ProcessGroupSettings& out) {
  // Starting afresh means a null section gives no rules and the default limit of 64, whatever
  // `out` held before.
  out = ProcessGroupSettings{};
  if (value.IsNull()) return errors::Ok();
  if (!value.IsMap()) {
    return std::unexpected(At(value, "must be a mapping (max_groups, rules)"));
  }
  for (const auto& pair : value) {
    const std::string key = pair.first.Scalar();
    const YAML::Node& v = pair.second;
    if (key == "max_groups") {
      QM_RETURN_IF_ERROR(DecodeInt64(v, out.maxGroups));
      if (out.maxGroups < 1) {
        return std::unexpected(At(v, "max_groups must be 1 or more"));
      }
    } else if (key == "rules") {
      // A bare `rules:` is treated like an absent key.
      if (v.IsNull()) continue;
      if (!v.IsSequence()) {
        return std::unexpected(At(v, "rules must be a list"));
      }
      std::size_t index = 0;
      for (const auto& item : v) {
        ProcessGroupRule rule;
        // The index counts from 0 and messages from 1: the third item is passed 2 and reported as
        // "rule 3".
        QM_RETURN_IF_ERROR(DecodeRule(item, index++, rule));
        // Reached only once the rule has passed every check, so a rejected rule is never in the
        // list.
        out.rules.push_back(std::move(rule));
      }
    } else {
      return std::unexpected(
          At(pair.first, fmt::format("unknown key {} (the keys are max_groups "
                                     "and rules)",
                                     text::Quote(key))));
    }
  }
  return errors::Ok();
}

}  // namespace exporter
