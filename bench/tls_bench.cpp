// What the secure endpoint costs the agent, measured as the agent's own CPU
// (this process, every thread; the clients are curl processes of their own):
//   - a scrape of the real collectors over one kept-alive connection, plain
//     HTTP against TLS;
//   - a full TLS handshake (ECDHE with P-256, and with X25519; no session
//     resumption), as a connection per request to /healthz;
//   - a basic-auth check that is remembered (no bcrypt), in-process.
// Prints "name value unit" lines for bench/report.
//
//   tls_bench [scrapes] [handshakes]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/serving.h"
#include "lib/http/basic_auth.h"
#include "lib/http/web_options.h"
#include "lib/prom/handler.h"
#include "lib/prom/scrape_registry.h"
#include "src/exporter/registry.h"
#include "src/metrics/collectors.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Serving;

// bcrypt of "secret" at cost 4.
constexpr const char* kSecretHash =
    "$2b$04$NzfWWaOFUgED1Znzs/6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m";

http::ServerOptions TlsOptions(const std::string& certs,
                               const std::string& curve) {
  web_config::WebConfig web;
  web.tls = true;
  web.tls_server_config.cert_file = certs + "/server.pem";
  web.tls_server_config.key_file = certs + "/server.key";
  if (!curve.empty()) web.tls_server_config.curve_preferences = {curve};
  auto options = http::NewServerOptions(web, {}, nullptr, nullptr);
  if (!options) {
    std::fprintf(stderr, "tls_bench: %s\n", options.error().message().c_str());
    std::exit(1);
  }
  return std::move(*options);
}

// The agent's CPU per request for `requests` GETs of `path`, all on one
// kept-alive connection, or each on a fresh one (a full handshake each).
double CpuPerRequest(const Serving& s, bool tls, const std::string& certs,
                     const std::string& path, int requests, bool fresh) {
  const std::string url = s.Url(tls ? "https" : "http", path);
  std::vector<std::string> args;
  if (tls) args = {"--cacert", certs + "/ca.pem", "--no-sessionid"};
  return bench::CpuPerRequest(url, args, requests, fresh);
}

}  // namespace

int main(int argc, char** argv) {
  const int scrapes = argc > 1 ? std::atoi(argv[1]) : 100;
  const int handshakes = argc > 2 ? std::atoi(argv[2]) : 300;
  char dir[] = "/tmp/quillmark-tls-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string certs = dir;
  if (std::system((std::string(QUILLMARK_SOURCE_DIR) +
                   "/tests/peers/make-test-certs.sh " + certs)
                      .c_str()) != 0) {
    return 1;
  }

  auto exporter = std::make_shared<exporter::Registry>();
  metrics::RegisterCollectors(*exporter);
  auto registry = std::make_shared<prom::ScrapeRegistry>();
  registry->Register(exporter);
  // The collectors of absent peers log their failures on every scrape.
  std::fflush(stderr);

  {
    Serving plain(registry, {});
    Serving tls(registry, TlsOptions(certs, ""));
    // Alternate the two, so a change in the machine's load hits both.
    double plain_cpu = 0, tls_cpu = 0;
    for (int round = 0; round < 3; ++round) {
      plain_cpu +=
          CpuPerRequest(plain, false, certs, "/metrics", scrapes, false);
      tls_cpu += CpuPerRequest(tls, true, certs, "/metrics", scrapes, false);
    }
    std::printf("scrape_cpu_plain %.1f us\n", plain_cpu / 3 * 1e6);
    std::printf("scrape_cpu_tls %.1f us\n", tls_cpu / 3 * 1e6);
    std::printf("scrape_tls_ratio %.3f x\n", tls_cpu / plain_cpu);
  }
  {
    Serving plain(registry, {});
    const double base =
        CpuPerRequest(plain, false, certs, "/healthz", handshakes, true);
    for (const char* curve : {"P-256", "X25519"}) {
      Serving tls(registry, TlsOptions(certs, curve));
      const double each =
          CpuPerRequest(tls, true, certs, "/healthz", handshakes, true);
      std::printf("handshake_cpu_%s %.1f us\n", curve, (each - base) * 1e6);
    }
  }
  {
    auto auth = http::BasicAuth::New({{"prometheus", kSecretHash}});
    const http::Credentials c{"prometheus", "secret"};
    (*auth)->Check(c);
    constexpr int kChecks = 1'000'000;
    int passed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kChecks; ++i) passed += (*auth)->Cached(c) ? 1 : 0;
    const double ns =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
        kChecks;
    std::printf("auth_cached_check %.0f ns\n", passed == kChecks ? ns : -1.0);
  }
  std::system(("rm -rf " + certs).c_str());
  return 0;
}
