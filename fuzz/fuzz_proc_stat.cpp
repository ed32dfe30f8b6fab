// /proc/<pid>/stat lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/procfs/procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Covers exactly size bytes with no NUL promised after them, so parsing must go by the length.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)procfs::ParseProcessStat(text);
  return 0;
}
