#pragma once

#include <cstdint>
#include <string>

#include "src/exporter/registry.h"
#include "src/logger/config.h"

namespace exporter {

// The service settings: built-in defaults first, then the configuration file.
struct Config {
  logger::Config Logging;
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
  // Opt-in: a web configuration file (TLS, basic auth, extra headers) in
  // the format Prometheus reads; empty: plain HTTP.
  std::string WebConfigFile;
  // Opt-in: collectors switched on or off by name; absent: every one on.
  CollectorChoice Collectors;
  // Opt-in: metrics about the agent itself (process_*, quillmark_*).
  bool SelfMetrics = false;
  // Opt-in: collectors that wait on peers stop in time for Prometheus'
  // scrape timeout (X-Prometheus-Scrape-Timeout-Seconds).
  bool ScrapeDeadline = false;
  // Opt-in: settings of single collectors.
  CollectorSettings CollectorOptions;
};

}  // namespace exporter
