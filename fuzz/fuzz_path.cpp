// Request paths: unescaping, cleaning, escaping and routing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/path.h"
#include "lib/http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Built once and shared by later inputs, since only lookups follow. The handlers are empty
  // because they are never called.
  static const http::Router router = [] {
    http::Router r;
    r.Handle("/", http::Handler{});
    r.Handle("/healthz", http::Handler{});
    r.Handle("/metrics", http::Handler{});
    r.Handle("/static/", http::Handler{});
    return r;
  }();
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // When unescaping fails there is no path, and the raw bytes are used instead, so cleaning and
  // routing run on those inputs too.
  const auto path = http::UnescapePath(raw);
  const std::string clean = http::CleanPath(path ? *path : raw);
  // A clean path stays clean.
  if (http::CleanPath(clean) != clean) __builtin_trap();
  (void)http::EscapePath(clean);
  (void)router.Find(path ? *path : raw);
  return 0;
}
