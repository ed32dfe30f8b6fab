#include "lib/prom/handler.h"

namespace prom {

http::Handler HandlerFor(ScrapeRegistry& registry) {
  return http::Handler{
      .serve =
          [&registry](const http::Request&, http::Response& res) {
            (void)registry;
            res.result(http::Status::ok);
            res.set(http::bhttp::field::content_type,
                    "text/plain; version=0.0.4; charset=utf-8; "
                    "escaping=underscores");
          },
      .dispatch = http::Dispatch::kOwnThread};
}

}  // namespace prom
