#pragma once

#include "lib/http/message.h"
#include "lib/prom/scrape_registry.h"

namespace prom {

// Gathers `registry` and answers with the exposition in the negotiated
// format and compression, or with 500 and the gathering error.
void ServeMetrics(const ScrapeRegistry& registry, const http::Request& req,
                  http::Response& res);

// The metrics route over `registry`; it gathers on a thread of its own.
http::Handler HandlerFor(const ScrapeRegistry& registry);

}  // namespace prom
