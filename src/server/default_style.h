#pragma once

#include <string_view>

namespace server {

// The landing page's built-in style sheet.
extern const std::string_view kDefaultStyle;

}  // namespace server
