#include <gtest/gtest.h>

#include <string>

#include "lib/text/quote.h"
#include "lib/text/utf8.h"

namespace text {
namespace {

TEST(QuoteTest, EscapesLikeAGoQuotedString) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"line\n", R"("line\n")"},
      {"tab\tquote\"back\\slash", R"("tab\tquote\"back\\slash")"},
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Utf8Test, ValidatesText) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("ascii"));
  EXPECT_TRUE(ValidUtf8("\xe2\x82\xac \xef\xbf\xbd \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUtf8("\xff"));
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUtf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(ValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

// ASCII text is checked a word at a time: a bad byte, or a good two-byte
// character, must be judged alike at every position of every length.
TEST(Utf8Test, JudgesEveryPositionOfShortAndLongText) {
  for (std::size_t n = 1; n <= 20; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << n << ", at " << at);
      std::string text(n, 'a');
      EXPECT_TRUE(ValidUtf8(text));
      text[at] = '\xff';
      EXPECT_FALSE(ValidUtf8(text));
      text.replace(at, 1, "\xc3\xa9");
      EXPECT_TRUE(ValidUtf8(text));
    }
  }
}

}  // namespace
}  // namespace text
