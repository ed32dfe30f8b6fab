#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/prom/encode.h"

namespace prom {

// The answer's format and its full Content-Type, including "; escaping=".
struct Negotiated {
  Format format;
  std::string content_type;
};

// Picks the format from an Accept header (empty when absent). Entries go by
// q value, highest first, a specific type or subtype before a wildcard at
// equal q; the first protocol-buffer or text entry that fits wins, else text.
// The escaping scheme is the last valid "escaping" parameter among the
// entries looked at, "underscores" if none.
Negotiated NegotiateFormat(std::string_view accept);

enum class Encoding { kIdentity, kGzip, kZstd };

// Picks the compression from the Accept-Encoding header values. Offers
// identity, gzip and zstd in that order; an entry naming the offer or "*"
// with a higher q than the best so far takes it; a best q of 0 means none.
Encoding NegotiateEncoding(
    const std::vector<std::string_view>& accept_encoding);

// "gzip", "zstd", or empty for identity.
std::string_view EncodingName(Encoding e);

}  // namespace prom
