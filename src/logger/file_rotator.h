#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "src/logger/output.h"

namespace logger {

// Appends the service log's lines to one file and, before a write, rotates
// the file once it has grown past maxSize bytes or has been in use longer
// than maxAge. Keeps the current file P and four rotated ones, P.1 (newest)
// to P.4 (oldest).
//
// A stream is never rotated: "/dev/stdout" and "/dev/stderr" write to the
// process's own descriptors 1 and 2 (whatever they are: a pipe to a
// container runtime, a socket to the journal), and a path that exists as
// anything but a regular file (a FIFO, a character device) is written as it
// is, without being created, truncated or renamed.
//
// Not thread-safe: only the service log uses it, under the log's lock.
class FileRotator : public Output {
 public:
  FileRotator(std::string path, std::int64_t max_size,
              std::chrono::nanoseconds max_age);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Writes one line; on an error nothing (or only part) was written.
  errors::Result<std::size_t> WriteBytes(std::string_view data);
  // The level is in the line's text already; the file keeps nothing else.
  errors::Status Write(std::string_view line,
                       Level level = Level::kInfo) override;
  // Closes the current file, if one is open.
  errors::Status Close();

 private:
  errors::Status setupCurrent();
  bool shouldRotate() const;
  errors::Status rotate();
  std::string getLogPath(int n) const;
  errors::Status createCurrent();

  std::string basePath;
  std::int64_t maxSize;
  std::chrono::nanoseconds maxAge;
  int current = -1;     // file descriptor, -1 when none is open
  bool stream = false;  // current is a stream, which never rotates
  std::int64_t size = 0;
  std::chrono::system_clock::time_point startTime;
  static constexpr int keepFiles = 5;
};

}  // namespace logger
