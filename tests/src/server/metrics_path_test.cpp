/*
 * Runs a table of paths through ValidateMetricsPath and compares the full error text, so that each
 * bad path is refused for its own reason.
 */
#include "src/server/metrics_path.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(MetricsPathTest, OnlyAnAbsolutePathOfItsOwn) {
  struct Case {
    std::string_view path;
    std::string_view want_error;  // empty: accepted
  };
  // A path must begin with "/", be free for use, be in clean form and hold none of "%", "?" and
  // "#". Cleaning resolves "..", "." and doubled slashes, so "/a/../b" would become "/b", but a
  // trailing slash as in "/metrics/" is accepted.
  constexpr Case kCases[] = {
      {"/metrics", ""},
      {"/custom/metrics", ""},
      {"/metrics/", ""},
      {"", "metrics path \"\" must begin with \"/\""},
      {"metrics", "metrics path \"metrics\" must begin with \"/\""},
      {"/", "metrics path \"/\" is taken by another route"},
      {"/healthz", "metrics path \"/healthz\" is taken by another route"},
      {"/favicon.ico",
       "metrics path \"/favicon.ico\" is taken by another route"},
      {"/a/../b",
       "metrics path \"/a/../b\" is not in clean form (requests for it are "
       "redirected to \"/b\")"},
      {"/m//x",
       "metrics path \"/m//x\" is not in clean form (requests for it are "
       "redirected to \"/m/x\")"},
      {"/./metrics",
       "metrics path \"/./metrics\" is not in clean form (requests for it "
       "are redirected to \"/metrics\")"},
      {"/m%20x",
       "metrics path \"/m%20x\" holds \"%\", \"?\" or \"#\", which a URL "
       "path cannot carry as they stand"},
      {"/metrics?x=1",
       "metrics path \"/metrics?x=1\" holds \"%\", \"?\" or \"#\", which a "
       "URL path cannot carry as they stand"},
      {"/metrics#top",
       "metrics path \"/metrics#top\" holds \"%\", \"?\" or \"#\", which a "
       "URL path cannot carry as they stand"},
      {"/m x", ""},  // escaped on the wire, decoded before routing
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto result = ValidateMetricsPath(c.path);
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      // ASSERT, because reading error() from a result that holds a value is not allowed.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace server
