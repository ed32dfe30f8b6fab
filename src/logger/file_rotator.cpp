/*
 * Keeps one output descriptor open for a log path and shifts older files along when the current
 * one is due. Each WriteBytes call goes through setupCurrent, which opens the path if nothing is
 * open, then for a regular file asks shouldRotate and runs rotate before the bytes go out, so a
 * single call's data is not split between two files. The shared state is `current`: at -1 it makes
 * the next write open the path again, which is how the object recovers after Close or a failed
 * rotation.
 */
#include "src/logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace logger {
namespace {

// The errno value comes in as an argument, so the caller captures it before other work here can
// overwrite it.
errors::Error PathError(std::string_view op, std::string_view path, int e) {
  return errors::Errorf("{} {}: {}", op, path, errors::Errno(e));
}

}  // namespace

FileRotator::FileRotator(std::string path, std::int64_t max_size,
                         std::chrono::nanoseconds max_age)
    : basePath(std::move(path)), maxSize(max_size), maxAge(max_age) {
  const std::filesystem::path dir =
      std::filesystem::path(basePath).parent_path();
  struct stat st {};
  // A bare file name has an empty parent and needs no directory. Errors other than ENOENT are left
  // for the first open to report.
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // Each missing level with 0755 (less the umask); a failure shows up on
    // the first write.
    std::filesystem::path partial;
    // For "/var/log/app" this tries "/", "/var", "/var/log" and "/var/log/app" in turn; mkdir
    // fails with EEXIST on the levels already there, which is harmless.
    for (const auto& part : dir) {
      partial /= part;
      ::mkdir(partial.c_str(), 0755);
    }
  }
}

FileRotator::~FileRotator() { (void)Close(); }

errors::Status FileRotator::Close() {
  if (current < 0) return errors::Ok();
  const int fd = current;
  // Cleared before the close, so even a failed close leaves the object closed and the same number,
  // which the process may have reused by then, is not closed twice.
  current = -1;
  if (::close(fd) != 0)
    return std::unexpected(PathError("close", basePath, errno));
  return errors::Ok();
}

errors::Status FileRotator::createCurrent() {
  // Both callers get here when the base path is vacant, after ENOENT or after the rename to P.1,
  // so O_TRUNC normally has nothing to discard.
  const int fd =
      ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(PathError("open", basePath, errno));
  current = fd;
  return errors::Ok();
}

errors::Status FileRotator::setupCurrent() {
  if (current >= 0) return errors::Ok();
  if (const int own = basePath == "/dev/stdout"   ? 1
                      : basePath == "/dev/stderr" ? 2
                                                  : -1;
      own >= 0) {
    // A duplicate numbered 3 or higher is used, so Close ends the duplicate and leaves the
    // process's own descriptor 1 or 2 open.
    const int fd = ::fcntl(own, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return std::unexpected(PathError("open", basePath, errno));
    current = fd;
    stream = true;
    return errors::Ok();
  }
  struct stat st {};
  if (::stat(basePath.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return std::unexpected(PathError("stat", basePath, errno));
    QM_RETURN_IF_ERROR(createCurrent());
    stream = false;
    startTime = std::chrono::system_clock::now();
    return errors::Ok();
  }
  const int fd = ::open(basePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", basePath, errno));
  current = fd;
  // A FIFO or a device is written as it is, never rotated.
  stream = !S_ISREG(st.st_mode);
  if (stream) return errors::Ok();
  // An existing file counts with its present length, so the size limit holds across restarts.
  size = st.st_size;
  // The modification time stands in for the start of use: with a maxAge of one day, a file last
  // written two days ago rotates on the first write.
  startTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) +
          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return errors::Ok();
}

bool FileRotator::shouldRotate() const {
  // The check comes before the write and is strict. With maxSize 100 and size 100, a 30-byte line
  // still goes in, making 130, and the next write rotates.
  if (size > maxSize) return true;
  return std::chrono::system_clock::now() - startTime > maxAge;
}

std::string FileRotator::getLogPath(int n) const {
  return basePath + "." + std::to_string(n);
}

errors::Status FileRotator::rotate() {
  // Once closed, the next write opens the base path again (and retries the
  // rotation if it is still due), so a failure here never leaves the log
  // writing to a closed file or failing for good.
  QM_RETURN_IF_ERROR(Close());
  // Works from the oldest down so that no rename lands on a file still to be moved: P.4 is
  // removed, then P.3 becomes P.4, P.2 becomes P.3 and P.1 becomes P.2, which frees P.1 for the
  // current file. Gaps in the series are skipped.
  for (int n = keepFiles - 1; n >= 1; --n) {
    const std::string from = getLogPath(n);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) continue;
    if (n == keepFiles - 1) {
      if (::unlink(from.c_str()) != 0) {
        return std::unexpected(PathError("remove", from, errno));
      }
    } else {
      const std::string to = getLogPath(n + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(
            errors::Errorf("rename {} {}: {}", from, to, errors::Errno(errno)));
      }
    }
  }
  const std::string first = getLogPath(1);
  if (::rename(basePath.c_str(), first.c_str()) != 0) {
    return std::unexpected(errors::Errorf("rename {} {}: {}", basePath, first,
                                          errors::Errno(errno)));
  }
  QM_RETURN_IF_ERROR(createCurrent());
  size = 0;
  startTime = std::chrono::system_clock::now();
  return errors::Ok();
}

errors::Result<std::size_t> FileRotator::WriteBytes(std::string_view data) {
  QM_RETURN_IF_ERROR(setupCurrent());
  if (!stream && shouldRotate()) QM_RETURN_IF_ERROR(rotate());
  std::size_t written = 0;
  // write may accept fewer bytes than offered, so the loop continues from the first unwritten
  // byte; EINTR means nothing was taken and the call is repeated.
  while (written < data.size()) {
    const ssize_t n =
        ::write(current, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", basePath, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  size += static_cast<std::int64_t>(written);
  return written;
}

errors::Status FileRotator::Write(std::string_view line, Level) {
  QM_RETURN_IF_ERROR(WriteBytes(line));
  return errors::Ok();
}

}  // namespace logger
