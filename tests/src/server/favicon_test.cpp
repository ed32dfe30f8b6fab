/*
 * Decodes the icon's headers field by field and then checks that ServeHTTP sends the same bytes.
 */
#include "src/server/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace server {
namespace {

// Reads `bytes` bytes at `at` as a little-endian number, highest byte first: A8 10 becomes 0x10A8,
// or 4264. The cast keeps bytes above 0x7F from being sign-extended.
std::uint32_t Le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) |
        static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

TEST(FaviconTest, OneThirtyTwoPixelBitmapIcon) {
  const std::string_view ico = NewFavicon().body();
  // 22 bytes of directory, 40 of header, 32*32*4 of pixels and 32*4 of mask.
  ASSERT_EQ(ico.size(), 4286u);
  // ICONDIR
  EXPECT_EQ(Le(ico, 0, 2), 0u);
  EXPECT_EQ(Le(ico, 2, 2), 1u);  // icon
  EXPECT_EQ(Le(ico, 4, 2), 1u);  // one image
  // ICONDIRENTRY
  EXPECT_EQ(Le(ico, 6, 1), 32u);
  EXPECT_EQ(Le(ico, 7, 1), 32u);
  EXPECT_EQ(Le(ico, 10, 2), 1u);
  EXPECT_EQ(Le(ico, 12, 2), 32u);
  EXPECT_EQ(Le(ico, 14, 4), 4286u - 22u);
  EXPECT_EQ(Le(ico, 18, 4), 22u);
  // BITMAPINFOHEADER, not a PNG
  EXPECT_EQ(Le(ico, 22, 4), 40u);
  EXPECT_EQ(Le(ico, 26, 4), 32u);
  // An icon's bitmap height counts the image and its mask, 32 rows each.
  EXPECT_EQ(Le(ico, 30, 4), 64u);
  EXPECT_EQ(Le(ico, 36, 2), 32u);
  EXPECT_EQ(Le(ico, 38, 4), 0u);

  http::Request req;
  http::Response res;
  NewFavicon().ServeHTTP(req, res);
  EXPECT_EQ(res.result(), http::Status::ok);
  EXPECT_EQ(res[http::bhttp::field::content_type], "image/x-icon");
  EXPECT_EQ(res.body(), ico);
}

}  // namespace
}  // namespace server
