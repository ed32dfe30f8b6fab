#pragma once

// The task iterator pinned for a test binary: a bpf file system of its own
// in a temporary directory, the iterator pinned there by the agent's own
// loader (QUILLMARK_BPF_PIN), and both gone at the end. Where the kernel or
// the test's rights refuse any of it, Skip() says why.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

// Whether the program `argv[0]` ran and exited with 0.
inline bool Ran(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TaskIteratorPin : public ::testing::Environment {
 public:
  explicit TaskIteratorPin(std::string loader) : loader_(std::move(loader)) {}

  void SetUp() override {
    char dir[] = "/tmp/quillmark-bpf-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      skip_ = std::string("cannot make a directory: ") + std::strerror(errno);
      return;
    }
    dir_ = dir;
    if (::mount("bpf", dir, "bpf", 0, nullptr) != 0) {
      skip_ = std::string("cannot mount a bpf file system: ") +
              std::strerror(errno);
      return;
    }
    mounted_ = true;
    path_ = Pin(dir_ + "/quillmark");
    if (path_.empty()) {
      skip_ =
          "the kernel refused the task iterator (it needs BPF task "
          "iterators, BTF, CAP_BPF and CAP_PERFMON)";
    }
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  // Pins another copy of the iterator in `dir` (below Dir()); the pin's
  // path, or empty when the loader failed.
  std::string Pin(const std::string& dir) const {
    return Ran({loader_.c_str(), dir.c_str()}) ? dir + "/tasks" : "";
  }
  // Empty when the iterator is pinned at Path().
  const std::string& Skip() const { return skip_; }
  const std::string& Path() const { return path_; }
  const std::string& Dir() const { return dir_; }

 private:
  const std::string loader_;
  std::string skip_, dir_, path_;
  bool mounted_ = false;
};

}  // namespace test_support
