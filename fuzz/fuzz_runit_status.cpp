// runit supervise/status files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/metrics/runit.h"

// The input may be empty or of any other length; the result is dropped, as only crashes matter
// here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  (void)metrics::decodeRunitStatus(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
