// What a process shows for matching, read from /proc.

#include "src/metrics/processes/process_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace metrics {
namespace {

// The longest command line read for matching: patterns look at its start.
constexpr std::size_t kMaxCmdline = 64 * 1024;

}  // namespace

// The executable, command line and user of `pid` under the open /proc
// `procFd`; nullopt when the process is gone.
std::optional<ProcessIdentity> IdentifyProcess(int procFd, int pid,
                                               std::string& exe,
                                               std::string& cmdline) {
  char rel[48];
  const auto end = std::to_chars(rel, rel + 20, pid).ptr;
  *end = '\0';
  struct stat st {};
  if (::fstatat(procFd, rel, &st, 0) != 0) return std::nullopt;

  std::memcpy(end, "/cmdline", 9);
  // Grown as the command line needs: most are short, and a buffer of the
  // whole limit would be cleared for every new process.
  cmdline.resize(4096);
  std::size_t used = 0;
  if (const int fd = ::openat(procFd, rel, O_RDONLY | O_CLOEXEC); fd >= 0) {
    while (true) {
      if (used == cmdline.size()) {
        if (used >= kMaxCmdline) break;
        cmdline.resize(std::min(used * 2, kMaxCmdline));
      }
      const ssize_t n =
          ::read(fd, cmdline.data() + used, cmdline.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  cmdline.resize(used);
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  const std::size_t argv0 = std::min(cmdline.find('\0'), cmdline.size());
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');

  std::memcpy(end, "/exe", 5);
  exe.resize(4096);
  const ssize_t n = ::readlinkat(procFd, rel, exe.data(), exe.size());
  if (n > 0) {
    exe.resize(static_cast<std::size_t>(n));
  } else {
    // Not ours to read (another user's process), or a kernel thread: the
    // command line's first argument stands in.
    exe.assign(cmdline, 0, argv0);
  }
  ProcessIdentity id;
  id.exe = exe;
  id.cmdline = cmdline;
  id.uid = st.st_uid;
  return id;
}

}  // namespace metrics
