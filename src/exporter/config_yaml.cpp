#include "src/exporter/config_yaml.h"

#include "lib/text/quote.h"
#include "lib/yaml_fields/yaml_fields.h"

namespace exporter {
namespace {

using yaml_fields::DecodeBool;
using yaml_fields::DecodeDuration;
using yaml_fields::DecodeInt64;
using yaml_fields::DecodeText;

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
  if (map.IsNull()) return errors::Ok();
  if (!map.IsMap()) return NotAMapping(map, into);
  for (const auto& pair : map) {
    if (!pair.first.IsScalar()) continue;
    QM_RETURN_IF_ERROR(field(pair.first.Scalar(), pair.second));
  }
  return errors::Ok();
}

errors::Status DecodeLogging(const YAML::Node& value, logger::Config& log) {
  if (value.IsNull()) {
    log = logger::Config{};
    return errors::Ok();
  }
  return ForEachKey(
      value, "logger.Config",
      [&log](const std::string& key, const YAML::Node& v) -> errors::Status {
        if (key == "level") return DecodeText(v, log.Level);
        if (key == "log_path") return DecodeText(v, log.LogPath);
        if (key == "max_size") return DecodeText(v, log.MaxSize);
        if (key == "max_age") return DecodeDuration(v, log.MaxAge);
        return errors::Ok();
      });
}

// name -> true/false; null: every collector on.
errors::Status DecodeCollectors(const YAML::Node& value,
                                CollectorChoice& choice) {
  choice.clear();
  return ForEachKey(value, "map[string]bool",
                    [&choice](const std::string& key, const YAML::Node& v) {
                      return DecodeBool(v, choice[key]);
                    });
}

}  // namespace

errors::Status DecodeServiceSettings(const YAML::Node& root, Config& config) {
  return ForEachKey(
      root, "exporter.Config",
      [&config](const std::string& key, const YAML::Node& v) -> errors::Status {
        if (key == "log") return DecodeLogging(v, config.Logging);
        if (key == "address") return DecodeText(v, config.Address);
        if (key == "port") return DecodeInt64(v, config.Port);
        if (key == "metricsPath") return DecodeText(v, config.MetricsPath);
        if (key == "web_config_file")
          return DecodeText(v, config.WebConfigFile);
        if (key == "collectors") return DecodeCollectors(v, config.Collectors);
        if (key == "self_metrics") return DecodeBool(v, config.SelfMetrics);
        if (key == "scrape_deadline")
          return DecodeBool(v, config.ScrapeDeadline);
        if (key == "processes_task_iterator")
          return DecodeText(v, config.CollectorOptions.ProcessesTaskIterator);
        return errors::Ok();
      });
}

errors::Status DecodeScrapeSettings(const YAML::Node& root,
                                    config::Settings& settings) {
  return ForEachKey(root, "config.Settings",
                    [&settings](const std::string& key,
                                const YAML::Node& v) -> errors::Status {
                      if (key == "scrape_uri")
                        return DecodeText(v, settings.ScrapeUri);
                      if (key == "insecure")
                        return DecodeBool(v, settings.Insecure);
                      return errors::Ok();
                    });
}

}  // namespace exporter
