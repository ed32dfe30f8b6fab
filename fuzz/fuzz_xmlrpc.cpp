// XML-RPC answers, decoded as the supervisord collector does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/xmlrpc/decode.h"
#include "src/metrics/supervisord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto value = xmlrpc::DecodeResponse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  // Only an answer that decodes reaches the second decoder, which thus sees just the kinds of
  // value that the first can produce.
  if (value) (void)metrics::decodeProcessInfo(*value);
  return 0;
}
