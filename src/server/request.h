#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/message.h"

namespace server {

struct Request;

// A request middleware.
using HandlerFunc = std::function<void(Request&)>;

// What a middleware works on: the request, the response being written, the
// error that made a middleware fail it, and the middleware that applies.
struct Request {
  const http::Request& request;
  http::Response& ResponseWriter;
  std::optional<errors::Error> Error;
  const std::vector<HandlerFunc>& handlers;

  // Answers with `code` and the text of Error (no line end) as an HTML body.
  void Fail(http::Status code);
};

// Runs `handlers` in order ahead of the routes, stopping at the first that
// sets the request's Error; false when one did (it has answered).
bool RunMiddleware(const std::vector<HandlerFunc>& handlers,
                   const http::Request& req, http::Response& res);

}  // namespace server
