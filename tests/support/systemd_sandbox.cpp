/*
 * Drives a systemd instance that the systemd-sandbox script boots, from the test's side. The
 * constructor runs the script's start command and takes the PID it prints; the other methods reach
 * the sandbox through that PID, by /proc/<pid>/root or by passing it back to the script. All
 * commands go through RunCommand. Stop, called by the test or by the destructor, runs the script's
 * stop command at most once.
 */
#include "tests/support/systemd_sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace test_support {
namespace {

const std::string kScript =
    std::string(QUILLMARK_SOURCE_DIR) + "/scripts/systemd-sandbox";

// Keep in step with scripts/systemd-sandbox.
constexpr const char* kCgroupPrefix = "qm-sandbox-";

// Takes the line end off a command's output, so that "4321\n" passes the digits-only check on the
// PID.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

// Runs a command found through PATH and collects its standard output through a pipe. Standard
// error is inherited, which is why the messages below point there for the report. An empty argv,
// or a pipe or spawn that fails, returns the result as it was constructed.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int fds[2];
  // With O_CLOEXEC the child keeps only the copy made as its descriptor 1, and neither original
  // end of the pipe.
  if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }

  // Read to the end before reaping: a child blocked on a full pipe would
  // never exit.
  char buf[4096];
  // The read returns 0 only when no copy of the write end is left open, which is why the parent
  // has closed its own by now.
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The shell's convention: a child ended by SIGKILL, signal 9, gives 137.
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

bool SystemdSandbox::Available() {
  // The probe runs once per process, on the first call, and later calls reuse its answer. The
  // cheap checks come first, so a machine that cannot qualify starts no command.
  static const bool available = [] {
    if (::geteuid() != 0) return false;
    if (::access(kScript.c_str(), X_OK) != 0) return false;
    if (::access("/lib/systemd/systemd", X_OK) != 0) return false;
    // The namespaces and an overlay over / inside them, as the script uses
    // them; all of it vanishes with the probe's mount namespace.
    const char* probe =
        "d=$(mktemp -d /tmp/quillmark-sandbox-probe-XXXXXX) || exit 1; "
        "unshare --fork --pid --mount --net --uts --ipc --propagation private "
        "sh -c 'mount -t tmpfs probe \"$1\" && "
        "mkdir \"$1/u\" \"$1/w\" \"$1/m\" && "
        "mount -t overlay -o lowerdir=/,upperdir=\"$1/u\",workdir=\"$1/w\" "
        "probe \"$1/m\"' sh \"$d\"; rc=$?; rmdir \"$d\"; exit $rc";
    // The probe saves the status of unshare in rc before it removes the directory, so the answer
    // does not depend on the cleanup.
    return RunCommand({"sh", "-c", probe}).status == 0;
  }();
  return available;
}

SystemdSandbox::SystemdSandbox(std::string name) : name_(std::move(name)) {
  if (name_.empty()) {
    // The process id keeps test programs running side by side apart, and the counter separates
    // sandboxes within one: the second one made by process 812 is "t812-2".
    static std::atomic<int> counter{0};
    name_ = "t" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  }
  // QUILLMARK_SANDBOX_ROOT: another Debian release's root to boot instead
  // of this machine's own.
  std::vector<std::string> start{kScript, "start", name_};
  // An empty variable counts as unset.
  if (const char* root = std::getenv("QUILLMARK_SANDBOX_ROOT");
      root != nullptr && *root != '\0') {
    start.emplace_back(root);
  }
  const CommandResult started = RunCommand(start);
  const std::string out = Trimmed(started.out);
  // A zero status is not enough: the output must be digits alone, so that a stray message is
  // reported as a failed boot and does not reach stol.
  if (started.status != 0 || out.empty() ||
      out.find_first_not_of("0123456789") != std::string::npos) {
    stopped_ = true;
    throw std::runtime_error(
        "systemd sandbox '" + name_ + "' did not boot (status " +
        std::to_string(started.status) + "); its report is on stderr");
  }
  pid_ = static_cast<pid_t>(std::stol(out));
}

SystemdSandbox::~SystemdSandbox() {
  try {
    // Stop throws when the script fails, and an exception leaving a destructor would end the whole
    // test program.
    Stop();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
}

// /proc/<pid>/root shows the file system as that process sees it, so a client outside can connect
// to the sandbox's own bus socket without entering its mount namespace.
std::string SystemdSandbox::busAddress() const {
  return "unix:path=/proc/" + std::to_string(pid_) +
         "/root/run/dbus/system_bus_socket";
}

std::string SystemdSandbox::cgroupPath() const {
  struct statfs fs {};
  // With cgroup v2 mounted here there is a single hierarchy; otherwise systemd's groups are under
  // the systemd directory. The name "t812-2" gives /sys/fs/cgroup/qm-sandbox-t812-2 in the first
  // case.
  const bool unified = ::statfs("/sys/fs/cgroup", &fs) == 0 &&
                       fs.f_type == static_cast<long>(CGROUP2_SUPER_MAGIC);
  return std::string(unified ? "/sys/fs/cgroup/" : "/sys/fs/cgroup/systemd/") +
         kCgroupPrefix + name_;
}

// Throws on failure, for steps a test cannot go on without. Busctl records a test failure and
// still returns the output, while Run leaves the status to its caller.
void SystemdSandbox::Script(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = RunCommand(argv);
  if (r.status != 0) {
    throw std::runtime_error("systemd-sandbox " + Joined(args) +
                             " failed (status " + std::to_string(r.status) +
                             "); its report is on stderr");
  }
}

std::string SystemdSandbox::Busctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"busctl", "--address=" + busAddress()};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = RunCommand(argv);
  EXPECT_EQ(r.status, 0) << Joined(argv);
  return Trimmed(r.out);
}

// The command is one string for the sandbox's shell, so pipes, quotes and redirections work in it.
CommandResult SystemdSandbox::Run(const std::string& command) const {
  return RunCommand(
      {kScript, "run", std::to_string(pid_), "/bin/sh", "-c", command});
}

std::string SystemdSandbox::CopyIn(const std::string& path) const {
  // Only the file name is kept: /tmp/a/check becomes /run/check, and a second file of the same
  // name replaces the first.
  const std::string inside =
      "/run/" + std::filesystem::path(path).filename().string();
  std::filesystem::copy_file(path,
                             "/proc/" + std::to_string(pid_) + "/root" + inside,
                             std::filesystem::copy_options::overwrite_existing);
  return inside;
}

void SystemdSandbox::InstallUnits(const std::string& kind) const {
  Script({"units", std::to_string(pid_), kind});
}

void SystemdSandbox::StartSessions() const {
  Script({"sessions", std::to_string(pid_)});
}

void SystemdSandbox::Kill() const {
  // After Stop the PID may belong to another process, so no signal is sent. stopped_ is left as it
  // is, so Stop still runs the script after a kill.
  if (!stopped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void SystemdSandbox::Stop() {
  if (stopped_) return;
  // Set before the script runs, so that a stop that fails throws once and the destructor does not
  // try it again.
  stopped_ = true;
  Script({"stop", std::to_string(pid_), name_});
}

}  // namespace test_support
