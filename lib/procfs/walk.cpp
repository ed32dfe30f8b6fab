#include "lib/procfs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "lib/procfs/path_error.h"
#include "lib/text/quote.h"

namespace procfs {
namespace {

constexpr std::size_t kMaxStatBytes = 1 << 20;

// The head of each record getdents64 fills in; the name follows d_type.
struct Dirent64Head {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
};
constexpr std::size_t kNameOffset = offsetof(Dirent64Head, d_type) + 1;

}  // namespace

Dir::~Dir() { Close(); }

void Dir::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_errno_ = 0;
}

errors::Status Dir::Open(int parent, const char* name,
                         const std::string& path) {
  Close();
  path_ = path;
  const int fd =
      parent >= 0 ? ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                  : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int open_errno = errno;
    // Tell a path that is not there (or no directory) from one that is but
    // would not open: only the first is an error of opening the root; the
    // second is one of listing it, as with a directory read that fails.
    struct stat st {};
    const int found = parent >= 0 ? ::fstatat(parent, name, &st, 0)
                                  : ::stat(path.c_str(), &st);
    if (found != 0) {
      return std::unexpected(errors::Errorf("could not read {}: {}",
                                            text::Quote(path),
                                            PathError("stat", path, errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(errors::Errorf("mount point {} is not a directory",
                                            text::Quote(path)));
    }
    open_errno_ = open_errno;
    return errors::Ok();
  }
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errors::Errorf("could not read {}: {}",
                                          text::Quote(path),
                                          PathError("statfs", path, e)));
  }
  fd_ = fd;
  return errors::Ok();
}

errors::Status Dir::ListIds(std::vector<int>& ids,
                            std::vector<char>& buffer) const {
  ids.clear();
  if (fd_ < 0) return std::unexpected(PathError("open", path_, open_errno_));
  if (buffer.size() < 32 * 1024) buffer.resize(32 * 1024);
  if (::lseek(fd_, 0, SEEK_SET) != 0)
    return std::unexpected(PathError("seek", path_, errno));
  while (true) {
    const long n = ::syscall(SYS_getdents64, fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const errors::Error cause = PathError("readdirent", path_, errno);
      std::string names;
      for (const int id : ids) {
        if (!names.empty()) names += ' ';
        names += std::to_string(id);
      }
      // The system's error is the cause, not ErrFileRead: a directory that
      // went away with its process must read as not-exist.
      return std::unexpected(
          errors::Error(fmt::format("{}: Cannot read file: [{}]: {}",
                                    ErrFileRead(), names, cause),
                        cause));
    }
    if (n == 0) return errors::Ok();
    for (long at = 0; at < n;) {
      const char* record = buffer.data() + at;
      unsigned short reclen;
      std::memcpy(&reclen, record + offsetof(Dirent64Head, d_reclen),
                  sizeof reclen);
      at += reclen;
      const char* name = record + kNameOffset;
      const std::size_t len = std::strlen(name);
      int id = 0;
      const auto [end, ec] = std::from_chars(name, name + len, id);
      if (ec == std::errc() && end == name + len && len > 0) ids.push_back(id);
    }
  }
}

errors::Result<ProcessStat> Dir::ReadStat(int id, std::string& buffer) const {
  char rel[32];
  const auto end = std::to_chars(rel, rel + 20, id).ptr;
  std::memcpy(end, "/stat", 6);
  const int fd = ::openat(fd_, rel, O_RDONLY | O_CLOEXEC);
  const auto path = [&] { return path_ + "/" + rel; };
  if (fd < 0) return std::unexpected(PathError("open", path(), errno));
  if (buffer.size() < 4096) buffer.resize(4096);
  std::size_t used = 0;
  while (true) {
    if (used == buffer.size()) {
      if (buffer.size() >= kMaxStatBytes) break;
      buffer.resize(std::min(buffer.size() * 2, kMaxStatBytes));
    }
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path(), e));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // The kernel writes a stat file whole, ending in a line end, in one read
    // when the buffer holds it: skip the read that would only say EOF, one
    // system call per thread on the hot path.
    if (used < buffer.size() && buffer[used - 1] == '\n') break;
  }
  ::close(fd);
  return ParseProcessStat(std::string_view(buffer.data(), used));
}

}  // namespace procfs
