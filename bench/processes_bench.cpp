// The processes collector against the least a walk can cost and against ps,
// on a host with 10,000 extra sleeping threads (10 processes x 1,000, small
// stacks). Prints each median and the ratios; the goals are at most 1.15x
// the minimal walk and at least 3x faster than `ps -eLo stat=`.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "bench/median.h"
#include "bench/proc_walk.h"
#include "lib/prom/sink.h"
#include "src/metrics/processes.h"

extern char** environ;

namespace {

constexpr int kProcesses = 10;
constexpr int kThreadsEach = 1000;
constexpr int kRounds = 15;

void* Sleep(void*) {
  while (true) ::pause();
  return nullptr;
}

// A child holding kThreadsEach - 1 extra threads; it tells the parent when
// they all exist, then sleeps until killed.
pid_t SpawnSleeper() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char byte;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return pid;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  for (int i = 0; i < kThreadsEach - 1; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, Sleep, nullptr) != 0) break;
  }
  (void)!::write(ready[1], "x", 1);
  while (true) ::pause();
}

void RunPs() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"ps", "-eLo", "stat=", nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "ps", &actions, nullptr, const_cast<char**>(argv),
                     environ) == 0) {
    ::waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main() {
  std::vector<pid_t> sleepers;
  for (int i = 0; i < kProcesses; ++i) sleepers.push_back(SpawnSleeper());
  const long threads = MinimalProcWalk();
  std::printf("threads on the host: %ld\n", threads);

  auto collector = metrics::NewProcessesCollector();
  const auto medians = MedianMillis(
      {[] { MinimalProcWalk(); },
       [&collector] {
         prom::MetricSink sink;  // room for every sample of one update
         if (!collector->Update(sink)) std::fprintf(stderr, "update failed\n");
       },
       RunPs},
      kRounds);
  const double walk = medians[0], update = medians[1], ps = medians[2];

  for (const pid_t pid : sleepers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::printf("minimal walk      %8.2f ms  (%.2f us per thread)\n", walk,
              walk * 1000 / threads);
  std::printf("collector Update  %8.2f ms  (%.2f us per thread)\n", update,
              update * 1000 / threads);
  std::printf("ps -eLo stat=     %8.2f ms  (%.2f us per thread)\n", ps,
              ps * 1000 / threads);
  std::printf("collector / minimal walk: %.3f (goal <= 1.15)\n", update / walk);
  std::printf("ps / collector:           %.2f (goal >= 3)\n", ps / update);
  return 0;
}
