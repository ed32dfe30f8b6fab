// The service listens on a fixed default port and logs to a fixed default
// path. To run it side by side with anything else on the machine, the tests
// move into namespaces of their own when they may: a network namespace with
// just a loopback interface, and a mount namespace with an empty /var/log,
// so the default log path is private too. The programs they start inherit
// both. Tests that need the private /var/log skip without it.

#include "tests/e2e/private_namespaces.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool g_private_var_log = false;

bool BringUpLoopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return up;
}

class PrivateNamespaces : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0 || !BringUpLoopback()) {
      std::fprintf(stderr,
                   "note: no private network namespace; using the host's\n");
    }
    g_private_var_log =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", "/var/log", "tmpfs", 0, "size=64m") == 0;
    if (!g_private_var_log) std::fprintf(stderr, "note: no private /var/log\n");
  }
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateNamespaces);

}  // namespace

bool PrivateVarLog() { return g_private_var_log; }
