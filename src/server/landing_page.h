#pragma once

#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/message.h"

namespace server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The landing page, rendered once at set-up. Immutable afterwards, so it may
// serve from any thread.
class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page)
      : landingPage(std::move(page)) {}

  // The page for exactly "/", 404 for every other path.
  void ServeHTTP(const http::Request& req, http::Response& res) const;

  const std::string& page() const { return landingPage; }

 private:
  std::string landingPage;
};

// Renders the page; an empty CSS means the built-in style sheet. Values go
// into the page as they are, without HTML escaping.
errors::Result<LandingPageHandler> NewLandingPage(
    std::string CSS, std::string Name, std::vector<LandingPageLinks> Links,
    std::string Version);

}  // namespace server
