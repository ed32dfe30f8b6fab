#pragma once

#include <memory>

#include "src/ratelimit/rate_limiter.h"
#include "src/server/request.h"

namespace server {

// The rate-limit middleware: a request that finds no token is answered 429
// with "rate limited".
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace server
