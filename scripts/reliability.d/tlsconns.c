// TLS client for scripts/reliability, all on 127.0.0.1. It does not check
// the server's certificate: it only loads the server.
//
//   tlsconns hold PORT IDLE SLOW SECONDS
//       Opens IDLE+SLOW connections and drives all their TLS handshakes at
//       once, without blocking, so that a connection still waiting in the
//       server's accept queue finishes its handshake whenever the server
//       takes it. After its handshake an idle connection sends nothing; a
//       slow one sends a request line and then one header byte every 2 s,
//       never ending the header. Holds until the server has closed every
//       connection, SECONDS have passed, or SIGTERM/SIGINT; then prints
//         done idle=N slow=N connected=N handshaken=N closed_by_server=N
//           closed_in_handshake=N open_at_end=N handshake_ms=FIRST/P50/LAST
//           idle_close_ms=MIN/P50/MAX slow_close_ms=MIN/P50/MAX
//           last_close_ms=N
//       handshake_ms from the start; idle_close_ms from a connection's
//       handshake to the server's close; slow_close_ms from the first byte
//       of its request to the close; last_close_ms from the start ("-" when
//       there is none).
//
//   tlsconns flood PORT CONNS SECONDS PATH AUTHORIZATION
//       CONNS connections, each on a thread of its own, send GET PATH with
//       that Authorization header value back to back for SECONDS, kept alive
//       and opened again when the server closes one. Prints
//         done requests=N status_200=N status_401=N status_429=N
//           status_other=N failed=N connects=N ms=P50/P90/MAX
//       failed: requests with no whole answer (reset, cut, 30 s time-out);
//       ms: from sending a request to the end of its answer.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "client.h"

