#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// One decoded character of UTF-8 text.
struct Rune {
  char32_t value;    // kInvalidRune when the bytes are not valid UTF-8
  std::size_t size;  // bytes consumed; 1 for an invalid byte
};

inline constexpr char32_t kInvalidRune = 0xFFFD;

// Decodes the first character of `s` (which must not be empty). Overlong
// forms, surrogates and values above U+10FFFF are invalid.
Rune DecodeRune(std::string_view s);

bool ValidUtf8(std::string_view s);

// Whether no byte has its high bit set: ASCII text, valid UTF-8 however it
// is cut into pieces.
bool AllAscii(std::string_view s);

}  // namespace text
