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
  auto data = yaml_fields::ReadFile(path);
  if (!data) {
    logger::Error("Failed to open config file: {}", data.error());
    return std::unexpected(data.error());
  }
  QM_ASSIGN_OR_RETURN(const YAML::Node root,
                      yaml_fields::LoadFirstDocument(*data));
  // A file without a document is the end of input to a streaming reader.
  if (root.IsNull()) return std::unexpected(errors::Error("EOF"));
  config::Settings decoded = settings;
  QM_RETURN_IF_ERROR(DecodeScrapeSettings(root, decoded));
  settings = std::move(decoded);
  return errors::Ok();
}

}  // namespace exporter
