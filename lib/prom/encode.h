#pragma once

#include <string>
#include <string_view>

#include "lib/prom/scrape_registry.h"

namespace prom {

// The exposition formats the metrics route offers.
enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompact };

// Appends one family in `format`.
void Encode(Format format, const MetricFamily& family, std::string& out);

// The Prometheus text format 0.0.4: HELP and TYPE lines, then one line per
// sample with its labels sorted by name.
void EncodeText(const MetricFamily& family, std::string& out);

}  // namespace prom
