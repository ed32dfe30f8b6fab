#pragma once

#include <re2/re2.h>

#include <string_view>

namespace metrics {

// Text as RE2 takes it. RE2's view type is re2::StringPiece: a class of its
// own in Debian 12's RE2, abseil's string_view in Debian 13's, and the
// latter takes no std::string_view. Built from the pointer and size, it
// copies nothing.
inline re2::StringPiece re2Text(std::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace metrics
