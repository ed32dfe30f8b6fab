#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string_view>

namespace http {

namespace bhttp = boost::beast::http;
using Status = bhttp::status;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Where a handler runs. Inline handlers run on the I/O thread and must not
// block; the others get a thread of their own and hand the response back to
// the connection when done.
enum class Dispatch { kInline, kOwnThread };

struct Handler {
  std::function<void(const Request&, Response&)> serve = nullptr;
  Dispatch dispatch = Dispatch::kInline;
  // Told when the connection failed while its answer was being written.
  std::function<void(const Request&, std::string_view error)> write_failed =
      nullptr;
};

// Answers with a plain-text error: the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and `text`
// followed by a line end.
void WriteError(Response& res, Status status, std::string_view text);

// 404 with "404 page not found".
void NotFound(Response& res);

}  // namespace http
