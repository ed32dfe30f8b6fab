#pragma once

#include <string>

#include "lib/errors/error.h"
#include "src/config/settings.h"

namespace exporter {

// The second pass over the configuration file at `path`, into the scrape
// settings. A missing file is logged and is no error; an unreadable or
// undecodable one returns the error and leaves `settings` unchanged.
errors::Status Unpack(const std::string& path, config::Settings& settings);

}  // namespace exporter
