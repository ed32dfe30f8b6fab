/*
 * Turns a message and its key=value attributes into one line of text and writes it to a file
 * descriptor with a matching journal priority. Log drops levels under INFO first, stamps the local
 * time, lets FormatRecord append the level, message and attributes, and only then takes the lock
 * for the write. Keys and values are quoted where bare text would be ambiguous; the message goes
 * in as it is.
 */
#include "src/metrics/log.h"

#include <time.h>

#include "lib/text/quote.h"
#include "lib/text/utf8.h"
#include "src/logger/journal_stream.h"

namespace metrics {
namespace {

// Meant for runes past ASCII: r < 0xA0 also holds for plain letters, so NeedsQuoting has to settle
// bytes under 0x80 before it asks here.
bool SpaceOrNonPrinting(char32_t r) {
  return r < 0xA0 || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
         r == 0x3000 || r == 0xFEFF;
}

// Empty text, blanks, "=", double quotes, control and non-printing
// characters and invalid UTF-8 need quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    const text::Rune r = text::DecodeRune(s);
    // A size of 1 marks a byte that did not decode. The same rune value with a larger size was
    // really in the text and is judged by the ranges alone.
    if ((r.value == text::kInvalidRune && r.size == 1) ||
        SpaceOrNonPrinting(r.value)) {
      return true;
    }
    s.remove_prefix(r.size);
  }
  return false;
}

void AppendItem(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    text::AppendQuoted(out, s);
  } else {
    out += s;
  }
}

logger::Priority PriorityOf(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return logger::Priority::kDebug;
    case LogLevel::kInfo:
      return logger::Priority::kInfo;
    case LogLevel::kWarn:
      return logger::Priority::kWarning;
    case LogLevel::kError:
      return logger::Priority::kError;
  }
  return logger::Priority::kError;
}

std::string_view LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "ERROR";
}

}  // namespace

void FormatRecord(std::string& out, LogLevel level, std::string_view msg,
                  std::initializer_list<Attr> attrs) {
  out += LevelWord(level);
  out += ' ';
  out += msg;
  for (const Attr& a : attrs) {
    out += ' ';
    AppendItem(out, a.key);
    out += '=';
    AppendItem(out, a.value());
  }
  out += '\n';
}

void CollectorLog::Log(LogLevel level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  if (level < LogLevel::kInfo) return;
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n =
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  FormatRecord(line, level, msg, attrs);
  // The line is complete by now, so threads wait on each other only for the write.
  std::lock_guard lock(mu_);
  // Nowhere to report a failed write to: the line is lost.
  (void)logger::WriteFd(fd_, line, PriorityOf(level));
}

CollectorLog& DefaultLog() {
  // Kept on the heap so that code running during static destruction can still log.
  static CollectorLog* const log = new CollectorLog(2);
  return *log;
}

}  // namespace metrics
