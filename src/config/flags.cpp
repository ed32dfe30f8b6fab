/*
 * Keeps the flag values in one static object and ties each flag to its field there by pointer.
 * NewFlagSet only binds, so `values` must outlive the set it returns. CheckScrapeSettings works on
 * the same object once parsing has filled it, and may rewrite scrape_uri.
 */
#include "src/config/flags.h"

#include "src/logger/logger.h"
#include "src/utils/http.h"

namespace config {

namespace detail {
FlagValues& MutableFlags() {
  static FlagValues values;
  return values;
}
}  // namespace detail

const FlagValues& Flags() { return detail::MutableFlags(); }

std::string ProgramName(std::string_view program_path) {
  std::string_view path = program_path;
  if (path.empty()) return ".";
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // The loop above stops at one character, so "/" and "///" both arrive here as "/".
  if (path == "/") return "/";
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name;
  // "./bin/quillmark/" has lost its last slash by now and gives "quillmark".
  return std::string(path.substr(path.rfind('/') + 1));
}

flags::FlagSet NewFlagSet(std::string program, FlagValues& values) {
  flags::FlagSet set(std::move(program));
  set.Add({.name = "scrape_uri",
           .short_name = 's',
           .help = "Scrape URI",
           .target = &values.scrape_uri});
  set.Add({.name = "insecure",
           .help = "Ignore server certificate if using https, Default: false.",
           .target = &values.insecure});
  // This default text is written apart from the initializer in FlagValues, so the two must be
  // changed together.
  set.Add({.name = "config",
           .short_name = 'c',
           .help = "Configuration file",
           .default_text = "/etc/zorvik-exporter/quillmark.yaml",
           .target = &values.config});
  set.Add({.name = "rate_limit_interval",
           .help = "rate limit interval",
           .default_text = "1s",
           .target = &values.rate_limit_interval});
  set.Add({.name = "rate_limit_size",
           .help = "rate limit size",
           .default_text = "100",
           .target = &values.rate_limit_size});
  set.Add({.name = "use_ratelimit",
           .help = "use rate limit",
           .target = &values.use_ratelimit});
  return set;
}

void CheckScrapeSettings(FlagValues& values) {
  if (!values.scrape_uri.empty()) {
    if (auto valid = utils::ValidateURI(values.scrape_uri); !valid) {
      logger::Warn("Invalid scrape uri: {}", valid.error());
      logger::Warn("Use default scrape uri: {}", kDefaultScrapeUri);
      values.scrape_uri = kDefaultScrapeUri;
    }
  }
  if (values.insecure) {
    logger::Warn(
        "Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace config
