#pragma once

// A test binary linking this moves into namespaces of its own before its
// tests run, when it may: a network namespace with just a loopback
// interface, and a mount namespace in which /var/log (and the default
// configuration directory, where the host has one) is an empty tmpfs. The
// programs the tests start inherit both, so services on fixed ports and
// default paths run side by side with anything else on the machine.

#include <filesystem>

namespace test_support {

// True when the tests have a network namespace of their own.
bool PrivateNetwork();
// True when mounts the tests make stay in their own mount namespace.
bool PrivateMounts();
// True when /var/log is a private, empty file system for these tests.
bool PrivateVarLog();

// Shows the directory `source` at `path` (runit's /etc/service, say) to
// this process and the programs it starts, until destroyed: a bind mount on
// the directory `path` leads to, in the private mount namespace, so the
// host's files stay as they are. Throws std::runtime_error without
// PrivateMounts(), when `path` leads to no directory, or when the mount
// fails.
class BindMount {
 public:
  BindMount(const std::filesystem::path& source,
            const std::filesystem::path& path);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  std::filesystem::path target_;
};

}  // namespace test_support
