#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/logger/formatter.h"
#include "src/logger/level.h"
#include "src/logger/output.h"

namespace logger {

// The service log: one levelled logger for the whole process.
//
// Thread safety: any thread may log. The minimum level is an atomic, so a
// call below it costs one load; each line is composed and written under `mu_`,
// which also guards replacing the output, the form and the caller switch.
class Logger {
 public:
  Logger(std::unique_ptr<Output> output, std::unique_ptr<Formatter> formatter,
         Level level);

  // The process-wide service log. Never destroyed, so threads still running
  // while the process exits may keep logging.
  static Logger& Default();

  bool Enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }
  Level level() const { return static_cast<Level>(level_.load()); }
  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }

  void SetOutput(std::unique_ptr<Output> output);
  void SetFormatter(std::unique_ptr<Formatter> formatter);
  void SetReportCaller(bool on);

  // Writes one line; the caller has checked Enabled(). `fields` must be
  // sorted by key.
  void Write(Level level, std::string_view message,
             const std::source_location& where,
             std::span<const Field> fields = {});

 private:
  std::atomic<int> level_;
  std::mutex mu_;
  std::unique_ptr<Output> output_;        // guarded by mu_
  std::unique_ptr<Formatter> formatter_;  // guarded by mu_
  bool report_caller_ = false;            // guarded by mu_
  std::string line_;                      // guarded by mu_; reused per line
};

// A format string together with the place of the call that logs it.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(
      const S& s, std::source_location where = std::source_location::current())
      : format(s), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

template <typename... Args>
void Log(Level level, const FormatAt<Args...>& f, Args&&... args) {
  Logger& log = Logger::Default();
  if (!log.Enabled(level)) return;
  log.Write(
      level,
      fmt::vformat(fmt::string_view(f.format), fmt::make_format_args(args...)),
      f.location);
}

template <typename... Args>
void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Log<Args...>(Level::kError, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Log<Args...>(Level::kWarning, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Log<Args...>(Level::kInfo, f, std::forward<Args>(args)...);
}

// Logs `message` with extra key=value fields (in any order).
void LogWithFields(
    Level level, std::string_view message, std::vector<Field> fields,
    const std::source_location& where = std::source_location::current());

// Puts the service log into its start-up form: standard error, the start-up
// text form without time stamps, minimum level info.
void InitDefaultLog();

// Makes `output` (when given) the destination, with caller recording and
// the file line form, then sets the minimum level from `level`: "info",
// "warn" or "debug" in any case; anything else means warning and two warning
// lines. The destination changes first, so those lines land in it.
void Init(std::unique_ptr<Output> output, std::string_view level);

// Writes the formatted text to standard output as it is (no line end added),
// then logs it at info level.
template <typename... Args>
void LogOutput(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  const std::string text =
      fmt::vformat(fmt::string_view(f.format), fmt::make_format_args(args...));
  (void)WriteAll(1, text);
  Logger& log = Logger::Default();
  if (log.Enabled(Level::kInfo)) log.Write(Level::kInfo, text, f.location);
}

}  // namespace logger
