/*
 * Renders landing pages from a style, a name, a list of links and a version, then looks for
 * fragments in the HTML. The page is built once by NewLandingPage, and ServeHTTP answers with that
 * same text for the root path and with a 404 for the other paths tried.
 */
#include "src/server/landing_page.h"

#include <gtest/gtest.h>

#include "src/server/default_style.h"

namespace server {
namespace {

// An empty style selects the built-in one.
TEST(LandingPageTest, RendersLinksVersionAndTheBuiltInStyle) {
  const auto page = NewLandingPage(
      "", "quillmark",
      {{"/custom/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
  ASSERT_TRUE(page);
  const std::string& html = page->page();
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  // The two links form one fragment, so their order and the indentation between them are checked
  // too.
  for (const std::string_view want : {
           "<meta charset=\"UTF-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, "
           "initial-scale=1.0\">",
           "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">",
           "<title>quillmark</title>",
           "<h1>quillmark</h1>",
           "<li><a href=\"/custom/metrics\">Metrics</a></li>\n"
           "        <li><a href=\"/healthz\">Health Check</a></li>",
           "<p class=\"version\">Version: 1.0.0</p>",
       }) {
    EXPECT_NE(html.find(want), std::string::npos) << want;
  }
  EXPECT_NE(html.find(kDefaultStyle), std::string::npos);
  // Pins the length of the built-in style, so a change to it, even of one byte, has to be made
  // here as well.
  EXPECT_EQ(kDefaultStyle.size(), 6254u);
}

// Markup in the name reaches the page as written, so any escaping is up to the caller. A style
// that is not empty replaces the built-in one instead of being added to it.
TEST(LandingPageTest, ValuesGoInUnescapedAndAGivenStyleWins) {
  const auto page = NewLandingPage("h1{}", "<i>x</i>", {}, "2.0");
  ASSERT_TRUE(page);
  EXPECT_NE(page->page().find("<h1><i>x</i></h1>"), std::string::npos);
  EXPECT_NE(page->page().find("<style>\nh1{}"), std::string::npos);
  EXPECT_EQ(page->page().find(kDefaultStyle), std::string::npos);
}

TEST(LandingPageTest, ServesOnlyTheRoot) {
  const auto page = NewLandingPage("", "quillmark", {}, "1.0.0");
  ASSERT_TRUE(page);
  // The query takes no part in matching the path, so "/?q=1" is still the root.
  for (const std::string_view target : {"/", "/?q=1"}) {
    http::Request req(http::bhttp::verb::get, target, 11);
    http::Response res;
    page->ServeHTTP(req, res);
    EXPECT_EQ(res.result(), http::Status::ok) << target;
    EXPECT_EQ(res[http::bhttp::field::content_type],
              "text/html; charset=UTF-8");
    EXPECT_EQ(res.body(), page->page());
  }
  for (const std::string_view target : {"/healthz/", "/index.html"}) {
    http::Request req(http::bhttp::verb::get, target, 11);
    http::Response res;
    page->ServeHTTP(req, res);
    EXPECT_EQ(res.result(), http::Status::not_found) << target;
    EXPECT_EQ(res.body(), "404 page not found\n");
    EXPECT_EQ(res[http::bhttp::field::content_type],
              "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  }
}

}  // namespace
}  // namespace server
