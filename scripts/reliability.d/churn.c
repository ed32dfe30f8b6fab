// Process and thread churn for scripts/reliability.
//
//   churn SECONDS MAX_CHILDREN
//
// For SECONDS, keeps forking short-lived children (at most MAX_CHILDREN alive
// at once), each of which starts 3 threads that exit at once and then exits
// itself; between forks the parent starts and joins a thread of its own.
// Prints the totals: "processes=N threads=N".
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void* nothing(void* arg) { return arg; }

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int start_and_join(int n) {
  pthread_t t[8];
  int started = 0;
  for (int i = 0; i < n && i < 8; ++i) {
    if (pthread_create(&t[started], NULL, nothing, NULL) == 0) ++started;
  }
  for (int i = 0; i < started; ++i) pthread_join(t[i], NULL);
  return started;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: churn SECONDS MAX_CHILDREN\n");
    return 2;
  }
  const double end = now_s() + atof(argv[1]);
  const int max_children = atoi(argv[2]);
  long processes = 0, threads = 0, failed_forks = 0;
  int alive = 0, status = 0;
  long short_children = 0;  // children that could not start all 3 threads
#define REAP(flags)                     \
  (waitpid(-1, &status, (flags)) > 0 && \
   (--alive,                            \
    short_children += !(WIFEXITED(status) && WEXITSTATUS(status) == 0), 1))
  while (now_s() < end) {
    while (alive > 0 && REAP(WNOHANG)) {
    }
    if (alive < max_children) {
      const pid_t pid = fork();
      if (pid == 0) _exit(start_and_join(3) == 3 ? 0 : 1);
      if (pid > 0) {
        ++alive;
        ++processes;
        threads += 3;
      } else {
        ++failed_forks;
      }
    } else {
      (void)REAP(0);
    }
    threads += start_and_join(1);
  }
  while (alive > 0 && REAP(0)) {
  }
  printf("processes=%ld threads=%ld failed_forks=%ld short_children=%ld\n",
         processes, threads, failed_forks, short_children);
  return 0;
}
