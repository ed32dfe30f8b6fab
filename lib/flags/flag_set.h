#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lib/errors/error.h"

namespace flags {

// Where a flag's value goes; the alternative also says the flag's kind.
enum class Kind { kSwitch, kText, kDuration, kInt64 };
using Target =
    std::variant<bool*, std::string*, std::chrono::nanoseconds*, std::int64_t*>;

struct Flag {
  std::string name{};      // long name, written after "--"
  char short_name = '\0';  // '\0' when the flag has no short form
  std::string help{};
  // Converted like a given value when the flag is not given; empty means no
  // default (the zero value). Switches default to off and take no default.
  std::string default_text{};
  Target target{};

  Kind kind() const { return static_cast<Kind>(target.index()); }
};

enum class Parsed {
  kOk,    // every target holds its value
  kHelp,  // the help switch was met; targets are not all set
};

using ParseResult = errors::Result<Parsed>;

// A command line of flags only: no positional arguments, no sub-commands.
// `help` is always the first flag. The help layout and the error texts are
// the ones of Go's kingpin, which the users of the service's command line
// know.
//
// Not thread-safe: define, then parse once on the start-up thread; the
// targets are written by Parse and must outlive it.
class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // REQUIRES: a name and a short letter not used yet; `target` not null.
  void Add(Flag flag);

  // Scans `args` (the arguments after the program path) into the targets.
  // Stops at the first error, or at the help switch, whichever comes first.
  ParseResult Parse(const std::vector<std::string>& args) const;

  // The help text with help texts wrapped for `width` columns.
  std::string Help(int width) const;

  // Parse, and end the process on an error (status 1, one line on standard
  // error) or on help (status 0, the help text on standard error).
  void ParseOrExit(const std::vector<std::string>& args) const;

  const std::string& program() const { return program_; }

 private:
  const Flag* findLong(std::string_view name) const;
  const Flag* findShort(std::string_view letter) const;

  std::string program_;
  std::vector<Flag> flags_;
};

// The width help is laid out for: COLUMNS when it holds an integer, else the
// column count of the terminal on standard error, else 80.
int OutputWidth();

}  // namespace flags
