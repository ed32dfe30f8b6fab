/*
 * Feeds YAML text to the loader and then to two decoders, one filling the service's Config and one
 * filling config::Settings, and compares the values or error messages that come back. Both
 * decoders read the same root node, so one document can fail in one of them and pass in the other.
 * The tables and the hostile inputs go through the Decode helper. The two tests on the packaged
 * example load the file themselves, because one needs other starting values and the other needs
 * the key tree and the raw text.
 */
#include "src/exporter/config_yaml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>

#include "lib/yaml_fields/yaml_fields.h"
#include "src/server/server.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;

// What both decoders made of one document. Each has its own error text, so a test can tell which
// of the two refused it.
struct Decoded {
  Config service;
  config::Settings scrape;
  std::string service_error;  // empty: decoded
  std::string scrape_error;
};

// Starts the service side from DefaultConfig(), so a table case only has to state what its text
// changes. The scrape side starts from a value-initialised Settings.
Decoded Decode(const std::string& text) {
  Decoded d{server::DefaultConfig(), {}, {}, {}};
  const auto root = yaml_fields::LoadFirstDocument(text);
  if (!root) {
    // A document that does not load fails for both sides with the same message, which is why the
    // syntax error cases expect "yaml: " twice.
    d.service_error = d.scrape_error = root.error().message();
    return d;
  }
  if (auto ok = DecodeServiceSettings(*root, d.service); !ok) {
    d.service_error = ok.error().message();
  }
  // Runs even if the service decoder failed, so a bad port still leaves a scrape result to check.
  if (auto ok = DecodeScrapeSettings(*root, d.scrape); !ok) {
    d.scrape_error = ok.error().message();
  }
  return d;
}

// Compares field by field with EXPECT, so one run reports every listed field that differs. A field
// counts only if it is listed here: a new Config field needs a line of its own before the tables
// can notice it.
void ExpectSameConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.MetricsPath, want.MetricsPath);
  EXPECT_EQ(got.WebConfigFile, want.WebConfigFile);
  EXPECT_EQ(got.Collectors, want.Collectors);
  EXPECT_EQ(got.SelfMetrics, want.SelfMetrics);
  EXPECT_EQ(got.ScrapeDeadline, want.ScrapeDeadline);
  EXPECT_EQ(got.CollectorOptions.ProcessesTaskIterator,
            want.CollectorOptions.ProcessesTaskIterator);
  EXPECT_EQ(got.Logging.Level, want.Logging.Level);
  EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath);
  EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize);
  EXPECT_EQ(got.Logging.MaxAge, want.Logging.MaxAge);
}

