#pragma once

// Child processes of sleeping threads, to make a host of many threads for a
// benchmark; gone with the benchmark, however it ends.

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

// Sleeping threads never touch more than a page or two of stack; smaller
// stacks keep tens of thousands of them cheap to create and to hold.
constexpr std::size_t kSleeperStackBytes = 32 * 1024;

inline void* SleepForever(void*) {
  while (true) ::pause();
  return nullptr;
}

// A child of `threads` threads (itself and threads - 1 more), named `name`
// when given; it reports how many exist once they all do, then sleeps until
// killed.
inline pid_t SpawnSleeper(long threads, long& made,
                          const char* name = nullptr) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    made = 0;
    if (::read(ready[0], &made, sizeof made) != sizeof made) made = 0;
    ::close(ready[0]);
    return pid;
  }
  // Thousands of sleeping threads left behind would skew whatever runs
  // next.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  if (name != nullptr) ::prctl(PR_SET_NAME, name);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSleeperStackBytes);
  long n = 1;
  for (; n < threads; ++n) {
    pthread_t t;
    if (pthread_create(&t, &attr, SleepForever, nullptr) != 0) break;
  }
  (void)!::write(ready[1], &n, sizeof n);
  while (true) ::pause();
}

// Every thread counts against the caller's process limit; root may lift
// it, anyone else gets as far as the hard limit allows.
inline void LiftProcessLimit() {
  rlimit nproc{};
  if (::getrlimit(RLIMIT_NPROC, &nproc) != 0) return;
  rlimit raised{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_NPROC, &raised) != 0) {
    raised = {nproc.rlim_max, nproc.rlim_max};
    ::setrlimit(RLIMIT_NPROC, &raised);
  }
}

inline void KillAll(const std::vector<pid_t>& sleepers) {
  for (const pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (const pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
}

// Says "ready" on standard output, then holds the sleepers until standard
// input closes, and ends them: a host of many threads for measuring
// something else.
inline void HoldUntilInputCloses(const std::vector<pid_t>& sleepers) {
  std::printf("ready\n");
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  KillAll(sleepers);
}
