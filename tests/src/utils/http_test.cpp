/*
 * Checks which URIs ValidateURI accepts and the exact text of its errors. Parsing comes first and
 * its failures are wrapped as "invalid URI format"; a URI that parses but is neither http nor
 * https is refused by its scheme.
 */
#include "src/utils/http.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ValidateURITest, AcceptsHttpAndHttpsOnly) {
  struct Case {
    std::string_view uri;
    std::string_view error;  // empty: valid
  };
  constexpr Case kCases[] = {
      {"http://localhost:9001/RPC2", ""},
      {"HTTPS://example.com/metrics", ""},
      {"HTTP://example.com", ""},
      {"https://user:p%40ss@[::1]:8443/x?y=%zz", ""},
      {"http://[fe80::1%25en0]:8080/", ""},
      {"http://h:/", ""},
      {"http:opaque", ""},
      {"ftp://example.com/file", "unsupported scheme: ftp"},
      {"localhost:9001", "unsupported scheme: localhost"},
      {"/metrics", "unsupported scheme: "},
      {"//host/path", "unsupported scheme: "},
      {"*", "unsupported scheme: "},
      {"foo", R"(invalid URI format: parse "foo": invalid URI for request)"},
      {"127.0.0.1:9001",
       R"(invalid URI format: parse "127.0.0.1:9001": invalid URI for request)"},
      {"", R"(invalid URI format: parse "": empty url)"},
      {":80", R"(invalid URI format: parse ":80": missing protocol scheme)"},
      {"http://host:port/",
       R"(invalid URI format: parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1/",
       R"(invalid URI format: parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/",
       R"(invalid URI format: parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://ex ample.com/",
       R"(invalid URI format: parse "http://ex ample.com/": invalid character " " in host name)"},
      {"http://%41.com/",
       R"(invalid URI format: parse "http://%41.com/": invalid URL escape "%41")"},
      {"/a%2", R"(invalid URI format: parse "/a%2": invalid URL escape "%2")"},
      {"/a%zz/b",
       R"(invalid URI format: parse "/a%zz/b": invalid URL escape "%zz")"},
      {"http://a b@h/",
       R"(invalid URI format: parse "http://a b@h/": net/url: invalid userinfo)"},
      {"http://h/\x01",
       R"(invalid URI format: parse "http://h/\x01": net/url: invalid control character in URL)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    const errors::Status got = ValidateURI(c.uri);
    if (c.error.empty()) {
      // Prints the unexpected error if a URI that should pass is refused.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The parser's own error stays reachable through cause(), without the "invalid URI format: "
// prefix that the outer message adds.
TEST(ValidateURITest, FormatErrorWrapsTheParsersError) {
  const errors::Status got = ValidateURI("foo");
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(),
            R"(parse "foo": invalid URI for request)");
}

}  // namespace
}  // namespace utils
