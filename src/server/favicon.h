#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "lib/http/message.h"

namespace server {

inline constexpr std::size_t kFaviconSize = 4286;

// The icon served at /favicon.ico: one 32x32 image, 32 bits per pixel,
// stored as a bitmap.
class favicon {
 public:
  explicit favicon(std::string_view body) : body_(body) {}
  void ServeHTTP(const http::Request& req, http::Response& res) const;
  std::string_view body() const { return body_; }

 private:
  std::string_view body_;
};

favicon NewFavicon();

}  // namespace server
