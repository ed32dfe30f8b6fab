#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/prom/negotiate.h"

namespace prom {

// Appends a response body to a string piece by piece, compressing on the
// way, so the uncompressed body is never held whole.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual errors::Status Write(std::string_view data) = 0;
  // Ends the stream; nothing may be written afterwards.
  virtual errors::Status Finish() = 0;
};

// gzip at the default level, zstd at the fastest, identity as it is.
std::unique_ptr<BodyWriter> NewBodyWriter(Encoding encoding, std::string& out);

}  // namespace prom
