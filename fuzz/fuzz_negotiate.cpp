// Accept and Accept-Encoding headers: the first line is Accept, every
// further line one Accept-Encoding value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/prom/negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Without a newline this is npos: the whole input is then the Accept value and the loop below
  // does not run.
  const auto eol = rest.find('\n');
  (void)prom::NegotiateFormat(rest.substr(0, eol));
  std::vector<std::string_view> encodings;
  // Each pass drops the current line and takes the next: "a\nb\nc" gives "b" and "c". A trailing
  // newline yields one last empty value.
  while (eol != std::string_view::npos && !rest.empty()) {
    rest.remove_prefix(rest.find('\n') == std::string_view::npos
                           ? rest.size()
                           : rest.find('\n') + 1);
    encodings.push_back(rest.substr(0, rest.find('\n')));
    if (rest.find('\n') == std::string_view::npos) break;
  }
  (void)prom::NegotiateEncoding(encodings);
  return 0;
}
