#pragma once

#include <chrono>
#include <string_view>

#include "lib/http/message.h"
#include "lib/prom/scrape_registry.h"

namespace prom {

struct HandlerOptions {
  // A scrape that carries Prometheus' X-Prometheus-Scrape-Timeout-Seconds
  // gets a deadline (ScrapeDeadline); without the header, none.
  bool scrape_deadline = false;
};

// How long before Prometheus' scrape timeout the collectors must have
// stopped: the time the collectors after the last one cut, gathering,
// encoding and sending may take. A quarter of the timeout when that is less.
inline constexpr std::chrono::milliseconds kScrapeDeadlineMargin{500};

// The deadline of a scrape that began at `now` with the header value
// `timeout` (seconds, as Prometheus writes them: "10", "1.5"); none when the
// value is not a positive, finite number.
MetricSink::Deadline ScrapeDeadline(std::string_view timeout,
                                    std::chrono::steady_clock::time_point now);

// Gathers `registry` and answers with the exposition in the negotiated
// format and compression, or with 500 and the gathering error.
void ServeMetrics(const ScrapeRegistry& registry, const http::Request& req,
                  http::Response& res, const HandlerOptions& options = {});

// The metrics route over `registry`; it gathers on a thread of its own.
http::Handler HandlerFor(const ScrapeRegistry& registry,
                         HandlerOptions options = {});

}  // namespace prom
