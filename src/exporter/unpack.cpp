#include "src/exporter/unpack.h"

namespace exporter {

errors::Status Unpack(config::Settings&) {
  // No configuration file is read yet: the scrape settings keep their
  // defaults.
  return errors::Ok();
}

}  // namespace exporter
