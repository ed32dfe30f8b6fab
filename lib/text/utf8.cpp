#include "lib/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace text {

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  if (s.size() < n) return {kInvalidRune, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalidRune, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {kInvalidRune, 1};
  }
  return {r, n};
}

bool ValidUtf8(std::string_view s) {
  // ASCII runs, the common case, eight bytes at a time.
  while (s.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data(), 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    s.remove_prefix(8);
  }
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const Rune r = DecodeRune(s);
    if (r.value == kInvalidRune && r.size == 1) {
      // U+FFFD itself is three bytes long, so size 1 means an invalid byte.
      return false;
    }
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace text
