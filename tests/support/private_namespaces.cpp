/*
 * Registers a googletest environment during static initialization; its SetUp runs before the first
 * test, moves the process into new namespaces and notes in three flags what worked. A step that
 * fails leaves its flag false and the tests still run, so a test that needs isolation has to ask
 * the accessors. BindMount asks them itself and refuses to mount without a private mount
 * namespace.
 */
#include "tests/support/private_namespaces.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

namespace fs = std::filesystem;

bool g_private_network = false;
bool g_private_mounts = false;
bool g_private_var_log = false;

constexpr const char* kConfigDir = "/etc/zorvik-exporter";

bool BringUpLoopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The loopback interface of a new network namespace starts down. The current flags are read
  // first so that IFF_UP is added to them and the others are kept.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return up;
}

class PrivateNamespaces : public ::testing::Environment {
 public:
  void SetUp() override {
    g_private_network = ::unshare(CLONE_NEWNET) == 0 && BringUpLoopback();
    if (!g_private_network) {
      std::fprintf(stderr,
                   "note: no private network namespace; using the host's\n");
    }
    // Unsharing alone is not enough: the copied mounts may still be shared with the host's, and
    // new mounts would then propagate back. Making the whole tree private stops that.
    g_private_mounts =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    // The flag is tested first so that the tmpfs cannot cover the host's own /var/log.
    g_private_var_log =
        g_private_mounts &&
        ::mount("tmpfs", "/var/log", "tmpfs", 0, "size=64m") == 0;
    if (!g_private_var_log) std::fprintf(stderr, "note: no private /var/log\n");
    // The default configuration directory, when the host has one, is hidden
    // the same way, so a file there cannot steer a test.
    if (g_private_mounts && ::access(kConfigDir, F_OK) == 0 &&
        ::mount("tmpfs", kConfigDir, "tmpfs", 0, "size=1m") != 0) {
      std::fprintf(stderr, "note: %s is the host's\n", kConfigDir);
    }
  }
};

// The variable exists for its initializer, which runs before main. Googletest takes ownership of
// the environment and deletes it.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateNamespaces);

}  // namespace

bool PrivateNetwork() { return g_private_network; }
bool PrivateMounts() { return g_private_mounts; }
bool PrivateVarLog() { return g_private_var_log; }

BindMount::BindMount(const fs::path& source, const fs::path& path) {
  if (!PrivateMounts()) {
    throw std::runtime_error("no private mount namespace to mount " +
                             path.string() + " in");
  }
  // A mount lands on what a symbolic link leads to; Debian's /etc/service
  // leads to /etc/runit/runsvdir/default.
  std::error_code error;
  // The resolved path is kept, so the destructor unmounts the directory that was mounted on even
  // if the link has changed since.
  target_ = fs::canonical(path, error);
  if (error || !fs::is_directory(target_)) {
    throw std::runtime_error(path.string() + " leads to no directory");
  }
  if (::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) !=
      0) {
    throw std::runtime_error("bind " + source.string() + " to " +
                             target_.string() + ": " + std::strerror(errno));
  }
}

// MNT_DETACH takes the mount out of view at once even when a program still has files open there,
// where a plain unmount would fail as busy.
BindMount::~BindMount() { ::umount2(target_.c_str(), MNT_DETACH); }

}  // namespace test_support
