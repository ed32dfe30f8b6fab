#include "lib/web_config/web_config.h"

#include <gtest/gtest.h>

#include "lib/yaml_fields/yaml_fields.h"

namespace web_config {
namespace {

TEST(WebConfigTest, DefaultsAndPathsFromTheFilesDirectory) {
  const auto c = Decode(
      "tls_server_config:\n  cert_file: tls/a.pem\n  key_file: /k/a.key\n"
      "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.pem\n"
      "  curve_preferences: [X25519, CurveP384]\n",
      "/etc/q");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->tls);
  const TlsServerConfig& t = c->tls_server_config;
  EXPECT_EQ(t.cert_file, "/etc/q/tls/a.pem");
  EXPECT_EQ(t.key_file, "/k/a.key");
  EXPECT_EQ(t.client_ca_file, "/etc/q/ca.pem");
  EXPECT_EQ(t.client_auth, ClientAuth::kVerifyClientCertIfGiven);
  EXPECT_EQ(t.min_version, TlsVersion::kTls12);
  EXPECT_EQ(t.max_version, TlsVersion::kTls13);
  EXPECT_TRUE(t.prefer_server_cipher_suites);
  EXPECT_EQ(t.curve_preferences, (std::vector<std::string>{"X25519", "P-384"}));
  const auto plain = Decode("basic_auth_users:\n", "");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls);
}

TEST(WebConfigTest, ErrorsNameTheLineAndTheProblem) {
  const auto unknown = Decode("tls_server_config:\n  cert: x\n", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "line 2: unknown key \"cert\" in tls_server_config");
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
