/*
 * Checks the exact bytes of the health reply, including the closing newline.
 */
#include "src/server/healthz.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(HealthzTest, CompactJsonWithHtmlCharactersEscaped) {
  struct Case {
    std::string_view message, want;
  };
  constexpr Case kCases[] = {
      {"quillmark is running normally.",
       "{\"status\":\"ok\",\"message\":\"quillmark is running normally.\"}\n"},
      {"<b>&</b> is running normally.",
       "{\"status\":\"ok\",\"message\":\"\\u003cb\\u003e\\u0026\\u003c/"
       "b\\u003e "
       "is running normally.\"}\n"},
      {"q\"uote\\ \n\t\x01",
       "{\"status\":\"ok\",\"message\":\"q\\\"uote\\\\ \\n\\t\\u0001\"}\n"},
      {"caf\xc3\xa9 \xff",
       "{\"status\":\"ok\",\"message\":\"caf\xc3\xa9 \\ufffd\"}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(EncodeHealthz("ok", c.message), c.want);
  }
}

}  // namespace
}  // namespace server
