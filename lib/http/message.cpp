/*
 * Fills a response with a plain-text error, replacing its status and body; NotFound goes through
 * WriteError and so carries the same headers.
 */
#include "lib/http/message.h"

namespace http {

void WriteError(Response& res, Status status, std::string_view text) {
  res.result(status);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(text);
  res.body().push_back('\n');
}

void NotFound(Response& res) {
  WriteError(res, Status::not_found, "404 page not found");
}

}  // namespace http
