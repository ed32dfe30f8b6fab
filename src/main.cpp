#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "src/config/command_line.h"
#include "src/exporter/registry.h"
#include "src/logger/journal_stream.h"
#include "src/logger/logger.h"
#include "src/metrics/collectors.h"
#include "src/server/server.h"

#ifndef QUILLMARK_VERSION
#define QUILLMARK_VERSION "1.0.0"
#endif

namespace {

constexpr const char* kName = "quillmark";
constexpr const char* kVersion = QUILLMARK_VERSION;

// Every scrape runs on threads of its own, and glibc gives threads arenas of
// their own up to eight per core; memory freed in one arena cannot serve
// another, so with many scrapes in flight the resident size creeps up. A cap
// of one arena per core keeps it bounded at little cost in lock contention.
//
// A scrape's large buffers (the sink's ring, a family's samples, the encoded
// body) are mapped on their own at a fixed 64 KiB threshold: glibc would
// otherwise raise the threshold after the first such free and carve them
// from the arenas, where scrapes of different sizes in flight together
// fragment the heap. Mapped, they go back to the system as each scrape ends,
// so the resident size follows the scrapes in flight and nothing more.
void TuneMalloc() {
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  ::mallopt(M_ARENA_MAX, static_cast<int>(cores));
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
}

// A busy host may hold many scrape connections open; take every descriptor
// the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The whole life of the service; returns the error that ended it.
std::optional<errors::Error> Run(std::string name, std::string version) {
  logger::InitDefaultLog();
  if (version.empty()) version = server::kDefaultVersion;
  // Never destroyed: the serving, signal and scrape tasks may outlive Run.
  static server::Server* const the_server =
      server::NewServer(std::move(name), std::move(version)).release();
  server::Server& s = *the_server;
  s.PrintVersion();
  if (auto ok = s.SetUp(); !ok) {
    logger::Error("SetUp error: {}", ok.error());
    return ok.error();
  }

  std::thread serving([&s] {
    if (auto served = s.Run(); !served) {
      logger::Error("Run error: {}", served.error());
      s.Error = served.error();
    }
    s.Exit();
  });
  s.ExitSignal.Wait();
  s.Stop();
  // Stop has ended the I/O loop (gracefully or at its time limit), so the
  // serving task is about to return.
  serving.join();
  logger::Info("Exit exporter server completed");
  return s.Error;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away must cost a write error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  TuneMalloc();
  RaiseDescriptorLimit();
  config::SetCommandLine(argc, argv);
  metrics::RegisterCollectors(*exporter::DefaultRegistry());

  if (auto failed = Run(kName, kVersion)) {
    const std::string text = failed->message() + "\n";
    (void)logger::WriteStderr(text, logger::Priority::kError);
    return 1;
  }
  return 0;
}
