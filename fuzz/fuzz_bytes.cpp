// Byte sizes of the log settings ("10MB", "1.5GiB").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/logger/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  (void)logger::ParseBytes(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
