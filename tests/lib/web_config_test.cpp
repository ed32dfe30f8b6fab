/*
 * Feeds YAML text to the web configuration decoder and checks the settings or the error message
 * that comes back. A text is decoded together with the directory its relative paths start from.
 * The result is either a configuration or one error, so the tests look at success before they read
 * either. Accepted texts show defaults and path handling; refused ones are compared with the full
 * message.
 */
#include "lib/web_config/web_config.h"

#include <gtest/gtest.h>

#include "lib/yaml_fields/yaml_fields.h"

namespace web_config {
namespace {

// bcrypt of "secret" at cost 4.
constexpr const char* kHash =
    "$2b$04$NzfWWaOFUgED1Znzs/6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m";

TEST(WebConfigTest, DefaultsAndPathsFromTheFilesDirectory) {
  const auto c = Decode(
      "tls_server_config:\n  cert_file: tls/a.pem\n  key_file: /k/a.key\n"
      "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.pem\n"
      "  curve_preferences: [X25519, CurveP384]\n",
      "/etc/q");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->tls);
  // An absolute path such as /k/a.key is kept, while tls/a.pem is put under /etc/q. The text sets
  // no versions and no cipher preference, so those expectations are the defaults.
  const TlsServerConfig& t = c->tls_server_config;
  EXPECT_EQ(t.cert_file, "/etc/q/tls/a.pem");
  EXPECT_EQ(t.key_file, "/k/a.key");
  EXPECT_EQ(t.client_ca_file, "/etc/q/ca.pem");
  EXPECT_EQ(t.client_auth, ClientAuth::kVerifyClientCertIfGiven);
  EXPECT_EQ(t.min_version, TlsVersion::kTls12);
  EXPECT_EQ(t.max_version, TlsVersion::kTls13);
  EXPECT_TRUE(t.prefer_server_cipher_suites);
  // Curves keep the order of the file, but a name may change its spelling: CurveP384 becomes
  // P-384.
  EXPECT_EQ(t.curve_preferences, (std::vector<std::string>{"X25519", "P-384"}));
  // Users alone are a login over plain HTTP.
  const auto plain =
      Decode(std::string("basic_auth_users:\n  a: ") + kHash, "");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->tls);
}

// Files that would serve plain HTTP to anyone, or TLS that no client can
// ever complete or that trusts names nobody verified, are refused with the
// reason; their near neighbours that do secure something still load.
TEST(WebConfigTest, RefusesWhatSecuresNothingOrCanNeverWork) {
  const std::string tls =
      "tls_server_config:\n  cert_file: a.pem\n  key_file: a.key\n";
  const std::string nothing =
      "the web configuration secures nothing: it sets neither "
      "tls_server_config (cert_file and key_file) nor basic_auth_users";
  const std::string no_certificate =
      "tls_server_config: missing cert_file and key_file (a TLS section "
      "without a certificate would serve plain HTTP)";
  const std::string unverified_sans =
      "tls_server_config: client_allowed_sans needs a client_auth_type that "
      "verifies certificates (VerifyClientCertIfGiven or "
      "RequireAndVerifyClientCert)";
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // An empty certificate path counts as missing, but a repeated key is reported ahead of that. A
  // version left out takes part with its default: max_version TLS10 alone meets the default
  // minimum TLS12 and is refused. An empty client_allowed_sans list asks for nothing, so it loads
  // even with a client_auth_type that verifies nothing.
  const Case cases[] = {
      {"", nothing},
      {"---\n", nothing},
      {"null\n", nothing},
      {"~\n", nothing},
      {"basic_auth_users:\n", nothing},
      {"basic_auth_users: {}\n", nothing},
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\n", nothing},
      {"tls_server_config:\n", no_certificate},
      {"tls_server_config: {}\n", no_certificate},
      {"tls_server_config:\n  cert_file: \"\"\n  key_file: \"\"\n",
       no_certificate},
      {"tls_server_config:\n  min_version: TLS13\n" +
           std::string("basic_auth_users:\n  a: ") + kHash + "\n",
       no_certificate},
      {tls + "  cert_file: \"\"\n",
       "line 4: key \"cert_file\" given twice "
       "in tls_server_config"},
      {tls, ""},
      {tls + "  client_allowed_sans: [a.test]\n", unverified_sans},
      {tls + "  client_auth_type: RequestClientCert\n"
             "  client_allowed_sans: [a.test]\n",
       unverified_sans},
      {tls + "  client_auth_type: RequireAnyClientCert\n"
             "  client_allowed_sans: [a.test]\n",
       unverified_sans},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n"
             "  client_allowed_sans: [a.test]\n",
       ""},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n"
             "  client_allowed_sans: [a.test]\n",
       ""},
      {tls + "  client_auth_type: RequestClientCert\n"
             "  client_allowed_sans: []\n",
       ""},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config: min_version TLS13 is above max_version TLS12"},
      {tls + "  max_version: TLS10\n",
       "tls_server_config: min_version TLS12 is above max_version TLS10"},
      {tls + "  min_version: TLS13\n  max_version: TLS13\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = Decode(c.text, "/etc/q");
    // An accepted text yields an empty string here, so one comparison covers both outcomes.
    EXPECT_EQ(decoded ? "" : decoded.error().message(), c.error);
  }
}

TEST(WebConfigTest, ErrorsNameTheLineAndTheProblem) {
  const auto unknown = Decode("tls_server_config:\n  cert: x\n", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "line 2: unknown key \"cert\" in tls_server_config");
  // The hash is kHash with another prefix letter and cost, so the refusal must come from the cost
  // of 32, one past the highest.
  const auto cost = Decode(
      "basic_auth_users:\n  a: "
      "$2y$32$NzfWWaOFUgED1Znzs/6kFeN2TIpiwn7b0MyZUmlqLc1yLi4/C7p7m\n",
      "");
  ASSERT_FALSE(cost);
  EXPECT_EQ(cost.error().message(),
            "line 2: password hash of user \"a\": bcrypt cost 32 is outside 4 "
            "to 31");
}

TEST(WebConfigTest, ThePackagedExampleDecodes) {
  // The macro must expand to a string literal, as it is joined to the path at compile time.
  const auto text =
      yaml_fields::ReadFile(QUILLMARK_SOURCE_DIR "/packaging/web-config.yml");
  ASSERT_TRUE(text) << text.error().message();
  const auto c = Decode(*text, "/etc/zorvik-exporter");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->tls);
  EXPECT_EQ(c->tls_server_config.client_auth,
            ClientAuth::kRequireAndVerifyClientCert);
}

}  // namespace
}  // namespace web_config
