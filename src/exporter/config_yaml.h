#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "src/config/settings.h"
#include "src/exporter/config.h"

namespace exporter {

// Fills the service settings from the top-level mapping of a configuration
// document, key by key: absent keys keep their value, unknown keys are
// ignored, a null document changes nothing.
errors::Status DecodeServiceSettings(const YAML::Node& root, Config& config);

// The same for the scrape settings (scrape_uri, insecure).
errors::Status DecodeScrapeSettings(const YAML::Node& root,
                                    config::Settings& settings);

// Every key the two decode, in their order; those below "log" as
// "log.level" and so on.
std::vector<std::string> KnownKeys();

}  // namespace exporter
