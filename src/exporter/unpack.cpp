#include "src/exporter/unpack.h"

#include <sys/stat.h>

#include "lib/yaml_fields/yaml_fields.h"
#include "src/exporter/config_yaml.h"
#include "src/logger/logger.h"

namespace exporter {

errors::Status Unpack(const std::string& path, config::Settings& settings) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logger::Error("{} file not found", path);
    return errors::Ok();
  }
  bool opened = false;
  auto data = yaml_fields::ReadFile(path, &opened);
  if (!data) {
    // Only a failure to open is reported here; a read failure is the
    // reader's error, which the caller reports.
    if (!opened) logger::Error("Failed to open config file: {}", data.error());
    return std::unexpected(data.error());
  }
  QM_ASSIGN_OR_RETURN(const YAML::Node root,
                      yaml_fields::LoadFirstDocument(*data));
  // A file without a document is the end of input to a streaming reader;
  // a null document decodes to no change.
  if (root.IsNull() && !yaml_fields::HoldsDocument(*data)) {
    return std::unexpected(errors::Error("EOF"));
  }
  config::Settings decoded = settings;
  QM_RETURN_IF_ERROR(DecodeScrapeSettings(root, decoded));
  settings = std::move(decoded);
  return errors::Ok();
}

}  // namespace exporter
