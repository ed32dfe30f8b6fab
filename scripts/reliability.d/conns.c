// Connection client for scripts/reliability, all on 127.0.0.1.
//
//   conns hold PORT IDLE SLOW SECONDS
//       Opens IDLE connections that never send a byte and SLOW ones that send
//       a request line and then one header byte every 2 s, never finishing
//       the header. Prints "ready idle=N slow=N" once all are open (or
//       connect fails), holds them for SECONDS (or until SIGTERM/SIGINT, or
//       until the server has closed every one), then prints how many the
//       server had closed meanwhile, close_ms=MIN/P50/MAX (from a
//       connection's connect to the server's close) and last_close_ms (from
//       the start; "-" for none), and closes all.
//
//   conns inflight PORT N STAGGER_MS DIR WATCH_PID -- CMD...
//       Sends N scrapes of /metrics on N connections, STAGGER_MS apart (so
//       they are at different stages), waits until the agent has accepted
//       them all (the accept queue is empty), runs CMD (a fault: a signal to
//       the agent or to a peer), and reads every answer, each body to
//       DIR/<i>.prom. Prints how many were answered in full (status 200, whole
//       body) before and after CMD, how many were cut, how many still hung
//       30 s later, the last connection's end and, when WATCH_PID is not 0,
//       that process's exit, both in ms after CMD started, and when CMD
//       started (ms since the epoch); then a line per
//       scrape: "<i> before|after answered|cut|hung".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "client.h"

static int send_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, s, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    s += w;
    n -= (size_t)w;
  }
  return 0;
}

