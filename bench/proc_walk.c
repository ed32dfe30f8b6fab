/* The least a walk over every thread's stat file can cost: getdents64 on
 * /proc and on each process's task directory, then openat, read and close
 * of each thread's stat file. The yardstick for the processes collector. */

#define _GNU_SOURCE
#include "bench/proc_walk.h"

#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Counts threads by decoding raw getdents64 records at two levels, pids and then their tids, with
   one successful stat read per thread counted. The struct only supplies field offsets and is never
   instantiated. The buffers are static, so two calls must not overlap. */
struct dirent64_head {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
};

/* The empty name needs its own test, since the loop would accept it; "self" fails at its first
   letter. */
static int numeric(const char* s) {
  if (*s == '\0') return 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return 0;
  }
  return 1;
}

long MinimalProcWalk(void) {
  static char procbuf[1 << 16], taskbuf[1 << 16], stat[4096];
  long threads = 0;
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return -1;
  long n;
  /* Zero (the end) and -1 (an error) both stop the loop, so an error midway returns the count so
     far. */
  while ((n = syscall(SYS_getdents64, proc, procbuf, sizeof procbuf)) > 0) {
    for (long at = 0; at < n;) {
      const char* rec = procbuf + at;
      unsigned short reclen;
      memcpy(&reclen, rec + offsetof(struct dirent64_head, reclen),
             sizeof reclen);
      /* Advance before any continue, or a skipped entry would be parsed forever. */
      at += reclen;
      /* The name starts right after type, at 18 + 1 = 19; sizeof would count tail padding. */
      const char* pid = rec + offsetof(struct dirent64_head, type) + 1;
      if (!numeric(pid)) continue;
      char rel[64];
      strcpy(rel, pid);
      strcat(rel, "/task");
      int task = openat(proc, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      /* The process may have exited since it was listed. */
      if (task < 0) continue;
      long m;
      while ((m = syscall(SYS_getdents64, task, taskbuf, sizeof taskbuf)) > 0) {
        for (long t = 0; t < m;) {
          const char* trec = taskbuf + t;
          unsigned short treclen;
          memcpy(&treclen, trec + offsetof(struct dirent64_head, reclen),
                 sizeof treclen);
          t += treclen;
          const char* tid = trec + offsetof(struct dirent64_head, type) + 1;
          if (!numeric(tid)) continue;
          char srel[64];
          strcpy(srel, tid);
          strcat(srel, "/stat");
          int fd = openat(task, srel, O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          if (read(fd, stat, sizeof stat) > 0) ++threads;
          close(fd);
        }
      }
      close(task);
    }
  }
  close(proc);
  return threads;
}
