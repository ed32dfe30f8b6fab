/*
 * Tests three helpers that look for the web configuration key: one judges a bare name, one finds
 * the key in a file's text or parsed tree, and one reports a misspelt key. The last two count a
 * key only if it has a value.
 */
#include "src/exporter/web_config_key.h"

#include <gtest/gtest.h>

#include "lib/yaml_fields/yaml_fields.h"

namespace exporter {
namespace {

// The second list bounds the tolerance: "web" and "config_file" are each a part of the real key
// and still must not match, nor may tls_config.
TEST(WebConfigKeyTest, NearMissesOfTheKeyAreTakenForIt) {
  for (const char* key :
       {"web_config_file", "web_config", "webConfigFile", "Web-Config-File",
        "web_config_path", "web_confg_file", "web_config_fil", "wb_config_file",
        "webconfig"}) {
    EXPECT_TRUE(LooksLikeWebConfigKey(key)) << key;
  }
  for (const char* key :
       {"log", "port", "address", "metricsPath", "self_metrics", "scrape_uri",
        "insecure", "processes_task_iterator", "collectors", "web",
        "config_file", "tls_config"}) {
    EXPECT_FALSE(LooksLikeWebConfigKey(key)) << key;
  }
}

// Whether a file names a web configuration, read as YAML where it is and as
// text where it is not; both readings must agree on YAML that parses.
TEST(WebConfigKeyTest, AFileNamesAWebConfigurationOnlyWithAValue) {
  struct Case {
    const char* text;
    const char* key;  // nullptr: none
  };
  // An empty string or a null is no value, even with a comment behind it, but a list is one
  // although it is no path. A value on the next line counts, while a key below log or in a comment
  // does not. The key is returned as the file spells it, without quotes.
  const Case cases[] = {
      {"web_config_file: /etc/w.yml\n", "web_config_file"},
      {"port: 1\nweb_config: w.yml # TLS\n", "web_config"},
      {"\"web_config_file\": w.yml\n", "web_config_file"},
      {"web_config_file:\n  w.yml\n", "web_config_file"},
      {"web_config_file: [a]\n", "web_config_file"},
      {"web_config_file: \"\"\n", nullptr},
      {"web_config_file: ''\n", nullptr},
      {"web_config_file:\nport: 1\n", nullptr},
      {"web_config_file: ~ # plain HTTP\n", nullptr},
      {"# web_config_file: /etc/w.yml\n", nullptr},
      {"log:\n  web_config_file: w.yml\n", nullptr},
      {"port: 9123\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto want = c.key ? std::optional<std::string>(c.key) : std::nullopt;
    // The cast selects the reading as text; the call on *root below takes the parsed tree. Both
    // must give the same answer.
    EXPECT_EQ(WebConfigKeyIn(std::string_view(c.text)), want);
    const auto root = yaml_fields::LoadFirstDocument(c.text);
    ASSERT_TRUE(root);
    EXPECT_EQ(WebConfigKeyIn(*root), want);
  }
  // Text that is not YAML still tells.
  EXPECT_EQ(WebConfigKeyIn(
                std::string_view("port: [9200\nweb_config_file: /etc/w.yml\n")),
            "web_config_file");
}

// The exact spelling is never reported, and it does not hide a misspelt key beside it: with
// web_config_file and Web_Config_File both set, the second is returned.
TEST(WebConfigKeyTest, OnlyAMisspeltKeyWithAValueIsMisspelt) {
  const auto misspelt = [](const char* text) {
    const auto root = yaml_fields::LoadFirstDocument(text);
    EXPECT_TRUE(root);
    return MisspeltWebConfigKey(*root);
  };
  EXPECT_EQ(misspelt("web_config: /etc/w.yml\n"), "web_config");
  EXPECT_EQ(misspelt("web_config_file: a\nWeb_Config_File: b\n"),
            "Web_Config_File");
  EXPECT_EQ(misspelt("web_config_file: /etc/w.yml\n"), std::nullopt);
  EXPECT_EQ(misspelt("web_config: \"\"\n"), std::nullopt);
}

}  // namespace
}  // namespace exporter