// True when the peer has closed (or reset) the connection.
static int peer_closed(int fd) {
  char c;
  ssize_t r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return 1;
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 1;
  return 0;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

// Reads and drops what the peer sent; true when it has closed (or reset).
static int drain_closed(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) continue;
    if (r == 0) return 1;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

static int cmd_hold(int port, int idle, int slow, int seconds) {
  int total = idle + slow;
  int* fds = calloc((size_t)total, sizeof *fds);
  double* opened = calloc((size_t)total, sizeof *opened);
  double* closed_at = calloc((size_t)total, sizeof *closed_at);
  struct pollfd* p = calloc((size_t)total, sizeof *p);
  double t0 = now_ms();
  int open_idle = 0, open_slow = 0;
  for (int i = 0; i < total; ++i) {
    fds[i] = dial(port);
    opened[i] = now_ms() - t0;
    closed_at[i] = -1;
    if (fds[i] < 0) continue;
    if (i < idle) {
      ++open_idle;
    } else {
      static const char line[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (send_all(fds[i], line, sizeof line - 1) == 0) ++open_slow;
    }
  }
  printf("ready idle=%d slow=%d\n", open_idle, open_slow);
  fflush(stdout);

  long slow_bytes = 0;
  double end = now_ms() + seconds * 1e3, next_byte = now_ms() + 2e3;
  while (!stop_requested && now_ms() < end) {
    int live = 0;
    for (int i = 0; i < total; ++i) {
      p[i].fd = fds[i] >= 0 && closed_at[i] < 0 ? fds[i] : -1;
      p[i].events = POLLIN | POLLRDHUP;
      p[i].revents = 0;
      live += p[i].fd >= 0;
    }
    // Nothing left to hold once the server has closed every connection.
    if (live == 0) break;
    int ready = poll(p, (nfds_t)total, 50);
    for (int i = 0; ready > 0 && i < total; ++i) {
      if (p[i].fd >= 0 && p[i].revents != 0 && drain_closed(fds[i]))
        closed_at[i] = now_ms() - t0;
    }
    if (now_ms() < next_byte) continue;
    next_byte += 2e3;
    for (int i = idle; i < total; ++i) {
      if (fds[i] >= 0 && closed_at[i] < 0 &&
          send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
        ++slow_bytes;
    }
  }
  int closed_idle = 0, closed_slow = 0, n = 0;
  double last_close = -1;
  for (int i = 0; i < total; ++i) {
    if (fds[i] < 0) continue;
    if (closed_at[i] < 0 && peer_closed(fds[i])) closed_at[i] = now_ms() - t0;
    if (closed_at[i] >= 0) {
      (i < idle ? ++closed_idle : ++closed_slow);
      opened[n++] = closed_at[i] - opened[i];
      if (closed_at[i] > last_close) last_close = closed_at[i];
    }
    close(fds[i]);
  }
  char close_ms[64] = "-", last[32] = "-";
  if (n > 0) {
    qsort(opened, (size_t)n, sizeof *opened, cmp_double);
    snprintf(close_ms, sizeof close_ms, "%.0f/%.0f/%.0f", opened[0],
             opened[(n - 1) / 2], opened[n - 1]);
    snprintf(last, sizeof last, "%.0f", last_close);
  }
  printf(
      "done closed_by_server_idle=%d closed_by_server_slow=%d slow_bytes=%ld "
      "close_ms=%s last_close_ms=%s\n",
      closed_idle, closed_slow, slow_bytes, close_ms, last);
  free(p);
  free(closed_at);
  free(opened);
  free(fds);
  return 0;
}

// Connections waiting in the listening socket's accept queue (its rx_queue
// in /proc/net/tcp), or -1 when no socket listens on the port.
static int accept_backlog(int port) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (f == NULL) return -1;
  char line[512];
  int found = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    unsigned local_port, st, tx, rx;
    if (sscanf(line, " %*d: %*x:%x %*x:%*x %x %x:%x", &local_port, &st, &tx,
               &rx) == 4 &&
        st == 0x0A && (int)local_port == port) {
      found = (int)rx;
      break;
    }
  }
  fclose(f);
  return found;
}

// Running (not yet exited, or exited but not reaped) as seen in /proc.
static int agent_alive(int pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* p = strrchr(buf, ')');
  return p != NULL && p[1] == ' ' && p[2] != 'Z' && p[2] != 'X';
}

struct reply {
  int fd;
  char* data;
  size_t len, cap;
  int done;       // 1 answered in full, 2 cut
  int before;     // ended before the signal
  double end_ms;  // relative to the signal
};

// A full answer: status 200 and a body as long as Content-Length says.
static int complete(const struct reply* r) {
  if (r->len < 12 || strncmp(r->data, "HTTP/1.1 200", 12) != 0) return 0;
  const char* head_end = memmem(r->data, r->len, "\r\n\r\n", 4);
  if (head_end == NULL) return 0;
  const char* cl =
      memmem(r->data, (size_t)(head_end - r->data), "Content-Length: ", 16);
  if (cl == NULL)
    cl = memmem(r->data, (size_t)(head_end - r->data), "content-length: ", 16);
  if (cl == NULL) return 0;
  size_t want = strtoul(cl + 16, NULL, 10);
  return r->len - (size_t)(head_end + 4 - r->data) == want;
}

// Reads what is there on every open connection for up to `ms`; marks the
// ones that end.
static void pump(struct reply* rs, int n, int ms, double t0) {
  struct pollfd* p = calloc((size_t)n, sizeof *p);
  double until = now_ms() + ms;
  for (;;) {
    int open = 0;
    for (int i = 0; i < n; ++i) {
      p[i].fd = rs[i].done ? -1 : rs[i].fd;
      p[i].events = POLLIN;
      p[i].revents = 0;
      open += !rs[i].done;
    }
    // With no time left, what is readable at once is still taken.
    double left = until - now_ms();
    if (open == 0) break;
    int ready = poll(p, (nfds_t)n, left > 0 ? (int)left + 1 : 0);
    if (ready <= 0) {
      if (left <= 0) break;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (rs[i].done || p[i].revents == 0) continue;
      if (rs[i].cap - rs[i].len < 65536) {
        rs[i].cap = rs[i].cap * 2 + 65536;
        rs[i].data = realloc(rs[i].data, rs[i].cap);
      }
      ssize_t r =
          recv(rs[i].fd, rs[i].data + rs[i].len, rs[i].cap - rs[i].len, 0);
      if (r > 0) {
        rs[i].len += (size_t)r;
        if (!complete(&rs[i])) continue;
        rs[i].done = 1;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        rs[i].done = complete(&rs[i]) ? 1 : 2;
      }
      rs[i].end_ms = now_ms() - t0;
    }
  }
  free(p);
}

// Writes reply i's body (what follows the header) to DIR/i.prom.
static void save_body(const struct reply* r, const char* dir, int i) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%d.prom", dir, i);
  FILE* f = fopen(path, "w");
  if (f == NULL) return;
  const char* head_end = r->len ? memmem(r->data, r->len, "\r\n\r\n", 4) : NULL;
  if (head_end != NULL) {
    const char* body = head_end + 4;
    fwrite(body, 1, r->len - (size_t)(body - r->data), f);
  }
  fclose(f);
}

