// Time from starting the agent to its port accepting a connection: the
// program is spawned, the port tried every 100 us until a connection is
// accepted, then the program is stopped with SIGTERM; again and again.
//
//   startup_bench <runs> <port> <program> [<argument>...]
//
// The clock starts just before the spawn, so loading and linking the program
// count. The port is on 127.0.0.1; the program must take SIGTERM as its cue
// to exit. Prints each time, then the median, 90th percentile and extremes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGiveUp = std::chrono::seconds(10);

bool Accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool Exited(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Milliseconds from spawn to an accepted connection, or a negative number
// when the program exited or never listened.
double OneStart(char** argv, unsigned short port) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const auto start = Clock::now();
  const int spawned =
      ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  double ms = -1;
  const timespec nap{0, 100 * 1000};
  while (Clock::now() - start < kGiveUp) {
    if (Accepts(port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start)
               .count();
      break;
    }
    if (Exited(pid)) return -1;
    ::nanosleep(&nap, nullptr);
  }
  ::kill(pid, SIGTERM);
  // A program that ignores the cue must not hold the port for the next run.
  const auto stopping = Clock::now();
  while (!Exited(pid)) {
    if (Clock::now() - stopping > std::chrono::seconds(5)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    ::nanosleep(&nap, nullptr);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <runs> <port> <program> [<argument>...]\n",
                 argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const int port = std::atoi(argv[2]);
  if (runs < 1 || port < 1 || port > 65535) {
    std::fprintf(stderr, "bad runs or port\n");
    return 2;
  }
  if (Accepts(static_cast<unsigned short>(port))) {
    std::fprintf(stderr, "port %d already accepts connections\n", port);
    return 1;
  }
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double ms = OneStart(argv + 3, static_cast<unsigned short>(port));
    if (ms < 0) {
      std::fprintf(stderr, "start %d: the program never listened\n", i + 1);
      return 1;
    }
    times.push_back(ms);
  }
  std::printf("starts:");
  for (const double t : times) std::printf(" %.2f", t);
  std::printf("\n");
  std::sort(times.begin(), times.end());
  std::printf(
      "median %.2f ms, 90th percentile %.2f ms, max %.2f ms, min %.2f ms over "
      "%d starts\n",
      times[times.size() / 2], times[times.size() * 9 / 10], times.back(),
      times.front(), runs);
  return 0;
}
