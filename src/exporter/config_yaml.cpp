/*
 * Turns a parsed YAML document into settings through tables that pair a key's name with the
 * function decoding it. DecodeKeys walks the document's pairs and looks each one up, so the
 * document's order, not the table's, decides the order of decoding. The first error ends the walk,
 * and keys decoded before it keep their new values. Both public decoders can read the same root,
 * each passing over the other's keys. KnownKeys lists from these tables too, so a new row is
 * enough to have a key both decoded and listed.
 */
#include "src/exporter/config_yaml.h"

#include <fmt/format.h>

#include "lib/text/quote.h"
#include "lib/yaml_fields/yaml_fields.h"
#include "src/exporter/process_groups_yaml.h"

namespace exporter {
namespace {

using yaml_fields::DecodeBool;
using yaml_fields::DecodeDuration;
using yaml_fields::DecodeInt64;
using yaml_fields::DecodeText;

// The parser counts lines from 0, hence the + 1. A list is reported as !!seq and anything else as
// !!str with its text quoted, so `log: 5` gives !!str and a quoted 5.
errors::Status NotAMapping(const YAML::Node& v, std::string_view into) {
  return std::unexpected(errors::Errorf(
      "line {}: cannot unmarshal {} into {}", v.Mark().line + 1,
      v.IsSequence() ? "!!seq"
                     : "!!str " + text::Quote(v.IsScalar() ? v.Scalar() : ""),
      into));
}

// Calls `field(key, value)` for each pair of a mapping, in order.
template <typename Field>
errors::Status ForEachKey(const YAML::Node& map, std::string_view into,
                          Field field) {
  // Null has to be tested first: a null node is not a map and would be reported as an error below.
  if (map.IsNull()) return errors::Ok();
  if (!map.IsMap()) return NotAMapping(map, into);
  for (const auto& pair : map) {
    // A key that is itself a list or mapping has no text to look up, so its pair is passed over
    // without an error.
    if (!pair.first.IsScalar()) continue;
    QM_RETURN_IF_ERROR(field(pair.first.Scalar(), pair.second));
  }
  return errors::Ok();
}

// One key of a mapping and how its value is decoded into `T`.
template <typename T>
struct Key {
  std::string_view name;
  // A plain function pointer, so the lambdas in the tables must capture nothing; that also lets
  // the tables be constexpr.
  errors::Status (*decode)(const YAML::Node& value, T& into);
};

// Decodes the keys of `map` that `keys` knows; the others are ignored.
template <typename T, std::size_t N>
errors::Status DecodeKeys(const YAML::Node& map, std::string_view into,
                          const Key<T> (&keys)[N], T& value) {
  return ForEachKey(
      map, into,
      [&](const std::string& name, const YAML::Node& v) -> errors::Status {
        for (const Key<T>& key : keys) {
          if (key.name == name) return key.decode(v, value);
        }
        return errors::Ok();
      });
}

constexpr Key<logger::Config> kLogKeys[] = {
    {"level", [](const YAML::Node& v,
                 logger::Config& c) { return DecodeText(v, c.Level); }},
    {"log_path", [](const YAML::Node& v,
                    logger::Config& c) { return DecodeText(v, c.LogPath); }},
    {"max_size", [](const YAML::Node& v,
                    logger::Config& c) { return DecodeText(v, c.MaxSize); }},
    {"max_age", [](const YAML::Node& v,
                   logger::Config& c) { return DecodeDuration(v, c.MaxAge); }},
};

errors::Status DecodeLogging(const YAML::Node& value, logger::Config& log) {
  // DecodeKeys would leave the fields as they are on null; here a bare `log:` puts every logging
  // field back to its initial value.
  if (value.IsNull()) {
    log = logger::Config{};
    return errors::Ok();
  }
  return DecodeKeys(value, "logger.Config", kLogKeys, log);
}

// name -> true/false; null: every collector on.
errors::Status DecodeCollectors(const YAML::Node& value,
                                CollectorChoice& choice) {
  // The section replaces an earlier choice instead of adding to it.
  choice.clear();
  return ForEachKey(value, "map[string]bool",
                    [&choice](const std::string& key, const YAML::Node& v) {
                      // Names are not checked against the existing collectors here, so a
                      // misspelled one passes this step.
                      return DecodeBool(v, choice[key]);
                    });
}

constexpr Key<Config> kServiceKeys[] = {
    {"log", [](const YAML::Node& v,
               Config& c) { return DecodeLogging(v, c.Logging); }},
    {"address",
     [](const YAML::Node& v, Config& c) { return DecodeText(v, c.Address); }},
    {"port",
     [](const YAML::Node& v, Config& c) { return DecodeInt64(v, c.Port); }},
    {"metricsPath", [](const YAML::Node& v,
                       Config& c) { return DecodeText(v, c.MetricsPath); }},
    {"web_config_file",
     [](const YAML::Node& v, Config& c) {
       return DecodeText(v, c.WebConfigFile);
     }},
    {"collectors", [](const YAML::Node& v,
                      Config& c) { return DecodeCollectors(v, c.Collectors); }},
    {"self_metrics", [](const YAML::Node& v,
                        Config& c) { return DecodeBool(v, c.SelfMetrics); }},
    {"scrape_deadline",
     [](const YAML::Node& v, Config& c) {
       return DecodeBool(v, c.ScrapeDeadline);
     }},
    {"processes_task_iterator",
     [](const YAML::Node& v, Config& c) {
       return DecodeText(v, c.CollectorOptions.ProcessesTaskIterator);
     }},
    {"systemd_unit_resources",
     [](const YAML::Node& v, Config& c) {
       return DecodeBool(v, c.CollectorOptions.SystemdUnitResources);
     }},
    {"process_groups",
     [](const YAML::Node& v, Config& c) {
       // Stricter than this table: an unknown key inside this section is an error.
       return DecodeProcessGroups(v, c.CollectorOptions.ProcessGroups);
     }},
};

constexpr Key<config::Settings> kScrapeKeys[] = {
    {"scrape_uri",
     [](const YAML::Node& v, config::Settings& s) {
       return DecodeText(v, s.ScrapeUri);
     }},
    {"insecure", [](const YAML::Node& v,
                    config::Settings& s) { return DecodeBool(v, s.Insecure); }},
};

}  // namespace

errors::Status DecodeServiceSettings(const YAML::Node& root, Config& config) {
  return DecodeKeys(root, "exporter.Config", kServiceKeys, config);
}

errors::Status DecodeScrapeSettings(const YAML::Node& root,
                                    config::Settings& settings) {
  return DecodeKeys(root, "config.Settings", kScrapeKeys, settings);
}

// "log" itself comes with the service keys, ahead of its "log." entries. Collector names and the
// keys inside process_groups are not listed.
std::vector<std::string> KnownKeys() {
  std::vector<std::string> keys;
  for (const auto& key : kServiceKeys) keys.emplace_back(key.name);
  for (const auto& key : kScrapeKeys) keys.emplace_back(key.name);
  for (const auto& key : kLogKeys)
    keys.push_back(fmt::format("log.{}", key.name));
  return keys;
}

}  // namespace exporter