static int cmd_inflight(int port, int n, int stagger_ms, const char* dir,
                        int watch, char** cmd) {
  struct reply* rs = calloc((size_t)n, sizeof *rs);
  static const char req[] =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    if (i > 0 && stagger_ms > 0) usleep((useconds_t)stagger_ms * 1000);
    rs[i].fd = dial(port);
    if (rs[i].fd < 0 || send_all(rs[i].fd, req, sizeof req - 1) != 0) {
      fprintf(stderr, "inflight: connection %d failed: %s\n", i,
              strerror(errno));
      return 1;
    }
  }
  // Every connection is established, so an empty accept queue means the
  // agent has taken them all.
  double deadline = now_ms() + 2e3;
  int backlog = accept_backlog(port);
  while (backlog != 0 && now_ms() < deadline) {
    usleep(1000);
    backlog = accept_backlog(port);
  }
  double t0 = now_ms();
  pump(rs, n, 0, t0);
  int answered_before = 0;
  for (int i = 0; i < n; ++i) {
    rs[i].before = rs[i].done != 0;
    answered_before += rs[i].done == 1;
  }
  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  const pid_t child = fork();
  if (child == 0) {
    execvp(cmd[0], cmd);
    _exit(127);
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fprintf(stderr, "inflight: %s failed\n", cmd[0]);
    return 1;
  }
  pump(rs, n, 30000, t0);
  double exited = -1;
  while (watch > 0 && now_ms() - t0 < 10000) {
    if (!agent_alive(watch)) {
      exited = now_ms() - t0;
      break;
    }
    usleep(1000);
  }
  int answered_after = 0, cut = 0, hung = 0;
  double last_end = 0;
  for (int i = 0; i < n; ++i) {
    save_body(&rs[i], dir, i);
    if (rs[i].done == 0) {
      ++hung;
      continue;
    }
    if (rs[i].done == 2) ++cut;
    if (rs[i].before) continue;
    if (rs[i].done == 1) ++answered_after;
    if (rs[i].end_ms > last_end) last_end = rs[i].end_ms;
  }
  printf(
      "scrapes=%d accepted=%d answered_before=%d answered_after=%d cut=%d "
      "hung=%d last_end_ms=%.0f exit_ms=%.0f cmd_at_ms=%lld\n",
      n, backlog == 0 ? n : n - backlog, answered_before, answered_after, cut,
      hung, last_end, exited,
      (long long)wall.tv_sec * 1000 + wall.tv_nsec / 1000000);
  for (int i = 0; i < n; ++i) {
    printf("%d %s %s\n", i, rs[i].before ? "before" : "after",
           rs[i].done == 1   ? "answered"
           : rs[i].done == 2 ? "cut"
                             : "hung");
    close(rs[i].fd);
  }
  return 0;
}

int main(int argc, char** argv) {
  client_setup();
  if (argc == 6 && strcmp(argv[1], "hold") == 0)
    return cmd_hold(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
  if (argc >= 9 && strcmp(argv[1], "inflight") == 0 &&
      strcmp(argv[7], "--") == 0)
    return cmd_inflight(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), argv[5],
                        atoi(argv[6]), argv + 8);
  fprintf(stderr,
          "usage: conns hold PORT IDLE SLOW SECONDS | "
          "conns inflight PORT N STAGGER_MS DIR WATCH_PID -- CMD...\n");
  return 2;
}
