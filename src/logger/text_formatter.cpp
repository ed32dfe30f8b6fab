#include <cctype>

#include "lib/text/quote.h"
#include "src/logger/formatter.h"

namespace logger {
namespace {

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
    default:
      return "\x1b[31m";
  }
}

constexpr std::size_t kMessageWidth = 44;

}  // namespace

void TextFormatter::Format(const Entry& entry, std::string& out) const {
  if (terminal_) {
    std::string_view message = entry.message;
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    out += ColorOf(entry.level);
    for (const char c : LevelName(entry.level).substr(0, 4)) {
      out.push_back(
          static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    out += "\x1b[0m ";
    out += message;
    if (message.size() < kMessageWidth)
      out.append(kMessageWidth - message.size(), ' ');
    out += " \n";
    return;
  }
  out += "level=";
  out += LevelName(entry.level);
  if (!entry.message.empty()) {
    out += " msg=";
    if (NeedsQuoting(entry.message)) {
      text::AppendQuoted(out, entry.message);
    } else {
      out += entry.message;
    }
  }
  out.push_back('\n');
}

}  // namespace logger
