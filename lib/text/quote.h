#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends `s` to `out` as a double-quoted literal with backslash escapes:
// \a \b \f \n \r \t \v \\ \" for those characters, \xNN for other control
// bytes and for bytes that are not valid UTF-8, \uNNNN for non-printing
// characters; printable characters, including non-ASCII ones, stay as they are.
void AppendQuoted(std::string& out, std::string_view s);

std::string Quote(std::string_view s);

// The two-character backslash escape of \a \b \f \n \r \t \v, backslash and
// double quote; empty for every other character.
std::string_view ShortEscape(char c);

}  // namespace text
