/*
 * Turns text into a signed 64-bit integer in two stages. ParseInt64 takes off the sign,
 * parseMagnitude reads the rest as an unsigned number and reports a Fault, and ParseInt64 then
 * applies the signed limits. Errors quote the whole input with its sign, so the untouched view is
 * kept beside the one that shrinks.
 */
#include "lib/flags/integer.h"

#include <limits>

#include "lib/text/quote.h"

namespace flags {
namespace {

errors::Error numError(std::string_view num, std::string_view what) {
  return errors::Error("strconv.ParseInt: parsing " + text::Quote(num) + ": " +
                       std::string(what));
}

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

enum class Fault { kNone, kSyntax, kRange };

// The magnitude after the sign. Digits are checked one by one from the left,
// so a bad digit after an overflow still reports the overflow.
Fault parseMagnitude(std::string_view s, std::uint64_t& n) {
  n = 0;
  if (s.empty()) return Fault::kSyntax;
  unsigned base = 10;
  // A prefix counts only with something after it: "0x" falls to octal, where 'x' is no digit, and
  // "0" leaves nothing to read and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base overflows, 1844674407370955162 in base 10. One less
  // still multiplies to 18446744073709551610; a digit above 5 then wraps the sum, which n1 < n
  // catches.
  const std::uint64_t cutoff = kMax / base + 1;
  for (const char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return Fault::kSyntax;
    }
    if (d >= base) return Fault::kSyntax;
    if (n >= cutoff) return Fault::kRange;
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n) return Fault::kRange;
    n = n1;
  }
  return Fault::kNone;
}

}  // namespace

errors::Result<std::int64_t> ParseInt64(std::string_view s) {
  const std::string_view s0 = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  switch (parseMagnitude(s, n)) {
    case Fault::kSyntax:
      return std::unexpected(numError(s0, "invalid syntax"));
    case Fault::kRange:
      return std::unexpected(numError(s0, "value out of range"));
    case Fault::kNone:
      break;
  }
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!neg && n >= kCutoff) {
    return std::unexpected(numError(s0, "value out of range"));
  }
  if (neg && n > kCutoff) {
    return std::unexpected(numError(s0, "value out of range"));
  }
  // For -9223372036854775808, n is 2^63 and 0 - n is 2^63 again, which the cast turns into the
  // lowest value.
  return neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

}  // namespace flags
