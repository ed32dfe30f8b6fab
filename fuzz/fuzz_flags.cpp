// Command lines: the input split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Each pass takes the text up to the next NUL: "a\0\0b" gives "a", "" and "b". A trailing NUL
  // adds no empty argument, since nothing is left after it.
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // Declared before the set, so it is destroyed after it.
  config::FlagValues values;
  const flags::FlagSet set = config::NewFlagSet("quillmark", values);
  (void)set.Parse(args);
  return 0;
}
