#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace errors {

// An error value: the message text, optionally the error it wraps, and the OS
// error number when the error came from a system call. Wrapping keeps the
// cause, so Is() sees an errno through any number of wrappings.
//
// Immutable after construction; copies share the cause chain, so an Error may
// be copied and read from any thread.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error from the OS, or a peer's error that maps to an OS error
  // number, with a text of its own.
  Error(std::string message, int os_errno)
      : message_(std::move(message)), errno_(os_errno) {}
  // A peer's error that also has a name of its own (a D-Bus error name),
  // for callers that must tell one refusal from another.
  Error(std::string message, int os_errno, std::string name)
      : message_(std::move(message)),
        name_(std::move(name)),
        errno_(os_errno) {}
  // `message` is the full text, usually already holding the cause's text.
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // This error's own OS error number; 0 when it did not come from the OS.
  int os_errno() const { return errno_; }
  // The peer's name for this error; empty when it had none.
  const std::string& name() const { return name_; }

  // True when this error or any error it wraps carries `errnum`.
  bool Is(int errnum) const;
  bool IsNotExist() const;

  friend Error Errno(int errnum);

 private:
  std::string message_;
  std::string name_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

// The error for an OS error number, with the system's text for it in lower
// case first letter ("no such file or directory").
Error Errno(int errnum);

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status Ok() { return {}; }

namespace detail {
template <typename T>
const Error* AsError(const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
    return &v;
  } else {
    return nullptr;
  }
}
}  // namespace detail

// Formats a message; the first Error among the arguments becomes the cause
// (it prints as its message text), like "%w" in a format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text =
      fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...));
  const Error* cause = nullptr;
  ((cause = cause != nullptr ? cause : detail::AsError(args)), ...);
  if (cause != nullptr) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#define QM_CONCAT_INNER_(a, b) a##b
#define QM_CONCAT_(a, b) QM_CONCAT_INNER_(a, b)

// Returns the error of a Result expression from the enclosing function.
#define QM_RETURN_IF_ERROR(expr)                             \
  do {                                                       \
    if (auto qm_result_ = (expr); !qm_result_.has_value()) { \
      return std::unexpected(std::move(qm_result_).error()); \
    }                                                        \
  } while (0)

// Declares or assigns `lhs` from a Result expression, returning its error.
#define QM_ASSIGN_OR_RETURN(lhs, expr) \
  QM_ASSIGN_OR_RETURN_IMPL_(QM_CONCAT_(qm_result_, __LINE__), lhs, expr)
#define QM_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)   \
  auto tmp = (expr);                                \
  if (!tmp.has_value()) {                           \
    return std::unexpected(std::move(tmp).error()); \
  }                                                 \
  lhs = std::move(tmp).value()
