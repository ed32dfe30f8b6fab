/*
 * Asks a shared limiter once per request and turns a refusal into a 429 answer.
 */
#include "src/server/ratelimit_middleware.h"

namespace server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& r) {
    if (auto ok = limiter->Get(); !ok) {
      // Set before Fail, which takes the body from it, and RunMiddleware stops on it.
      r.Error = ok.error();
      r.Fail(http::Status::too_many_requests);
    }
  };
}

}  // namespace server
