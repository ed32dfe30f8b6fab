#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>

// A configuration file that asks for a secure endpoint must never end up
// serving plain HTTP because the rest of the file is wrong. These find out
// whether a file names a web configuration file even where it cannot be
// decoded (a type error elsewhere, a YAML syntax error) or where the key is
// misspelt and would be ignored like any unknown key.
namespace exporter {

inline constexpr std::string_view kWebConfigKey = "web_config_file";

// Whether a top-level key is meant as kWebConfigKey: the key itself, or one
// that differs only in case or separators, or by at most two letters, or
// that begins with "webconfig" once separators are dropped ("web_config",
// "webConfigFile", "web_config_path", "web_confg_file").
bool LooksLikeWebConfigKey(std::string_view key);

// The first top-level key of a decoded document that looks like
// kWebConfigKey and holds a value (not null, not the empty text).
std::optional<std::string> WebConfigKeyIn(const YAML::Node& root);

// The same read from the file's text, line by line, for text that is not
// YAML: a line at column 0 of the form `key: value`, or `key:` followed by
// an indented line. Errs on the side of finding one.
std::optional<std::string> WebConfigKeyIn(std::string_view text);

// A top-level key of a decoded document that looks like kWebConfigKey, is
// not it, and holds a value: the decoder would ignore it.
std::optional<std::string> MisspeltWebConfigKey(const YAML::Node& root);

}  // namespace exporter
