#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace metrics {

// What a process shows for matching, read once per process (and again after
// it execs).
struct ProcessIdentity {
  std::string_view comm;
  // The executable's path (/proc/<pid>/exe); the command line's first
  // argument where that cannot be read (another user's process, seen by an
  // unprivileged agent; a kernel thread has neither).
  std::string_view exe;
  std::string_view cmdline;   // the arguments joined by blanks
  std::string_view username;  // the user's name, or the uid in decimal
  std::uint32_t uid = 0;
};

// The executable, command line and user of process `pid` under the open
// /proc directory `procFd`, into the buffers given; nullopt when it is gone.
std::optional<ProcessIdentity> IdentifyProcess(int procFd, int pid,
                                               std::string& exe,
                                               std::string& cmdline);

}  // namespace metrics
