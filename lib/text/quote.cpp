/*
 * Escapes text for double-quoted output in one pass: bytes below 0x80 are settled by ShortEscape
 * or the control test, and the rest go through DecodeRune. Each turn of the loop drops the bytes
 * it handled, so it ends on broken UTF-8 too.
 */
#include "lib/text/quote.h"

#include "lib/text/utf8.h"

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits of `v`, highest first and padded with zeros: 0xAD with 4
// digits shifts by 12, 8, 4 and 0 and gives 00ad.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

// Non-ASCII characters that are not printable: the C1 controls, the soft
// hyphen, format and separator characters that render as nothing.
bool NonPrintingNonAscii(char32_t r) {
  return (r >= 0x80 && r < 0xA0) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         (r >= 0xE000 && r <= 0xF8FF);
}

}  // namespace

std::string_view ShortEscape(char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    default:
      return {};
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (const std::string_view e = ShortEscape(s[0]); !e.empty()) {
        out += e;
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        AppendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      s.remove_prefix(1);
      continue;
    }
    const Rune r = DecodeRune(s);
    // A U+FFFD that stands in the text decodes to the same value but with size 3, so the size
    // tells it from a bad byte. Only that one byte is escaped, and decoding starts again at the
    // next.
    if (r.value == kInvalidRune && r.size == 1) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (NonPrintingNonAscii(r.value)) {
      if (r.value < 0x10000) {
        out += "\\u";
        AppendHex(out, r.value, 4);
      } else {
        out += "\\U";
        AppendHex(out, r.value, 8);
      }
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace text
