#include "lib/http/router.h"

#include <gtest/gtest.h>

#include "lib/http/path.h"

namespace http {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string_view in, want;
  };
  constexpr Case kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"/healthz", "/healthz"},
      {"/healthz/", "/healthz/"},
      {"//healthz", "/healthz"},
      {"/a//b///c", "/a/b/c"},
      {"/./healthz", "/healthz"},
      {"/x/../healthz", "/healthz"},
      {"/../../healthz", "/healthz"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/./", "/"},
      {"healthz", "/healthz"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(UnescapePathTest, DecodesAndRefusesBadEscapes) {
  EXPECT_EQ(UnescapePath("/heal%74hz"), "/healthz");
  EXPECT_EQ(UnescapePath("/a%2Fb"), "/a/b");
  EXPECT_EQ(UnescapePath("/plain"), "/plain");
  EXPECT_EQ(UnescapePath("/bad%"), std::nullopt);
  EXPECT_EQ(UnescapePath("/bad%4"), std::nullopt);
  EXPECT_EQ(UnescapePath("/bad%zz"), std::nullopt);
  EXPECT_EQ(EscapePath("/a b/%/ü"), "/a%20b/%25/%C3%BC");
}

TEST(RouterTest, ExactSubtreeAndRedirect) {
  Router router;
  int served = 0;
  auto tagged = [&served](int tag) {
    return Handler{[&served, tag](const Request&, Response&) { served = tag; }};
  };
  router.Handle("/metrics", tagged(1));
  router.Handle("/healthz", tagged(2));
  router.Handle("/", tagged(3));
  router.Handle("/static/", tagged(4));

  struct Case {
    std::string_view path;
    int want_tag;  // 0: no handler
    std::string_view want_redirect;
  };
  constexpr Case kCases[] = {
      {"/metrics", 1, ""},
      {"/healthz", 2, ""},
      {"/", 3, ""},
      {"/healthz/", 3, ""},
      {"/metrics/x", 3, ""},
      {"/unknown", 3, ""},
      {"/static/", 4, ""},
      {"/static/a/b", 4, ""},
      {"/static", 3, ""},
      {"/x/../healthz", 0, "/healthz"},
      {"//metrics", 0, "/metrics"},
      {"/./", 0, "/"},
      {"/static/../metrics", 0, "/metrics"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    served = 0;
    const Router::Match m = router.Find(c.path);
    EXPECT_EQ(m.redirect, c.want_redirect);
    if (c.want_tag == 0) {
      EXPECT_EQ(m.handler, nullptr);
      continue;
    }
    ASSERT_NE(m.handler, nullptr);
    Request req;
    Response res;
    m.handler->serve(req, res);
    EXPECT_EQ(served, c.want_tag);
  }
}

TEST(RouterTest, NothingMatchesWithoutARootRoute) {
  Router router;
  router.Handle("/metrics", Handler{[](const Request&, Response&) {}});
  EXPECT_EQ(router.Find("/other").handler, nullptr);
  EXPECT_TRUE(router.Find("/other").redirect.empty());
}

}  // namespace
}  // namespace http
