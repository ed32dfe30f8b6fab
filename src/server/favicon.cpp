#include "src/server/favicon.h"

#include <cstdint>

namespace server {
namespace {

constexpr int kSide = 32;
constexpr std::size_t kHeaderSize = 6 + 16;  // ICONDIR + one ICONDIRENTRY
constexpr std::size_t kInfoSize = 40;        // BITMAPINFOHEADER
constexpr std::size_t kPixelBytes = kSide * kSide * 4;
constexpr std::size_t kMaskBytes =
    kSide * 4;  // 1 bit per pixel, rows of 4 bytes
constexpr std::size_t kImageSize = kInfoSize + kPixelBytes + kMaskBytes;
static_assert(kHeaderSize + kImageSize == kFaviconSize);

using Icon = std::array<char, kFaviconSize>;

constexpr void Put16(Icon& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

constexpr void Put32(Icon& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::uint8_t Mix(int from, int to, int step, int steps) {
  return static_cast<std::uint8_t>(from + (to - from) * step / steps);
}

// A round badge in the landing page's two blues with a white quill stroke
// across it, drawn at compile time.
constexpr Icon Draw() {
  Icon b{};
  Put16(b, 0, 0);  // reserved
  Put16(b, 2, 1);  // type: icon
  Put16(b, 4, 1);  // one image
  b[6] = kSide;
  b[7] = kSide;
  b[8] = 0;  // no palette
  b[9] = 0;
  Put16(b, 10, 1);   // planes
  Put16(b, 12, 32);  // bits per pixel
  Put32(b, 14, kImageSize);
  Put32(b, 18, kHeaderSize);

  const std::size_t info = kHeaderSize;
  Put32(b, info + 0, kInfoSize);
  Put32(b, info + 4, kSide);
  Put32(b, info + 8, kSide * 2);  // colour rows plus mask rows
  Put16(b, info + 12, 1);
  Put16(b, info + 14, 32);
  Put32(b, info + 16, 0);  // uncompressed
  Put32(b, info + 20, kPixelBytes + kMaskBytes);

  const std::size_t pixels = info + kInfoSize;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const int dx = 2 * x + 1 - kSide;
      const int dy = 2 * y + 1 - kSide;
      const int r2 = dx * dx + dy * dy;
      std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
      if (r2 <= 30 * 30) {
        const int t = x + y;  // 0..62 along the diagonal
        red = Mix(0x6e, 0x00, t, 62);
        green = Mix(0x7d, 0xb5, t, 62);
        blue = Mix(0xff, 0xe2, t, 62);
        alpha = r2 > 28 * 28 ? 0xC0 : 0xFF;
        const int along =
            x - y;  // the stroke runs from bottom left to top right
        const int across = x + y - 31;
        const bool stroke =
            across >= -1 && across <= 1 && along > -20 && along < 18;
        const bool vane =
            across >= -4 && across <= -2 && along > -6 && along < 16;
        if (stroke || vane) red = green = blue = 0xFF;
      }
      // Rows are stored bottom-up; pixels as blue, green, red, alpha.
      const std::size_t at =
          pixels + static_cast<std::size_t>(((kSide - 1 - y) * kSide + x) * 4);
      b[at] = static_cast<char>(blue);
      b[at + 1] = static_cast<char>(green);
      b[at + 2] = static_cast<char>(red);
      b[at + 3] = static_cast<char>(alpha);
    }
  }
  // The AND mask stays all zero: the alpha channel decides transparency.
  return b;
}

constexpr Icon kIcon = Draw();

}  // namespace

void favicon::ServeHTTP(const http::Request&, http::Response& res) const {
  res.result(http::Status::ok);
  res.set(http::bhttp::field::content_type, "image/x-icon");
  res.body().assign(body_);
}

favicon NewFavicon() {
  return favicon(std::string_view(kIcon.data(), kIcon.size()));
}

}  // namespace server
