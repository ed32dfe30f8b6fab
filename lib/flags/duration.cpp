#include "lib/flags/duration.h"

#include <cstdint>
#include <optional>

namespace flags {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// The time package's own quoting, which is not strconv's: every byte outside
// printable ASCII becomes \xNN, so error texts stay plain ASCII.
std::string quoteDuration(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

errors::Error invalidDuration(std::string_view orig) {
  return errors::Error("time: invalid duration " + quoteDuration(orig));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60ULL * 1000000000;
  if (unit == "h") return 3600ULL * 1000000000;
  return std::nullopt;
}

// Consumes leading digits; nullopt when the number exceeds 2^63.
std::optional<std::uint64_t> leadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes the digits of a fraction. Digits past what 63 bits can hold only
// lose precision; they never make the value invalid.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of `w`; returns v / 10^prec.
std::uint64_t fmtFrac(std::string& w, std::uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) w.insert(0, "." + digits);
  return v;
}

void fmtInt(std::string& w, std::uint64_t v) { w.insert(0, std::to_string(v)); }

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(invalidDuration(orig));

  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) {
      return std::unexpected(invalidDuration(orig));
    }
    const std::size_t before = s.size();
    const std::optional<std::uint64_t> whole = leadingInt(s);
    if (!whole) return std::unexpected(invalidDuration(orig));
    std::uint64_t v = *whole;
    const bool pre = before != s.size();

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return std::unexpected(invalidDuration(orig));

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) {
      return std::unexpected(errors::Error("time: missing unit in duration " +
                                           quoteDuration(orig)));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const std::optional<std::uint64_t> unit = unitNanos(unit_text);
    if (!unit) {
      return std::unexpected(
          errors::Error("time: unknown unit " + quoteDuration(unit_text) +
                        " in duration " + quoteDuration(orig)));
    }
    if (v > kMaxMagnitude / *unit)
      return std::unexpected(invalidDuration(orig));
    v *= *unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kMaxMagnitude) return std::unexpected(invalidDuration(orig));
    }
    d += v;
    if (d > kMaxMagnitude) return std::unexpected(invalidDuration(orig));
  }
  if (neg) {
    // -2^63 is representable, so the magnitude 2^63 is allowed here.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  }
  if (d > kMaxMagnitude - 1) return std::unexpected(invalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  // Unsigned negation also covers the most negative value.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (neg) u = 0 - u;

  std::string w;
  if (u < 1000000000) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      w = "ns";
    } else if (u < 1000000) {
      prec = 3;
      w = "\xC2\xB5s";
    } else {
      prec = 6;
      w = "ms";
    }
    u = fmtFrac(w, u, prec);
    fmtInt(w, u);
  } else {
    w = "s";
    u = fmtFrac(w, u, 9);
    fmtInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      w.insert(w.begin(), 'm');
      fmtInt(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        w.insert(w.begin(), 'h');
        fmtInt(w, u);
      }
    }
  }
  if (neg) w.insert(w.begin(), '-');
  return w;
}

}  // namespace flags
