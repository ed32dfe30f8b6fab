// Web configuration files: the strict decoding of every section.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/web_config/web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  (void)web_config::Decode(
      std::string(reinterpret_cast<const char*>(data), size), "/nonexistent");
  return 0;
}
