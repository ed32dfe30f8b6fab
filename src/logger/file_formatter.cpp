/*
 * Renders a log entry as one line by filling the placeholders of a fixed template, and appends it
 * to the caller's buffer. Each placeholder is replaced at its first occurrence only, so the order
 * of the replacements decides whether inserted text can be mistaken for a placeholder. The time is
 * written in local time with its UTC offset.
 */
#include <time.h>

#include <cctype>
#include <cstdio>
#include <string_view>

#include "src/logger/formatter.h"

namespace logger {
namespace {

constexpr std::string_view kTemplate =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

void ReplaceFirst(std::string& s, std::string_view what,
                  std::string_view with) {
  const auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs)
          .count();
  // The cast to seconds truncates toward zero, so a time before 1970 leaves a negative rest: -0.25
  // s becomes second -1 plus 750000000 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= std::chrono::seconds(1);
  }
  const time_t whole = static_cast<time_t>(secs.count());
  tm local{};
  ::localtime_r(&whole, &local);
  char buf[64];
  out.append(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local));
  if (nanos != 0) {
    // Nine digits keep the leading zeros, then the trailing ones are dropped: 120000000 ns becomes
    // ".12". A nonzero fraction guarantees that the loop stops at a digit.
    int n = std::snprintf(buf, sizeof buf, ".%09lld",
                          static_cast<long long>(nanos));
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<std::size_t>(n));
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  // The sign is written separately, so hours and minutes come from the absolute value: -12600 s is
  // 210 minutes, or "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  out += buf;
}

void FileFormatter::Format(const Entry& entry, std::string& out) const {
  std::string line(kTemplate);
  std::string time;
  AppendRfc3339(time, entry.time);
  ReplaceFirst(line, "%time%", time);
  // Everything the template holds comes before the message, so text in the
  // message is never taken for a placeholder.
  ReplaceFirst(line, "%message%", entry.message);
  std::string level(LevelName(entry.level));
  for (char& c : level)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ReplaceFirst(line, "%levelname%", level);
  if (entry.caller != nullptr) {
    // The line number goes in first, because the file name stands ahead of it and might itself
    // contain "%lineno%".
    ReplaceFirst(line, "%lineno%", std::to_string(entry.caller->line()));
    ReplaceFirst(line, "%filename%", entry.caller->file_name());
  } else {
    // Drops the whole bracket, but the colon after it stays.
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  std::string extends;
  for (const Field& f : entry.fields) {
    if (!extends.empty()) extends += ' ';
    extends += f.key;
    extends += '=';
    extends += f.value;
  }
  // Goes in last, because the fields stand ahead of the message: filled earlier, a field value
  // containing "%message%" would receive the message in its place.
  ReplaceFirst(line, "%extends%", extends);
  out += line;
}

}  // namespace logger
