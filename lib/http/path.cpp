/*
 * Works on URL paths as text: CleanPath normalizes segments, while UnescapePath and EscapePath
 * convert %XX escapes. None of them calls another, and CleanPath does not decode, so it treats
 * "%2e%2e" as an ordinary segment.
 */
#include "lib/http/path.h"

#include <vector>

namespace http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '/' passes, so separators survive escaping; '%' does not, so text already escaped is escaped
// again: "%41" becomes "%2541".
bool PathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '/':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Read before the loop eats p. Only a literal final slash counts: "/a/b/" stays "/a/b/", but
  // "/a/b/.." gives "/a".
  const bool trailing = p.back() == '/';
  std::vector<std::string_view> segments;
  while (!p.empty()) {
    const auto slash = p.find('/');
    const std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{}
                                        : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (const auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

std::optional<std::string> UnescapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out.push_back(p[i]);
      continue;
    }
    // Both digits must lie inside p: for "%4", i + 2 is 2, which is the size, and the escape is
    // refused.
    if (i + 2 >= p.size()) return std::nullopt;
    const int hi = HexValue(p[i + 1]);
    const int lo = HexValue(p[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (const char ch : p) {
    // A plain char may be negative, which would index before kHex; the byte 0xC3 gives 12 and 3,
    // so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (PathSafe(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace http
