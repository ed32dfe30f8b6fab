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

// Texts of 4 bytes or more are read a word at a time, the last word
// overlapping the one before, so a label value of any length costs a few
// loads and no byte loop.
bool AllAscii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  if (n >= 8) {
    std::uint64_t seen = 0, word;
    for (; n > 8; p += 8, n -= 8) {
      std::memcpy(&word, p, 8);
      seen |= word;
    }
    std::memcpy(&word, p + n - 8, 8);
    return ((seen | word) & 0x8080808080808080ull) == 0;
  }
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return ((head | tail) & 0x80808080u) == 0;
  }
  unsigned seen = 0;
  for (std::size_t i = 0; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
  return seen < 0x80;
}

bool ValidUtf8(std::string_view s) {
  if (AllAscii(s)) return true;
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