// Each text must decode without error and give the defaults with exactly the listed change. Fields
// the text leaves alone are compared too, so a key that spills into another setting fails its
// case.
TEST(ConfigYamlTest, ServiceSettings) {
  const Config defaults = server::DefaultConfig();
  struct Case {
    std::string text;
    std::function<void(Config&)> change;  // applied to the defaults
  };
  // Integers may be hex, octal or binary: 0x2000 is 2 * 4096 = 8192, 0o17 and 017 are both 8 + 7 =
  // 15, and 0b101 is 4 + 1 = 5. Fractions are cut towards zero, so 9123.9 gives 9123 and -1.5
  // gives -1. Null differs by key: it makes port 0 and resets log to an empty logger::Config, but
  // leaves collectors at the defaults. Of several documents in one text only the first counts.
  const Case cases[] = {
      {"", [](Config&) {}},
      {"# only a comment\n", [](Config&) {}},
      {"port: 9200", [](Config& c) { c.Port = 9200; }},
      {"port: 0x2000", [](Config& c) { c.Port = 8192; }},
      {"port: 0o17", [](Config& c) { c.Port = 15; }},
      {"port: 017", [](Config& c) { c.Port = 15; }},
      {"port: 0b101", [](Config& c) { c.Port = 5; }},
      {"port: -12", [](Config& c) { c.Port = -12; }},
      {"port: 9123.9", [](Config& c) { c.Port = 9123; }},
      {"port: -1.5", [](Config& c) { c.Port = -1; }},
      {"port:", [](Config& c) { c.Port = 0; }},
      {"port: ~", [](Config& c) { c.Port = 0; }},
      {"address: 127.0.0.1\nmetricsPath: /custom",
       [](Config& c) {
         // Key spelling is exact: metricsPath is read here, while metrics_path in the next case
         // passes as an unknown key and changes nothing.
         c.Address = "127.0.0.1";
         c.MetricsPath = "/custom";
       }},
      {"metrics_path: /ignored\nunknown: [1, 2]", [](Config&) {}},
      {"log:\n  level: info", [](Config& c) { c.Logging.Level = "info"; }},
      {"log:\n  level: 5\n  max_size: 4096",
       [](Config& c) {
         // Text fields keep a plain number as it was written, so the level becomes "5" and not an
         // error. For max_age in the cases below, a whole number counts nanoseconds: 3600000000000
         // is 3600 s, or 1h.
         c.Logging.Level = "5";
         c.Logging.MaxSize = "4096";
       }},
      {"log:", [](Config& c) { c.Logging = logger::Config{}; }},
      {"log:\n  max_age: 3600000000000",
       [](Config& c) { c.Logging.MaxAge = 1h; }},
      {"log:\n  max_age: 1h", [](Config& c) { c.Logging.MaxAge = 1h; }},
      {"log:\n  max_age: 1h30m", [](Config& c) { c.Logging.MaxAge = 90min; }},
      {"log:\n  max_age: \"90m\"", [](Config& c) { c.Logging.MaxAge = 90min; }},
      {"address: \"\"", [](Config& c) { c.Address = ""; }},
      {"port: 1\n---\nport: 2\n", [](Config& c) { c.Port = 1; }},
      {"base: &b 9300\nport: *b", [](Config& c) { c.Port = 9300; }},
      {"web_config_file: /etc/quillmark/web.yml",
       [](Config& c) { c.WebConfigFile = "/etc/quillmark/web.yml"; }},
      {"collectors:\n  runit: false\n  supervisord: no\n  systemd: true\n"
       "  bogus: off",
       [](Config& c) {
         // The words no and off read as false here. A collector name nobody knows, such as bogus,
         // is kept and not refused, so decoding does not check names.
         c.Collectors = {{"bogus", false},
                         {"runit", false},
                         {"supervisord", false},
                         {"systemd", true}};
       }},
      {"collectors:", [](Config&) {}},
      {"self_metrics: true", [](Config& c) { c.SelfMetrics = true; }},
      {"scrape_deadline: yes", [](Config& c) { c.ScrapeDeadline = true; }},
      {"processes_task_iterator: /sys/fs/bpf/quillmark/tasks",
       [](Config& c) {
         c.CollectorOptions.ProcessesTaskIterator =
             "/sys/fs/bpf/quillmark/tasks";
       }},
      {"collectors: {}", [](Config&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Decoded d = Decode(c.text);
    EXPECT_EQ(d.service_error, "");
    // A fresh copy for each case keeps one case's change from leaking into the next.
    Config want = defaults;
    c.change(want);
    ExpectSameConfig(d.service, want);
  }
}

// Each side's expected error is given apart. A wrong value under one decoder's key must not
// trouble the other, while a root that is no mapping fails both, each naming its own target type.
TEST(ConfigYamlTest, TypeAndSyntaxErrors) {
  struct Case {
    std::string text;
    std::string service_error;  // a part of the message; empty: no error
    std::string scrape_error;
  };
  const Case cases[] = {
      {"port: '9200'", "line 1: cannot unmarshal !!str \"9200\" into int64",
       ""},
      {"port: true", "cannot unmarshal !!str \"true\" into int64", ""},
      {"port: [1]", "cannot unmarshal !!seq", ""},
      {"port: .inf", "into int64", ""},
      {"log: text", "into logger.Config", ""},
      {"log:\n  max_age: 1d",
       "line 2: time: unknown unit \"d\" in duration \"1d\"", ""},
      {"log:\n  max_age: 1.5", "time: missing unit", ""},
      {"- a\n- b", "cannot unmarshal !!seq into exporter.Config",
       "into config.Settings"},
      {"just text", "into exporter.Config", "into config.Settings"},
      {"insecure: maybe", "", "cannot unmarshal !!str \"maybe\" into bool"},
      {"collectors: [runit]",
       "line 1: cannot unmarshal !!seq into map[string]bool", ""},
      {"collectors: runit", "into map[string]bool", ""},
      {"self_metrics: 1", "cannot unmarshal !!str \"1\" into bool", ""},
      {"collectors:\n  runit: maybe",
       "line 2: cannot unmarshal !!str \"maybe\" into bool", ""},
      {"insecure: 'true'", "", "into bool"},
      {"a: [1, 2\nport: 3", "yaml: ", "yaml: "},
      {"port: 9200\nport: [\n", "yaml: ", "yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Decoded d = Decode(c.text);
    // Needs its own branch: find("") returns 0 for every string, so a search for an empty part
    // would accept any error.
    if (c.service_error.empty()) {
      EXPECT_EQ(d.service_error, "");
    } else {
      EXPECT_NE(d.service_error.find(c.service_error), std::string::npos)
          << d.service_error;
    }
    if (c.scrape_error.empty()) {
      EXPECT_EQ(d.scrape_error, "");
    } else {
      EXPECT_NE(d.scrape_error.find(c.scrape_error), std::string::npos)
          << d.scrape_error;
    }
  }
}

// The quoted port would fail the service decoder, yet the scrape decoder passes over it and still
// fills its own two fields.
TEST(ConfigYamlTest, ScrapeSettings) {
  const Decoded d =
      Decode("scrape_uri: https://example.test/x\ninsecure: yes\nport: '1'");
  EXPECT_EQ(d.scrape_error, "");
  EXPECT_EQ(d.scrape.ScrapeUri, "https://example.test/x");
  EXPECT_TRUE(d.scrape.Insecure);
  // A null value and a capitalised False both give false without needing a default to fall back
  // on.
  EXPECT_EQ(Decode("insecure:").scrape.Insecure, false);
  EXPECT_EQ(Decode("insecure: False").scrape.Insecure, false);
}

// The example the package installs as /etc/zorvik-exporter/quillmark.yaml
// changes nothing but the two settings fleets want on: every key there, each
// at its built-in default but scrape_deadline and self_metrics. Decoding
// starts from other values, so a key left out or misspelt shows.
TEST(ConfigYamlTest, PackagedExampleSetsEveryKeyToItsDefault) {
  // The directory macro is a string literal joined to the path at compile time, so the test finds
  // the file from whatever directory it is run in.
  const auto text =
      yaml_fields::ReadFile(QUILLMARK_SOURCE_DIR "/packaging/quillmark.yaml");
  ASSERT_TRUE(text) << text.error().message();
  const auto root = yaml_fields::LoadFirstDocument(*text);
  ASSERT_TRUE(root) << root.error().message();

  Config service;
  ASSERT_TRUE(DecodeServiceSettings(*root, service));
  // Every collector named and on, which is what none named means.
  EXPECT_EQ(service.Collectors, (CollectorChoice{{"interrupts", true},
                                                 {"logind", true},
                                                 {"processes", true},
                                                 {"runit", true},
                                                 {"schedstat", true},
                                                 {"softirqs", true},
                                                 {"supervisord", true},
                                                 {"systemd", true}}));
  // The three settings that may differ from the defaults are checked first and then put back, so
  // that one comparison covers the rest. Clearing the collectors before the check above would lose
  // what the file said.
  service.Collectors.clear();
  EXPECT_TRUE(service.ScrapeDeadline);
  EXPECT_TRUE(service.SelfMetrics);
  service.ScrapeDeadline = service.SelfMetrics = false;
  ExpectSameConfig(service, server::DefaultConfig());

  // Preset so that the file itself has to overwrite both fields. Starting from Settings{} would
  // let a missing key pass unseen.
  config::Settings scrape{.ScrapeUri = "http://unset.test/", .Insecure = true};
  ASSERT_TRUE(DecodeScrapeSettings(*root, scrape));
  EXPECT_EQ(scrape.ScrapeUri, config::Settings{}.ScrapeUri);
  EXPECT_EQ(scrape.Insecure, config::Settings{}.Insecure);
}

// The example shows every key the program reads, set or (opt-in paths with
// no default to show) commented out as "#key: value" at the start of a line.
TEST(ConfigYamlTest, PackagedExampleShowsEveryKeyTheDecoderReads) {
  const auto text =
      yaml_fields::ReadFile(QUILLMARK_SOURCE_DIR "/packaging/quillmark.yaml");
  ASSERT_TRUE(text) << text.error().message();
  const auto root = yaml_fields::LoadFirstDocument(*text);
  ASSERT_TRUE(root) << root.error().message();
  // Holds top-level keys by name and the keys below log as "log.level" and the like, the form in
  // which they are compared with KnownKeys().
  std::set<std::string> shown;
  for (const auto& pair : *root) {
    const std::string key = pair.first.Scalar();
    shown.insert(key);
    // Only log is opened up. Any other mapping, such as collectors, counts as one key whatever it
    // holds.
    if (key != "log") continue;
    for (const auto& sub : pair.second)
      shown.insert("log." + sub.first.Scalar());
  }
  static const std::regex commented("^#([A-Za-z_]+):( |$)");
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, commented)) shown.insert(m[1].str());
  }
  const std::vector<std::string> known = KnownKeys();
  // Equality works both ways: a key the decoder knows but the file lacks fails, and so does one
  // the file shows but KnownKeys() does not list.
  EXPECT_EQ(shown, std::set<std::string>(known.begin(), known.end()));
}

