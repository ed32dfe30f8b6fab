/*
 * Looks for a top-level key meant as the web configuration file, even if misspelt, and returns it
 * as the file spells it. One path walks a parsed document, the other scans raw text line by line;
 * both judge a key with LooksLikeWebConfigKey, which drops case and separators, then tries a
 * prefix and an edit distance. A key without a value is passed over and the search goes on.
 */
#include "src/exporter/web_config_key.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace exporter {
namespace {

// Letters and digits only, in lower case: "Web-Config_File" and
// "web_config_file" read the same.
std::string Normalized(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

// Levenshtein distance, for keys short enough to be meant as a key.
std::size_t Distance(std::string_view a, std::string_view b) {
  // One row of the distance table, reused for each letter of a; it has room for a b of at most 64
  // characters. It starts as the cost of building each prefix of b from nothing: 0, 1, 2 and so
  // on.
  std::array<std::size_t, 65> row{};
  std::iota(row.begin(), row.begin() + static_cast<long>(b.size()) + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which row[j - 1] no longer holds once it has been
    // overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A map or list counts as a value even when empty; what does not count is a missing node, null or
// an empty scalar.
bool HoldsValue(const YAML::Node& value) {
  if (!value || value.IsNull()) return false;
  return !value.IsScalar() || !value.Scalar().empty();
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The text of a value after `key:` on its line, without a comment.
std::string_view ValueText(std::string_view rest) {
  rest = Trimmed(rest);
  // Trimming has removed the blank that the search for " #" relies on, so a value that is just a
  // comment is caught here.
  if (rest.starts_with('#')) return {};
  // YAML starts a comment only after a blank: "a.yml # tls" becomes "a.yml", while "a#b.yml" stays
  // whole.
  if (const auto comment = rest.find(" #"); comment != std::string_view::npos) {
    rest = Trimmed(rest.substr(0, comment));
  }
  return rest;
}

// Compares raw text with its quotes still on, hence the two quoted forms beside the spellings of
// null.
bool EmptyValue(std::string_view value) {
  return value == "\"\"" || value == "''" || value == "~" || value == "null" ||
         value == "Null" || value == "NULL";
}

// The first top-level key of `root` that looks like kWebConfigKey, passes
// `also` and holds a value.
template <class Also>
std::optional<std::string> KeyWithValue(const YAML::Node& root, Also also) {
  if (!root.IsMap()) return std::nullopt;
  for (const auto& pair : root) {
    if (!pair.first.IsScalar()) continue;
    const std::string& key = pair.first.Scalar();
    if (LooksLikeWebConfigKey(key) && also(key) && HoldsValue(pair.second)) {
      return key;
    }
  }
  return std::nullopt;
}

}  // namespace

bool LooksLikeWebConfigKey(std::string_view key) {
  const std::string n = Normalized(key);
  constexpr std::string_view kFull = "webconfigfile";
  // Catches endings too far off for the distance: "webconfigpath" is 4 edits from "webconfigfile".
  if (n.starts_with("webconfig")) return true;
  // "webconfgfile" is 1 edit away and passes. The size limit changes no answer, since a key of
  // more than 15 letters is over 2 edits away anyway; it just spares the work on long keys.
  return n.size() <= 64 && Distance(n, kFull) <= 2;
}

std::optional<std::string> WebConfigKeyIn(const YAML::Node& root) {
  return KeyWithValue(root, [](const std::string&) { return true; });
}

std::optional<std::string> WebConfigKeyIn(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Moves on before any of the checks below, so each continue goes to the next line.
    start = end + 1;
    // Indented lines belong to a nested value, so a like-named key inside another section does not
    // count.
    if (line.empty() || line.front() == ' ' || line.front() == '\t' ||
        line.front() == '#') {
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = Trimmed(line.substr(0, colon));
    // Removes one matching pair of quotes, since a YAML key may be quoted.
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') &&
        key.back() == key.front()) {
      key = key.substr(1, key.size() - 2);
    }
    if (!LooksLikeWebConfigKey(key)) continue;
    const std::string_view value = ValueText(line.substr(colon + 1));
    if (!value.empty()) {
      if (!EmptyValue(value)) return std::string(key);
      continue;
    }
    // Nothing after the colon: the value, if any, is on the lines below,
    // indented.
    for (std::size_t next = start; next < text.size();) {
      std::size_t next_end = text.find('\n', next);
      if (next_end == std::string_view::npos) next_end = text.size();
      const std::string_view below = text.substr(next, next_end - next);
      next = next_end + 1;
      const std::string_view content = Trimmed(below);
      if (content.empty() || content.front() == '#') continue;
      if (below.front() == ' ' || below.front() == '\t') {
        return std::string(key);
      }
      break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> MisspeltWebConfigKey(const YAML::Node& root) {
  // The comparison is exact, so "Web_Config_File" is reported although it normalizes to the same
  // letters.
  return KeyWithValue(
      root, [](const std::string& key) { return key != kWebConfigKey; });
}

}  // namespace exporter
