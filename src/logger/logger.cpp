/*
 * Runs the process-wide log: its configuration and the path of a line from call to output. After
 * the level check, Write has the formatter fill the shared buffer and hands the result to the
 * output, all under one lock. InitDefaultLog sets the start-up form, and a later Init with an
 * output switches to the file form.
 */
#include "src/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "src/logger/journal_stream.h"

namespace logger {

Logger::Logger(std::unique_ptr<Output> output,
               std::unique_ptr<Formatter> formatter, Level level)
    : level_(static_cast<int>(level)),
      output_(std::move(output)),
      formatter_(std::move(formatter)) {}

Logger& Logger::Default() {
  static Logger* const log =
      new Logger(std::make_unique<FdOutput>(2),
                 std::make_unique<TextFormatter>(false), Level::kInfo);
  return *log;
}

void Logger::SetOutput(std::unique_ptr<Output> output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  report_caller_ = on;
}

void Logger::Write(Level level, std::string_view message,
                   const std::source_location& where,
                   std::span<const Field> fields) {
  // Taken before the lock, so waiting for it does not shift the time; lines from different threads
  // may therefore land slightly out of time order.
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  line_.clear();
  formatter_->Format(
      Entry{level, message, now, report_caller_ ? &where : nullptr, fields},
      line_);
  // The failure goes straight to standard error: logging it through this logger would lock `mu_` a
  // second time and hang. The caller is not told.
  if (auto written = output_->Write(line_, level); !written) {
    const std::string notice =
        fmt::format("Failed to write to log, {}\n", written.error());
    (void)WriteStderr(notice, Priority::kWarning);
  }
}

void LogWithFields(Level level, std::string_view message,
                   std::vector<Field> fields,
                   const std::source_location& where) {
  Logger& log = Logger::Default();
  if (!log.Enabled(level)) return;
  // Sorted after the level check, so a suppressed call costs no sort. Fields with equal keys may
  // come out in either order.
  std::sort(fields.begin(), fields.end(),
            [](const Field& a, const Field& b) { return a.key < b.key; });
  log.Write(level, message, where, fields);
}

void InitDefaultLog() {
  // A null output leaves the destination alone, which is descriptor 2 from Default() unless it was
  // replaced earlier.
  Init(nullptr, "info");
  Logger::Default().SetFormatter(
      std::make_unique<TextFormatter>(::isatty(2) == 1));
}

void Init(std::unique_ptr<Output> output, std::string_view level) {
  Logger& log = Logger::Default();
  if (output != nullptr) {
    // Each setter locks separately. With the output replaced last, the new destination gets no
    // line in the old form, though the old one may briefly get lines in the new form.
    log.SetReportCaller(true);
    log.SetFormatter(std::make_unique<FileFormatter>());
    log.SetOutput(std::move(output));
  }
  std::string name(level);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  if (name == "info") {
    log.SetLevel(Level::kInfo);
  } else if (name == "warn") {
    log.SetLevel(Level::kWarning);
  } else if (name == "debug") {
    log.SetLevel(Level::kDebug);
  } else {
    // Set before the two warnings, which then pass the level check. "error", for example, is not
    // an accepted name and ends up here.
    log.SetLevel(Level::kWarning);
    Warn("unknown log level: {}, use default level: warn", name);
    Warn("support level is [debug,info,warn]");
  }
}

}  // namespace logger
