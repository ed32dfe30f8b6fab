/*
 * Sends lines to a descriptor: FdOutput turns the level into a priority for WriteFd, and the bytes
 * finally leave through WriteAll.
 */
#include "src/logger/output.h"

#include <unistd.h>

#include <cerrno>

#include "src/logger/journal_stream.h"

namespace logger {

errors::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::Errorf("write: {}", errors::Errno(errno)));
    }
    // If write takes 60 of 100 bytes, the next round offers the remaining 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return errors::Ok();
}

errors::Status FdOutput::Write(std::string_view line, Level level) {
  return WriteFd(fd_, line, PriorityOf(level));
}

}  // namespace logger
