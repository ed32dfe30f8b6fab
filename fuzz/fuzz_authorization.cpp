// Authorization header values: the Basic scheme and its base64.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/http/basic_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  (void)http::ParseBasicAuthorization(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
