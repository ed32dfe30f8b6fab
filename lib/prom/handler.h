#pragma once

#include "lib/http/message.h"
#include "lib/prom/scrape_registry.h"

namespace prom {

// The metrics route over `registry`: gathers on a thread of its own and
// answers with the exposition.
http::Handler HandlerFor(ScrapeRegistry& registry);

}  // namespace prom
