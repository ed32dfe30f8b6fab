#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace yaml_fields {

// Configuration files larger than this are refused unread: a settings file
// is a few hundred bytes, and a huge one must not cost the service memory.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;

// The whole file, or the error that stopped reading it: "open …" when it
// could not be opened, "read …" when it opened but could not be read whole
// (a directory, a file over the size limit). `opened`, when given, is set
// once the file is open, so a caller can tell the two apart.
errors::Result<std::string> ReadFile(const std::string& path,
                                     bool* opened = nullptr);

// The first `limit` bytes of the file, or all of it when it is shorter: the
// beginning of a file too large to be used whole.
errors::Result<std::string> ReadHead(const std::string& path,
                                     std::size_t limit);

// The first YAML document of `text`; a null node when there is none (empty
// text, comments only). Syntax errors and too deep nesting are errors whose
// text names the line. Never throws.
errors::Result<YAML::Node> LoadFirstDocument(const std::string& text);

// Whether `text` holds a YAML document at all. A null document ("---"
// alone, "~", "null") is one; empty text or comments only are none, which a
// streaming reader reports as the end of input.
bool HoldsDocument(const std::string& text);

// Field decoders. A null value (empty, ~, null) sets the zero value; a value
// of another shape or type is an error "line N: cannot unmarshal ...".
//
// Text: the scalar's literal text, whatever it looks like.
errors::Status DecodeText(const YAML::Node& value, std::string& out);
// A YAML integer (decimal; 0x, 0o, 0b or leading-0 octal; a sign), or a
// floating-point value truncated toward zero. Quoted text is an error.
errors::Status DecodeInt64(const YAML::Node& value, std::int64_t& out);
// An integer count of nanoseconds, or text in duration notation ("1h30m").
errors::Status DecodeDuration(const YAML::Node& value,
                              std::chrono::nanoseconds& out);
// A YAML boolean: true/false (also yes/no, on/off), unquoted.
errors::Status DecodeBool(const YAML::Node& value, bool& out);

}  // namespace yaml_fields
