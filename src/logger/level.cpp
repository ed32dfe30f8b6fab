/*
 * Maps each level to a lower-case name, and a value outside the enum to "unknown"; the views point
 * at string literals, so they never dangle.
 */
#include "src/logger/level.h"

namespace logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

}  // namespace logger