// Inputs meant to exhaust the parser's stack, memory or time. The first must give an error, the
// second must decode normally, and the third need only return.
TEST(ConfigYamlTest, HostileDocumentsEndInErrorsNotCrashes) {
  // Nesting far deeper than any parser stack should follow.
  const Decoded deep = Decode("a: " + std::string(100000, '['));
  EXPECT_NE(deep.service_error, "");
  // Aliases multiply references, not memory or work.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each letter from b to j is a list of ten references to the letter before it. Written out, a
  // holds 10 items, b 100 and j 10^10, far too many to copy.
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [*" + static_cast<char>(c - 1);
    for (int i = 0; i < 9; ++i)
      laughs += std::string(", *") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // Comes after the aliases, so a port of 9300 shows that decoding got through the whole mapping.
  laughs += "port: 9300\n";
  const Decoded bomb = Decode(laughs);
  EXPECT_EQ(bomb.service_error, "");
  EXPECT_EQ(bomb.service.Port, 9300);
  // Bytes that are not text at all.
  std::string binary;
  // 131 is odd, so i * 131 modulo 256 runs through all 256 byte values before it repeats, and 4096
  // steps give each of them 16 times.
  for (int i = 0; i < 4096; ++i)
    binary.push_back(static_cast<char>((i * 131) % 256));
  (void)Decode(binary);
}

}  // namespace
}  // namespace exporter
