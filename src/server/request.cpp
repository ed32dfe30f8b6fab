/*
 * Passes one Request through the middleware in turn until one leaves an Error, whose text Fail
 * writes as the answer.
 */
#include "src/server/request.h"

namespace server {

void Request::Fail(http::Status code) {
  ResponseWriter.set(http::bhttp::field::content_type, "text/html");
  ResponseWriter.result(code);
  ResponseWriter.body() = Error ? Error->message() : std::string();
}

bool RunMiddleware(const std::vector<HandlerFunc>& handlers,
                   const http::Request& req, http::Response& res) {
  Request r{req, res, std::nullopt, handlers};
  for (const HandlerFunc& h : handlers) {
    h(r);
    // Error alone ends the chain: a middleware that calls Fail without setting it lets the next
    // one run.
    if (r.Error) return false;
  }
  return true;
}

}  // namespace server
