// Kept apart from the YAML decoding, so a program part that reads files but
// no YAML (the TLS module) links no YAML code.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "lib/yaml_fields/yaml_fields.h"

namespace yaml_fields {

errors::Result<std::string> ReadFile(const std::string& path, bool* opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        errors::Errorf("open {}: {}", path, errors::Errno(errno)));
  if (opened != nullptr) *opened = true;
  std::string data;
  std::array<char, 64 * 1024> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(
          errors::Errorf("read {}: {}", path, errors::Errno(e)));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(errors::Errorf(
          "read {}: file larger than {} bytes", path, kMaxFileBytes));
    }
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace yaml_fields
