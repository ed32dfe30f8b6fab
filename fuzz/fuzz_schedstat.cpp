// /proc/schedstat.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/procfs/procfs.h"

// Whether the text parses is of no interest: the result is dropped, and only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  (void)procfs::ParseSchedstat(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
