#include "src/utils/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "src/logger/logger.h"

namespace utils {
namespace {

// The handler only writes the signal number into a pipe: the one thing a
// signal handler may safely do. The write end is non-blocking, so signals
// arriving after the first one simply fill the pipe and are dropped.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

void CatchTerminationSignals() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

void HandleSignals(const std::function<void()>& callback) {
  CatchTerminationSignals();
  if (g_signal_pipe[0] < 0) return;

  unsigned char signo = 0;
  while (true) {
    const ssize_t n = ::read(g_signal_pipe[0], &signo, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  logger::Info("service received signal: {}", SignalName(signo));
  static std::once_flag once;
  std::call_once(once, callback);
}

}  // namespace utils
