#pragma once

#include "lib/errors/error.h"
#include "src/config/settings.h"

namespace exporter {

// The second pass over the configuration file, into the scrape settings.
errors::Status Unpack(config::Settings& settings);

}  // namespace exporter
