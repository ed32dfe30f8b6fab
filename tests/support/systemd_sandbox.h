#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// What a finished command left behind: its exit status (128 + signal number
// when a signal ended it, -1 when it could not be started) and its standard
// output. Standard error goes to the test's own, so failures show in the log.
struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs argv[0] (looked up in PATH) with the arguments and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv);

// The machine's own systemd booted as PID 1 of a throwaway sandbox (its own
// pid, mount, network, uts and ipc namespaces and an overlay over /), with a
// real dbus-daemon and systemd-logind, driven by scripts/systemd-sandbox.
// With QUILLMARK_SANDBOX_ROOT set, the overlay is over that root instead,
// another Debian release's, whose systemd, dbus-daemon and logind boot.
// The constructor returns once systemd and logind answer on the bus and
// throws std::runtime_error when the sandbox cannot boot; the destructor
// tears it down. Needs root: check Available() first.
class SystemdSandbox {
 public:
  // `name` must be unique among the sandboxes running at the same time; the
  // default one is derived from the test process's pid and a counter.
  explicit SystemdSandbox(std::string name = "");
  ~SystemdSandbox();
  SystemdSandbox(const SystemdSandbox&) = delete;
  SystemdSandbox& operator=(const SystemdSandbox&) = delete;

  // Whether this machine can boot one (root, namespaces, overlayfs, systemd).
  static bool Available();

  const std::string& name() const { return name_; }
  // systemd's pid as seen from outside the sandbox.
  pid_t pid() const { return pid_; }
  // The sandbox's system bus, reachable from outside.
  std::string busAddress() const;
  // The sandbox's cgroup in the name=systemd (or, on a unified host, the
  // only) hierarchy; gone once the sandbox is stopped.
  std::string cgroupPath() const;

  // busctl with `args` on the sandbox's bus, from outside: its output
  // without the trailing newline; a failure of busctl fails the test.
  std::string Busctl(const std::vector<std::string>& args) const;
  // Runs a shell command line inside the sandbox.
  CommandResult Run(const std::string& command) const;
  // Copies the file `path` into the sandbox's /run, with its permissions,
  // and returns its path inside. The sandbox sees the host's root file
  // system but has its own /tmp, where a build tree may live.
  std::string CopyIn(const std::string& path) const;
  // Installs and starts a set of test units: "basic" or "bench" (see the
  // script for what each holds). Throws when they do not settle.
  void InstallUnits(const std::string& kind) const;
  // Opens real logind sessions inside: local tty, remote tty, background,
  // and one on seat0. Throws when logind does not list them.
  void StartSessions() const;

  // SIGKILLs systemd, leaving the rest to Stop(); for tests of a manager
  // that goes away.
  void Kill() const;
  // Tears the sandbox down and removes its cgroups. Idempotent.
  void Stop();

 private:
  void Script(const std::vector<std::string>& args) const;

  std::string name_;
  pid_t pid_ = -1;
  bool stopped_ = false;
};

}  // namespace test_support
