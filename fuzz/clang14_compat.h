// std::expected and std::source_location for the fuzzing build only.
// libFuzzer comes with clang, and clang 14 cannot use libstdc++ 12's versions
// of either (<expected> needs a later concepts level, <source_location> a
// builtin clang 14 lacks), while the code base is written against both.
// These minimal stand-ins cover what the code uses; the header is forced
// into every translation unit of that build and steps aside wherever the
// real ones exist.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Marks a value as an error by its type, which is how the constructors of expected below tell a
// failure from a result, even where both would hold the same type.
template <class E>
class unexpected {
 public:
  // The constraint leaves copies and moves to the implicit constructors. Without it, copying a
  // non-const unexpected would match G&& better than the copy constructor and try to build E from
  // a whole unexpected.
  template <class G = E>
  requires(!is_same_v<remove_cvref_t<G>,
                      unexpected>) constexpr explicit unexpected(G&& e)
      : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <class E>
unexpected(E) -> unexpected<E>;

// Holds either a T at index 0 or an E at index 1 of one variant. Access goes by index, not by
// type, so that T and E may be the same type, as in expected<string, string>.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // A default-constructed expected is a success holding a value-initialized T, not an error.
  constexpr expected() requires is_default_constructible_v<T>
      : v_(in_place_index<0>) {}
  // Implicit, so that a function can simply return its value. The first condition keeps this
  // template from taking over the copying of an expected.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> &&
           is_constructible_v<T, U>) constexpr expected(U&& u)
      : v_(in_place_index<0>, std::forward<U>(u)) {}
  // G may differ from E as long as E can be built from it: an unexpected<const char*> can fill an
  // expected whose E is std::string.
  template <class G>
  constexpr expected(const unexpected<G>& u)
      : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u)
      : v_(in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }

  // The comma runs check() first, so calling value() on an error aborts the process; no exception
  // is thrown that a caller could catch.
  constexpr T& value() & { return check(), std::get<0>(v_); }
  constexpr const T& value() const& { return check(), std::get<0>(v_); }
  constexpr T&& value() && { return check(), std::get<0>(std::move(v_)); }
  // Skips check(): on an error, std::get throws bad_variant_access instead of aborting.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  template <class U>
  constexpr T value_or(U&& u) const& {
    // The fallback is converted to T only when an error is held; otherwise the stored value is
    // copied out.
    return has_value() ? **this : static_cast<T>(std::forward<U>(u));
  }

  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  constexpr void check() const {
    if (!has_value()) std::abort();
  }
  variant<T, E> v_;
};

// With no value to store, only the error is kept: an empty optional means success, so has_value()
// is the negation of the optional's own.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u).error()) {}

  constexpr bool has_value() const { return !e_.has_value(); }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr void value() const {
    if (!has_value()) std::abort();
  }
  constexpr void operator*() const {}
  // Needs an error to be held: dereferencing the empty optional of a success is undefined
  // behaviour, where the primary template would throw.
  constexpr E& error() & { return *e_; }
  constexpr const E& error() const& { return *e_; }
  constexpr E&& error() && { return *std::move(e_); }

 private:
  optional<E> e_;
};

}  // namespace std

#endif

#if !defined(__cpp_lib_source_location)

#include <cstdint>

namespace std {

struct source_location {
  // Default arguments are evaluated where the call is written, so the builtins report the caller's
  // position. The values must therefore stay parameters; read inside the body, they would name
  // this header.
  static constexpr source_location current(
      const char* file = __builtin_FILE(),
      const char* function = __builtin_FUNCTION(),
      uint_least32_t line = __builtin_LINE(),
      uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    l.column_ = column;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std

#endif
