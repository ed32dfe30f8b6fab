#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/flags/flag_set.h"

namespace config {

// The values of the command line's flags. Before Parse they hold the
// defaults.
struct FlagValues {
  std::string scrape_uri;
  bool insecure = false;
  std::string config = "/etc/zorvik-exporter/quillmark.yaml";
  std::chrono::nanoseconds rate_limit_interval = std::chrono::seconds(1);
  std::int64_t rate_limit_size = 100;
  bool use_ratelimit = false;

  bool operator==(const FlagValues&) const = default;
};

// What an invalid scrape_uri is replaced with: nothing, so no override of the
// configuration file's value follows.
inline constexpr std::string_view kDefaultScrapeUri = "";

// The process-wide flag values. Written only by Parse, on the start-up thread
// before any other thread exists; read-only afterwards, from any thread.
const FlagValues& Flags();

// The program name messages show: the last element of the path the program
// was invoked by ("quillmark" for "./bin/quillmark").
std::string ProgramName(std::string_view program_path);

// The service's flags, in the order the help lists them, bound to `values`.
// `program` is the name that messages and the help show.
flags::FlagSet NewFlagSet(std::string program, FlagValues& values);

// The checks right after a successful parse: an invalid scrape_uri is logged
// as two warnings and cleared; insecure mode is warned about.
void CheckScrapeSettings(FlagValues& values);

namespace detail {
FlagValues& MutableFlags();
}  // namespace detail

}  // namespace config
