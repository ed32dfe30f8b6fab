#pragma once

#include <string>

namespace config {

// The scrape settings, decoded from the configuration file; the command line
// may override ScrapeUri. Carried and validated, they steer nothing.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace config
