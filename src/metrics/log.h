#pragma once

#include <fmt/format.h>

#include <concepts>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace metrics {

// One key=value attribute of a collectors'-log record. Attributes live only
// for the call that logs them, so text is viewed, not copied: a dropped
// DEBUG line on a hot path costs no allocation.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), view(v) {}
  Attr(std::string_view k, const char* v) : key(k), view(v) {}
  Attr(std::string_view k, const errors::Error& e)
      : key(k), view(e.message()) {}
  template <std::integral T>
  Attr(std::string_view k, T n)
      : key(k), owned(std::to_string(n)), has_owned(true) {}
  template <std::floating_point T>
  Attr(std::string_view k, T x)
      : key(k), owned(fmt::format("{}", x)), has_owned(true) {}

  std::string_view value() const { return has_owned ? owned : view; }

  std::string_view key;
  std::string_view view;
  std::string owned;
  bool has_owned = false;
};

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// The collectors' log: plain diagnostic lines on standard error, separate
// from the service log. Each record reads
// "2024/03/01 14:05:09 ERROR message key=value ..."; records below INFO are
// dropped.
//
// Thread safety: any thread may log; each record is one write under a lock.
class CollectorLog {
 public:
  explicit CollectorLog(int fd = 2) : fd_(fd) {}

  void Debug(std::string_view, std::initializer_list<Attr> = {}) {}
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(LogLevel::kError, msg, attrs);
  }
  void Log(LogLevel level, std::string_view msg,
           std::initializer_list<Attr> attrs);

 private:
  const int fd_;
  std::mutex mu_;
};

// The process's collectors' log on standard error; never destroyed.
CollectorLog& DefaultLog();

// Appends one record's text after the time stamp: level, message, attrs.
void FormatRecord(std::string& out, LogLevel level, std::string_view msg,
                  std::initializer_list<Attr> attrs);

}  // namespace metrics
