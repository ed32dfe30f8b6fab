// Kept apart from the YAML decoding, so a program part that reads files but
// no YAML (the TLS module) links no YAML code.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "lib/yaml_fields/yaml_fields.h"

namespace yaml_fields {

namespace {

// Reads `path` into `data`, at most `limit` bytes. `whole`: more than that
// is an error; otherwise reading stops there.
errors::Status Read(const std::string& path, std::size_t limit, bool whole,
                    std::string& data, bool* opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        errors::Errorf("open {}: {}", path, errors::Errno(errno)));
  if (opened != nullptr) *opened = true;
  std::array<char, 64 * 1024> buf;
  while (true) {
    const std::size_t room =
        whole ? buf.size() : std::min(buf.size(), limit - data.size());
    if (room == 0) break;
    const ssize_t n = ::read(fd, buf.data(), room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(
          errors::Errorf("read {}: {}", path, errors::Errno(e)));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected(
          errors::Errorf("read {}: file larger than {} bytes", path, limit));
    }
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return errors::Ok();
}

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path, bool* opened) {
  std::string data;
  QM_RETURN_IF_ERROR(Read(path, kMaxFileBytes, true, data, opened));
  return data;
}

errors::Result<std::string> ReadHead(const std::string& path,
                                     std::size_t limit) {
  std::string data;
  QM_RETURN_IF_ERROR(Read(path, limit, false, data, nullptr));
  return data;
}

}  // namespace yaml_fields
