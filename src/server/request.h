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
};

}  // namespace server
