#pragma once

#include <string_view>

#include "lib/errors/error.h"
#include "src/logger/level.h"

namespace logger {

// Where the service log's lines go. The logger calls Write under its own lock,
// one whole line per call with the line's level, so implementations need no
// lock of their own.
class Output {
 public:
  virtual ~Output() = default;
  virtual errors::Status Write(std::string_view line, Level level) = 0;
};

// Writes every line straight to a file descriptor (standard error by default),
// unbuffered, so nothing is lost when the process ends. On standard error
// connected to the journal, each line carries its level as its priority.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd = 2) : fd_(fd) {}
  errors::Status Write(std::string_view line, Level level) override;

 private:
  int fd_;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR.
errors::Status WriteAll(int fd, std::string_view data);

}  // namespace logger
