#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "lib/errors/error.h"
#include "lib/xmlrpc/value.h"

namespace xmlrpc {

// An answer larger than this is refused: far above what a process manager
// sends (supervisord answers about 1 KiB per process), small enough that a
// broken or hostile endpoint cannot make the agent hold much memory.
inline constexpr std::size_t kMaxBody = 16 << 20;

// An XML-RPC client of one plain-HTTP endpoint ("http://host:port/path").
//
// Thread safety: Call may run on any number of threads at once; each call
// has its own connection.
class Client {
 public:
  // Each call, from connecting to the end of the answer, is bounded by
  // `limit`.
  explicit Client(std::string url,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Calls `method` without parameters, stopping at `deadline` when that
  // comes before the limit. A non-2xx answer fails with "Bad Request";
  // transport failures with "Post \"<url>\": <reason>", "scrape deadline
  // reached" when the deadline ended the call.
  errors::Result<Value> Call(
      const std::string& method,
      std::optional<std::chrono::steady_clock::time_point> deadline =
          std::nullopt) const;

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::string host_;
  std::string port_;
  std::string target_;
  std::chrono::milliseconds limit_;
};

}  // namespace xmlrpc