static SSL_CTX* client_context(void) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL) {
    ERR_print_errors_fp(stderr);
    exit(1);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  // Every connection makes a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

// "MIN/P50/MAX" of n values (sorted in place), or "-".
static void spread(double* v, int n, char* out, size_t size) {
  if (n == 0) {
    snprintf(out, size, "-");
    return;
  }
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  snprintf(out, size, "%.0f/%.0f/%.0f", v[0], v[(n - 1) / 2], v[n - 1]);
}

// --- hold ----------------------------------------------------------------

enum state { kUnconnected, kHandshake, kOpen, kClosed };

struct held {
  int fd;
  SSL* ssl;
  enum state state;
  int slow;
  int handshaken;
  double handshake_at, first_byte_at, closed_at;  // ms from the start
};

static void close_held(struct held* h, double t) {
  h->state = kClosed;
  h->closed_at = t;
}

// Drives a handshake on; returns the events to wait for.
static short drive_handshake(struct held* h, double t0) {
  static const char line[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  int r = SSL_do_handshake(h->ssl);
  if (r == 1) {
    h->state = kOpen;
    h->handshaken = 1;
    h->handshake_at = now_ms() - t0;
    if (h->slow) {
      // A few dozen bytes into an empty socket buffer: written at once.
      if (SSL_write(h->ssl, line, sizeof line - 1) <= 0) {
        close_held(h, now_ms() - t0);
        return 0;
      }
      h->first_byte_at = now_ms() - t0;
    }
    return POLLIN;
  }
  switch (SSL_get_error(h->ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    default:
      ERR_clear_error();
      close_held(h, now_ms() - t0);
      return 0;
  }
}

// Reads what the server sent on an open connection; notes its close.
static void read_open(struct held* h, double t0) {
  char buf[4096];
  for (;;) {
    int r = SSL_read(h->ssl, buf, sizeof buf);
    if (r > 0) continue;
    int e = SSL_get_error(h->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    ERR_clear_error();
    close_held(h, now_ms() - t0);
    return;
  }
}

static int cmd_hold(int port, int idle, int slow, int seconds) {
  int total = idle + slow;
  struct held* hs = calloc((size_t)total, sizeof *hs);
  struct pollfd* p = calloc((size_t)total, sizeof *p);
  double* v = calloc((size_t)total, sizeof *v);
  SSL_CTX* ctx = client_context();
  double t0 = now_ms();
  int connected = 0;
  // Every connection first, so that those beyond what the server takes wait
  // in its accept queue in this order.
  for (int i = 0; i < total && !stop_requested; ++i) {
    hs[i].slow = i >= idle;
    hs[i].fd = dial(port);
    if (hs[i].fd < 0) continue;
    fcntl(hs[i].fd, F_SETFL, fcntl(hs[i].fd, F_GETFL) | O_NONBLOCK);
    hs[i].ssl = SSL_new(ctx);
    SSL_set_fd(hs[i].ssl, hs[i].fd);
    SSL_set_connect_state(hs[i].ssl);
    hs[i].state = kHandshake;
    ++connected;
  }
  for (int i = 0; i < total; ++i) {
    p[i].fd = -1;
    if (hs[i].state == kHandshake) p[i].events = drive_handshake(&hs[i], t0);
  }
  double end = t0 + seconds * 1e3, next_byte = t0 + 2e3;
  while (!stop_requested && now_ms() < end) {
    int live = 0;
    for (int i = 0; i < total; ++i) {
      int on = hs[i].state == kHandshake || hs[i].state == kOpen;
      live += on;
      p[i].fd = on ? hs[i].fd : -1;
      p[i].revents = 0;
    }
    if (live == 0) break;
    int ready = poll(p, (nfds_t)total, 50);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; ready > 0 && i < total; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      if (hs[i].state == kHandshake) {
        p[i].events = drive_handshake(&hs[i], t0);
      } else {
        read_open(&hs[i], t0);
        p[i].events = POLLIN;
      }
    }
    if (now_ms() < next_byte) continue;
    next_byte += 2e3;
    for (int i = idle; i < total; ++i) {
      if (hs[i].state == kOpen && SSL_write(hs[i].ssl, "x", 1) <= 0) {
        ERR_clear_error();
        close_held(&hs[i], now_ms() - t0);
      }
    }
  }
  int handshaken = 0, closed = 0, closed_in_handshake = 0, open = 0;
  double last_close = -1;
  for (int i = 0; i < total; ++i) {
    handshaken += hs[i].handshaken;
    if (hs[i].state == kClosed) {
      ++closed;
      closed_in_handshake += !hs[i].handshaken;
      if (hs[i].closed_at > last_close) last_close = hs[i].closed_at;
    } else if (hs[i].state != kUnconnected) {
      ++open;
    }
  }
  char hs_ms[64], idle_ms[64], slow_ms[64];
  int n = 0;
  for (int i = 0; i < total; ++i)
    if (hs[i].handshaken) v[n++] = hs[i].handshake_at;
  spread(v, n, hs_ms, sizeof hs_ms);
  n = 0;
  for (int i = 0; i < idle; ++i)
    if (hs[i].handshaken && hs[i].state == kClosed)
      v[n++] = hs[i].closed_at - hs[i].handshake_at;
  spread(v, n, idle_ms, sizeof idle_ms);
  n = 0;
  for (int i = idle; i < total; ++i)
    if (hs[i].handshaken && hs[i].state == kClosed && hs[i].first_byte_at > 0)
      v[n++] = hs[i].closed_at - hs[i].first_byte_at;
  spread(v, n, slow_ms, sizeof slow_ms);
  char last[32];
  if (last_close < 0)
    snprintf(last, sizeof last, "-");
  else
    snprintf(last, sizeof last, "%.0f", last_close);
  printf(
      "done idle=%d slow=%d connected=%d handshaken=%d closed_by_server=%d "
      "closed_in_handshake=%d open_at_end=%d handshake_ms=%s "
      "idle_close_ms=%s slow_close_ms=%s last_close_ms=%s\n",
      idle, slow, connected, handshaken, closed, closed_in_handshake, open,
      hs_ms, idle_ms, slow_ms, last);
  for (int i = 0; i < total; ++i) {
    if (hs[i].ssl != NULL) SSL_free(hs[i].ssl);
    if (hs[i].fd >= 0 && hs[i].state != kUnconnected) close(hs[i].fd);
  }
  SSL_CTX_free(ctx);
  free(v);
  free(p);
  free(hs);
  return 0;
}

// --- flood ---------------------------------------------------------------

static struct {
  int port;
  double end;
  const char* request;
  size_t request_len;
  SSL_CTX* ctx;
} flood;

struct worker {
  pthread_t thread;
  long requests, s200, s401, s429, other, failed, connects;
  double* ms;
  long n_ms, cap_ms;
};

// Reads one answer: its status, or 0 when none came whole. Sets *closed when
// the server said it closes or did close. `fresh`: the first request on a
// new connection, where a close before any byte is a failure and not a
// kept-alive connection the server let go.
static int read_answer(SSL* ssl, int* closed, int* retry, int fresh) {
  char buf[16384 + 1];
  size_t len = 0;
  long want = -1;
  size_t head = 0;
  int status = 0;
  *closed = 0;
  *retry = 0;
  for (;;) {
    if (want < 0) {
      buf[len] = 0;
      char* end = strstr(buf, "\r\n\r\n");
      if (end != NULL) {
        head = (size_t)(end + 4 - buf);
        end[2] = 0;  // the head alone, each line ending in CRLF
        if (sscanf(buf, "HTTP/1.%*d %d", &status) != 1) return 0;
        want = 0;
        for (char* l = buf; *l != 0;) {
          char* eol = strstr(l, "\r\n");
          *eol = 0;
          if (strncasecmp(l, "content-length:", 15) == 0)
            want = strtol(l + 15, NULL, 10);
          if (strncasecmp(l, "connection:", 11) == 0 &&
              strcasestr(l, "close") != NULL)
            *closed = 1;
          l = eol + 2;
        }
      }
    }
    if (want >= 0) {
      // The body is only counted: what is past the head is dropped.
      if ((long)(len - head) >= want) return status;
      want -= (long)(len - head);
      len = head = 0;
    }
    if (len == sizeof buf - 1) return 0;
    int r = SSL_read(ssl, buf + len, (int)(sizeof buf - 1 - len));
    if (r <= 0) {
      ERR_clear_error();
      *closed = 1;
      if (len == 0 && want < 0 && !fresh) *retry = 1;
      return 0;
    }
    len += (size_t)r;
  }
}

static void* flood_worker(void* arg) {
  struct worker* w = arg;
  SSL* ssl = NULL;
  int fd = -1, fresh = 0;
  while (!stop_requested && now_ms() < flood.end) {
    if (ssl == NULL) {
      fd = dial(flood.port);
      if (fd < 0) {
        ++w->failed;
        usleep(10000);
        continue;
      }
      struct timeval tv = {.tv_sec = 30};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ssl = SSL_new(flood.ctx);
      SSL_set_fd(ssl, fd);
      ++w->connects;
      if (SSL_connect(ssl) != 1) {
        ERR_clear_error();
        ++w->failed;
        SSL_free(ssl);
        close(fd);
        ssl = NULL;
        continue;
      }
      fresh = 1;
    }
    double sent = now_ms();
    int closed = 1, retry = 0, status = 0;
    if (SSL_write(ssl, flood.request, (int)flood.request_len) ==
        (int)flood.request_len) {
      status = read_answer(ssl, &closed, &retry, fresh);
    } else {
      ERR_clear_error();
      retry = !fresh;
    }
    fresh = 0;
    if (status != 0) {
      ++w->requests;
      if (status == 200)
        ++w->s200;
      else if (status == 401)
        ++w->s401;
      else if (status == 429)
        ++w->s429;
      else
        ++w->other;
      if (w->n_ms == w->cap_ms) {
        w->cap_ms = w->cap_ms * 2 + 256;
        w->ms = realloc(w->ms, (size_t)w->cap_ms * sizeof *w->ms);
      }
      w->ms[w->n_ms++] = now_ms() - sent;
    } else if (!retry) {
      ++w->requests;
      ++w->failed;
    }
    if (closed) {
      SSL_free(ssl);
      close(fd);
      ssl = NULL;
    }
  }
  if (ssl != NULL) {
    SSL_free(ssl);
    close(fd);
  }
  return NULL;
}

static int cmd_flood(int port, int conns, int seconds, const char* path,
                     const char* authorization) {
  char* request = NULL;
  int n = asprintf(&request,
                   "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Authorization: %s\r\n\r\n",
                   path, authorization);
  if (n < 0) return 1;
  flood.port = port;
  flood.request = request;
  flood.request_len = (size_t)n;
  flood.ctx = client_context();
  flood.end = now_ms() + seconds * 1e3;
  struct worker* ws = calloc((size_t)conns, sizeof *ws);
  for (int i = 0; i < conns; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    if (pthread_create(&ws[i].thread, &attr, flood_worker, &ws[i]) != 0) {
      fprintf(stderr, "flood: thread %d: %s\n", i, strerror(errno));
      return 1;
    }
    pthread_attr_destroy(&attr);
  }
  struct worker sum = {0};
  for (int i = 0; i < conns; ++i) {
    pthread_join(ws[i].thread, NULL);
    sum.requests += ws[i].requests;
    sum.s200 += ws[i].s200;
    sum.s401 += ws[i].s401;
    sum.s429 += ws[i].s429;
    sum.other += ws[i].other;
    sum.failed += ws[i].failed;
    sum.connects += ws[i].connects;
    sum.n_ms += ws[i].n_ms;
  }
  double* all = calloc((size_t)sum.n_ms + 1, sizeof *all);
  long k = 0;
  for (int i = 0; i < conns; ++i) {
    memcpy(all + k, ws[i].ms, (size_t)ws[i].n_ms * sizeof *all);
    k += ws[i].n_ms;
    free(ws[i].ms);
  }
  char ms[64];
  if (k == 0) {
    snprintf(ms, sizeof ms, "-");
  } else {
    qsort(all, (size_t)k, sizeof *all, cmp_double);
    long p90 = (long)(k * 0.9 + 0.5) - 1;
    snprintf(ms, sizeof ms, "%.0f/%.0f/%.0f", all[(k - 1) / 2],
             all[p90 < 0 ? 0 : p90], all[k - 1]);
  }
  printf(
      "done requests=%ld status_200=%ld status_401=%ld status_429=%ld "
      "status_other=%ld failed=%ld connects=%ld ms=%s\n",
      sum.requests, sum.s200, sum.s401, sum.s429, sum.other, sum.failed,
      sum.connects, ms);
  free(all);
  free(ws);
  free(request);
  SSL_CTX_free(flood.ctx);
  return 0;
}

int main(int argc, char** argv) {
  client_setup();
  if (argc == 6 && strcmp(argv[1], "hold") == 0)
    return cmd_hold(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
  if (argc == 7 && strcmp(argv[1], "flood") == 0)
    return cmd_flood(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), argv[5],
                     argv[6]);
  fprintf(stderr,
          "usage: tlsconns hold PORT IDLE SLOW SECONDS | "
          "tlsconns flood PORT CONNS SECONDS PATH AUTHORIZATION\n");
  return 2;
}
