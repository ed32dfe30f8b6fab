/*
 * Appends one entry to the caller's buffer as a single log line, in a coloured or a plain form
 * chosen by `terminal_`. Both forms pass field values through AppendValue, which quotes them when
 * needed; the message is quoted in the plain form alone and goes to a terminal raw.
 */
#include <cctype>

#include "lib/text/quote.h"
#include "lib/text/utf8.h"
#include "src/logger/formatter.h"

namespace logger {
namespace {

// A space, '=', a quote or any non-ASCII byte calls for quoting, so "disk full" is quoted and
// "/dev/sda1" is not. An empty value stays bare, as in "key=".
bool NeedsQuoting(std::string_view value) {
  for (const char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                       c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string_view ColorOf(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace:
      return "\x1b[37m";
    case Level::kWarning:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[36m";
    // Error, fatal and panic share this colour.
    default:
      return "\x1b[31m";
  }
}

constexpr std::size_t kMessageWidth = 44;

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    text::AppendQuoted(out, value);
  } else {
    out += value;
  }
}

}  // namespace

void TextFormatter::Format(const Entry& entry, std::string& out) const {
  if (terminal_) {
    std::string_view message = entry.message;
    // Drops one trailing newline, which would otherwise push the padding and fields onto a line of
    // their own.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    out += ColorOf(entry.level);
    // "warning" becomes WARN and "debug" becomes DEBU.
    for (const char c : LevelName(entry.level).substr(0, 4)) {
      out.push_back(
          static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    out += "\x1b[0m ";
    out += message;
    // The width is in characters, as a terminal shows them, not in bytes.
    std::size_t characters = 0;
    for (std::string_view rest = message; !rest.empty(); ++characters) {
      // The loop ends only if DecodeRune reports at least one byte for non-empty input.
      rest.remove_prefix(text::DecodeRune(rest).size);
    }
    // The test also guards the unsigned subtraction: 50 characters would wrap around instead of
    // giving a negative padding.
    if (characters < kMessageWidth) {
      out.append(kMessageWidth - characters, ' ');
    }
    out += ' ';
    for (const Field& f : entry.fields) {
      out += ' ';
      out += ColorOf(entry.level);
      out += f.key;
      out += "\x1b[0m=";
      AppendValue(out, f.value);
    }
    out += '\n';
    return;
  }
  out += "level=";
  out += LevelName(entry.level);
  if (!entry.message.empty()) {
    out += " msg=";
    AppendValue(out, entry.message);
  }
  for (const Field& f : entry.fields) {
    out += ' ';
    out += f.key;
    out += '=';
    AppendValue(out, f.value);
  }
  out.push_back('\n');
}

}  // namespace logger
