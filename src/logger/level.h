#pragma once

#include <string_view>

namespace logger {

// Service-log levels, most severe first: a line is written when its level is
// at most the logger's minimum in this order.
enum class Level : int {
  kPanic = 0,
  kFatal,
  kError,
  kWarning,
  kInfo,
  kDebug,
  kTrace,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

}  // namespace logger
