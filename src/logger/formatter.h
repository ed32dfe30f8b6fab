#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "src/logger/level.h"

namespace logger {

// One log call, as handed to a line form.
struct Entry {
  Level level;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  // Null when caller recording is off.
  const std::source_location* caller;
};

// A line form: turns an entry into the bytes of one line. Formatters are
// immutable once built and called under the logger's lock.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void Format(const Entry& entry, std::string& out) const = 0;
};

// The start-up text form. Without a terminal: "level=<name> msg=<message>"
// with logfmt quoting; on a terminal: a coloured four-letter level and the
// message padded to 44 characters. No time stamp in either.
class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(bool terminal) : terminal_(terminal) {}
  void Format(const Entry& entry, std::string& out) const override;

 private:
  bool terminal_;
};

}  // namespace logger
