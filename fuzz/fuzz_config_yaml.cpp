// Configuration files: the first document, then both settings decoders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/yaml_fields/yaml_fields.h"
#include "src/exporter/config_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto root = yaml_fields::LoadFirstDocument(
      std::string(reinterpret_cast<const char*>(data), size));
  if (!root) return 0;
  exporter::Config config;
  (void)exporter::DecodeServiceSettings(*root, config);
  config::Settings settings;
  (void)exporter::DecodeScrapeSettings(*root, settings);
  return 0;
}
