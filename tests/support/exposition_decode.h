#pragma once

// Decoding what the /metrics handler sends: its two compressions and the
// length-delimited protocol-buffer format.

#include <string>
#include <vector>

#include "lib/prom/metrics.pb.h"

namespace test_support {

// The gzip stream `in` decompressed; a failed check of the test when it is
// not a whole, valid stream.
std::string Gunzip(const std::string& in);
// The zstd frame(s) `in` decompressed, likewise.
std::string Unzstd(const std::string& in);
// The MetricFamily messages of a length-delimited stream, in order.
std::vector<io::prometheus::client::MetricFamily> DecodeDelimited(
    const std::string& data);

}  // namespace test_support
