/*
 * Starts a child with its output going to two files in a temporary directory, and follows it by
 * polling. Reading the files, rather than a pipe, means the child cannot block on output the test
 * has not read yet. Wait collects the exit status and sets reaped_, which tells the destructor
 * whether there is still a child to kill and collect.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {
namespace {

// Opens the file afresh on each call, so the result holds everything written up to now; a file
// that cannot be opened gives an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Process::Process(const std::string& path,
                 const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = dir_ / "stdout";
  const std::string err = dir_ / "stderr";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  // posix_spawn wants a null-terminated array of non-const pointers. They point into path and
  // args, which outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr,
                               argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

Process::~Process() {
  // SIGKILL cannot be caught, so the waitpid after it does not wait on the child's goodwill, and
  // it leaves no zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Process::Stdout() const { return ReadFile(dir_.path() / "stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_.path() / "stderr"); }

bool Process::WaitForStdout(
    const std::function<bool(const std::string&)>& ready,
    std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready(Stdout())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for output that came during the final sleep or when the limit is zero.
  return ready(Stdout());
}

void Process::Signal(int signo) const { ::kill(pid_, signo); }

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    // WNOHANG returns at once while the child runs. Asking before the deadline is checked means
    // that even a zero limit notices a child that has already exited.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once collected, the pid may be given to another process, so the destructor must not signal
      // it.
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace test_support
