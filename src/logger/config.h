#pragma once

#include <chrono>
#include <string>

namespace logger {

// The log settings. MaxSize stays text until the log is set up.
struct Config {
  std::string Level;
  std::string LogPath;
  std::string MaxSize;
  std::chrono::nanoseconds MaxAge{0};
};

}  // namespace logger
