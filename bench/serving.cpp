/*
 * Measures what serving a request costs in CPU by keeping the server in the measuring process and
 * curl in a child. A Serving listens on a loopback port from its own thread; CpuPerRequest fetches
 * a URL through Curl and divides the growth of CpuSeconds by the number of requests. RUSAGE_SELF
 * leaves child processes out, so curl's own work is not charged.
 */
#include "bench/serving.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/http/router.h"

namespace bench {

double CpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

bool Curl(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>("curl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Serving::Serving(std::shared_ptr<prom::ScrapeRegistry> registry,
                 http::ServerOptions options)
    : registry_(std::move(registry)) {
  auto router = std::make_shared<http::Router>();
  router->Handle("/metrics", prom::HandlerFor(*registry_));
  router->Handle("/healthz",
                 http::Handler{[](const http::Request&, http::Response& r) {
                   r.result(http::Status::ok);
                   r.body() = "{\"status\":\"ok\"}\n";
                 }});
  server_ = std::make_unique<http::Server>("127.0.0.1:0", router, nullptr,
                                           std::move(options));
  serving_ = std::async(std::launch::async,
                        [this] { return server_->ListenAndServe(); });
  // Port 0 asks the kernel for a free port, so the real one is known only once the thread has
  // bound it; waiting here lets Url() be used as soon as the constructor returns.
  while (server_->port() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Serving::~Serving() {
  server_->Shutdown(std::chrono::seconds(2));
  // The thread works on server_, so it must have returned before the members go.
  serving_.get();
}

double CpuPerRequest(const std::string& url, std::vector<std::string> args,
                     int requests, bool fresh) {
  args.insert(args.begin(), {"-s", "--fail"});
  if (fresh) args.insert(args.end(), {"-H", "Connection: close"});
  for (int i = 0; i < requests; ++i) {
    // One curl process fetches all the URLs in turn; each needs an -o of its own.
    args.insert(args.end(), {"-o", "/dev/null", url});
  }
  Curl(args);
  const double before = CpuSeconds();
  if (!Curl(args)) {
    std::fprintf(stderr, "bench: curl failed for %s\n", url.c_str());
    std::exit(1);
  }
  return (CpuSeconds() - before) / requests;
}

}  // namespace bench
