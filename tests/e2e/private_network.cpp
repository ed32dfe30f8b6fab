// The service listens on its fixed default port. To run it side by side with
// anything else on the machine, the tests move into a network namespace of
// their own (with just a loopback interface) when they may; the programs they
// start inherit it.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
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

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!EnterPrivateNetwork()) {
      std::fprintf(stderr,
                   "note: no private network namespace; using the host's\n");
    }
  }
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace
