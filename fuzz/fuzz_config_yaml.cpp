// Configuration files: the first document, then both settings decoders and
// the search for a web configuration (in the text, and in the document).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/yaml_fields/yaml_fields.h"
#include "src/exporter/config_yaml.h"
#include "src/exporter/web_config_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)exporter::WebConfigKeyIn(std::string_view(text));
  const auto root = yaml_fields::LoadFirstDocument(text);
  if (!root) return 0;
  (void)exporter::WebConfigKeyIn(*root);
  (void)exporter::MisspeltWebConfigKey(*root);
  exporter::Config config;
  (void)exporter::DecodeServiceSettings(*root, config);
  config::Settings settings;
  (void)exporter::DecodeScrapeSettings(*root, settings);
  return 0;
}
