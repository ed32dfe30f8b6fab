/*
 * Turns a size written for people into a count of bytes, using integers throughout so that no
 * rounding creeps in. The text is split into a leading number and a unit, the unit is looked up in
 * lower case, and the whole and fractional parts are scaled separately and added. A malformed
 * number is reported before an unknown unit, and a result beyond 64 bits is refused rather than
 * wrapped.
 */
#include "src/logger/bytes.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/text/quote.h"

namespace logger {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t bytes;
};

constexpr std::uint64_t kK = 1000, kKi = 1024;

// Names must be in lower case, as the lookup lowers the input first. The empty name makes a bare
// number mean bytes.
constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kK},
    {"kb", kK},
    {"ki", kKi},
    {"kib", kKi},
    {"m", kK* kK},
    {"mb", kK* kK},
    {"mi", kKi* kKi},
    {"mib", kKi* kKi},
    {"g", kK* kK* kK},
    {"gb", kK* kK* kK},
    {"gi", kKi* kKi* kKi},
    {"gib", kKi* kKi* kKi},
    {"t", kK* kK* kK* kK},
    {"tb", kK* kK* kK* kK},
    {"ti", kKi* kKi* kKi* kKi},
    {"tib", kKi* kKi* kKi* kKi},
    {"p", kK* kK* kK* kK* kK},
    {"pb", kK* kK* kK* kK* kK},
    {"pi", kKi* kKi* kKi* kKi* kKi},
    {"pib", kKi* kKi* kKi* kKi* kKi},
    {"e", kK* kK* kK* kK* kK* kK},
    {"eb", kK* kK* kK* kK* kK* kK},
    {"ei", kKi* kKi* kKi* kKi* kKi* kKi},
    {"eib", kKi* kKi* kKi* kKi* kKi* kKi},
};

// Wide enough for every product below: both factors taken from the text stay under 2^64 and the
// largest unit is 2^60, so a product stays under 2^124.
__extension__ using Wide = unsigned __int128;

// Fraction digits beyond these cannot change a whole number of bytes.
constexpr int kMaxFractionDigits = 19;

}  // namespace

errors::Result<std::uint64_t> ParseBytes(std::string_view text) {
  std::size_t end = 0;
  // A sign is not taken, so "-5" leaves the number empty and is an error.
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) ||
          text[end] == '.' || text[end] == ',')) {
    ++end;
  }
  std::string number;
  for (const char c : text.substr(0, end)) {
    if (c != ',') number.push_back(c);
  }
  const auto point = number.find('.');
  const std::string whole = number.substr(0, point);
  std::string fraction =
      point == std::string::npos ? "" : number.substr(point + 1);
  // One side of the point may be empty: ".5" and "5." are accepted, but "." and "1.2.3" are not.
  if (number.empty() || number == "." ||
      fraction.find('.') != std::string::npos) {
    return std::unexpected(errors::Errorf(
        "strconv.ParseFloat: parsing {}: invalid syntax", text::Quote(number)));
  }

  std::string unit(text.substr(end));
  unit.erase(0, unit.find_first_not_of(" \t\n\r\v\f"));
  unit.erase(unit.find_last_not_of(" \t\n\r\v\f") + 1);
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  const auto found =
      std::find_if(std::begin(kUnits), std::end(kUnits),
                   [&unit](const Unit& u) { return u.name == unit; });
  if (found == std::end(kUnits)) {
    return std::unexpected(errors::Errorf("unhandled size name: {}", unit));
  }

  // Exact arithmetic: whole * unit + fraction * unit / 10^digits.
  const auto too_large = [&text] {
    return std::unexpected(errors::Errorf("too large: {}", text));
  };
  Wide total = 0;
  for (const char c : whole) {
    total = total * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a very long number is stopped before it could overflow even 128
    // bits.
    if (total > ~std::uint64_t{0}) return too_large();
  }
  total *= found->bytes;
  // Extra digits are cut, not rounded, which keeps frac below 10^19.
  if (fraction.size() > kMaxFractionDigits) fraction.resize(kMaxFractionDigits);
  Wide frac = 0, scale = 1;
  for (const char c : fraction) {
    frac = frac * 10 + static_cast<unsigned>(c - '0');
    scale *= 10;
  }
  // Multiplies before dividing, so only the final result is truncated: "1.5KiB" adds 5 * 1024 / 10
  // = 512 to 1024, and "0.5" gives 0.
  total += frac * found->bytes / scale;
  if (total > ~std::uint64_t{0}) return too_large();
  return static_cast<std::uint64_t>(total);
}

}  // namespace logger
