// Runs one service-manager collector once and writes its text exposition to
// standard output: `collect_once systemd|logind <system bus> [<private bus>]`.
// Tests run it inside a sandbox's namespaces, where an address means what it
// means to a process there.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/prom/encode.h"
#include "lib/prom/scrape_registry.h"
#include "src/exporter/registry.h"
#include "src/metrics/logind.h"
#include "src/metrics/systemd/collector.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: collect_once systemd|logind <system bus> "
                 "[<private bus>]\n");
    return 2;
  }
  const std::string which = argv[1];
  auto registry = std::make_shared<exporter::Registry>();
  if (which == "systemd") {
    registry->Register(metrics::NewSystemdCollector(
        argv[2], argc > 3 ? argv[3] : metrics::kSystemdPrivateBus));
  } else {
    registry->Register(metrics::NewLogindCollector(argv[2]));
  }
  prom::ScrapeRegistry scrape;
  scrape.Register(registry);
  const prom::GatherResult g = scrape.Gather();
  if (g.error) return 3;
  std::string out;
  for (const auto& f : g.families) prom::EncodeText(f, out);
  return ::write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size())
             ? 0
             : 1;
}
