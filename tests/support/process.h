#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace test_support {

// A child process started from a path, with its standard output and error
// going to files that the test reads while it runs. The child is killed when
// the object goes away.
class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

  // Polls until `ready` holds for the standard output, up to `limit`.
  bool WaitForStdout(
      const std::function<bool(const std::string&)>& ready,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void Signal(int signo) const;
  // The exit status, or nullopt when the child did not exit within `limit`
  // (or ended by a signal).
  std::optional<int> Wait(
      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  TempDir dir_{"quillmark-process"};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace test_support
