/*
 * Renders the landing page to one string at set-up and answers requests from it. NewLandingPage
 * picks the style sheet, Render joins the values into HTML, and the handler keeps only the
 * finished text, so ServeHTTP formats nothing per request.
 */
#include "src/server/landing_page.h"

#include "src/server/default_style.h"

namespace server {
namespace {

std::string Render(const LandingPageConfig& c) {
  std::string page;
  // Room for the style sheet plus 1024 bytes for the rest; a longer page still works, at the cost
  // of another allocation.
  page.reserve(c.CSS.size() + 1024);
  page += R"(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" type="image/x-icon" href="/favicon.ico">
    <title>)";
  page += c.Name;
  page += "</title>\n    <style>\n";
  page += c.CSS;
  page += "    </style>\n</head>\n<body>\n    <h1>";
  page += c.Name;
  page += "</h1>\n    <ul>\n";
  for (const auto& link : c.Links) {
    page += "        <li><a href=\"";
    page += link.Address;
    page += "\">";
    page += link.Text;
    page += "</a></li>\n";
  }
  page += "    </ul>\n    <p class=\"version\">Version: ";
  page += c.Version;
  page += "</p>\n</body>\n</html>\n";
  return page;
}

}  // namespace

errors::Result<LandingPageHandler> NewLandingPage(
    std::string CSS, std::string Name, std::vector<LandingPageLinks> Links,
    std::string Version) {
  if (CSS.empty()) CSS = kDefaultStyle;
  const LandingPageConfig config{std::move(CSS), std::move(Name),
                                 std::move(Links), std::move(Version)};
  return LandingPageHandler(Render(config));
}

void LandingPageHandler::ServeHTTP(const http::Request& req,
                                   http::Response& res) const {
  const std::string_view target = req.target();
  // The query is cut off before the comparison: "/?a=1" gives "/" and is served. Without a '?',
  // find returns npos and substr keeps the whole target.
  if (target.substr(0, target.find('?')) != "/") return http::NotFound(res);
  res.result(http::Status::ok);
  res.set(http::bhttp::field::content_type, "text/html; charset=UTF-8");
  res.body() = landingPage;
}

}  // namespace server
