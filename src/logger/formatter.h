#pragma once

#include <chrono>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "src/logger/level.h"

namespace logger {

// An extra key=value item of a log line.
struct Field {
  std::string_view key;
  std::string value;
};

// One log call, as handed to a line form.
struct Entry {
  Level level;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  // Null when caller recording is off.
  const std::source_location* caller;
  // Sorted by key.
  std::span<const Field> fields = {};
};

// A line form: turns an entry into the bytes of one line. Formatters are
// immutable once built and called under the logger's lock.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void Format(const Entry& entry, std::string& out) const = 0;
};

// The start-up text form. Without a terminal: "level=<name> msg=<message>"
// and the fields as key=value, with logfmt quoting; on a terminal: a coloured
// four-letter level, the message padded to 44 characters and the fields with
// coloured keys. No time stamp in either.
class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(bool terminal) : terminal_(terminal) {}
  void Format(const Entry& entry, std::string& out) const override;

 private:
  bool terminal_;
};

// The log file's form: "[LEVEL] <RFC 3339 local time>  [<file>:<line>]:
// <message>" with the upper-case level name (WARNING, not WARN), fractional
// seconds without trailing zeros, and the message exactly as given.
class FileFormatter : public Formatter {
 public:
  void Format(const Entry& entry, std::string& out) const override;
};

// The RFC 3339 text of `t` in the process's local zone, with up to nine
// fraction digits (trailing zeros and a zero fraction left out) and Z for UTC.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace logger
