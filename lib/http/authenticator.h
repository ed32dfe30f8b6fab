#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Decides whether a request may be served, from its Authorization header.
// The full check may be slow on purpose (a password hash), so the server
// asks for the quick verdict on its I/O thread and runs the full check off
// it only when the quick one cannot decide.
//
// Thread safety: every method may be called from any thread.
class Authenticator {
 public:
  virtual ~Authenticator() = default;

  enum class Verdict { kPass, kFail, kCheck };
  // kPass: accepted before; kFail: no usable credentials; kCheck: the full
  // check must decide.
  virtual Verdict Quick(std::string_view authorization) const = 0;
  // The full check.
  virtual bool Check(std::string_view authorization) = 0;
  // The user an Authorization header names, for the log of failed logins;
  // nullopt when it names none that can be read.
  virtual std::optional<std::string> User(
      std::string_view authorization) const = 0;
};

}  // namespace http
