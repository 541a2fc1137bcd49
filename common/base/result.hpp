// Result<T>: a value or an Error, the return type of every fallible operation.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/base/error.hpp"

namespace base {

// Taking the value of a failed Result (or the error of a good one) is a programming error.
[[noreturn]] inline void result_misuse(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_value(); return *std::get_if<0>(&v_); }
  const T& value() const& { check_value(); return *std::get_if<0>(&v_); }
  T&& value() && { check_value(); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

  const Error& error() const { check_error(); return *std::get_if<1>(&v_); }
  Error take_error() && { check_error(); return std::move(*std::get_if<1>(&v_)); }

  // Wraps the error (if any) in an outer context phrase.
  Result context(std::string phrase) && {
    if (ok()) return std::move(*this);
    return Error(std::move(*std::get_if<1>(&v_))).context(std::move(phrase));
  }

 private:
  void check_value() const { if (!ok()) result_misuse("value of a failed Result"); }
  void check_error() const { if (ok()) result_misuse("error of a successful Result"); }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const { if (failed_) result_misuse("value of a failed Result"); }
  const Error& error() const { if (!failed_) result_misuse("error of a successful Result"); return err_; }
  Error take_error() && { if (!failed_) result_misuse("error of a successful Result"); return std::move(err_); }
  Result context(std::string phrase) && {
    if (ok()) return {};
    return std::move(err_).context(std::move(phrase));
  }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace base

// KX_TRY(expr): evaluates a Result; on error returns the error from the enclosing function,
// otherwise yields the value. KX_CO_TRY is the same for coroutines.
#define KX_TRY(expr)                                            \
  ({                                                            \
    auto&& kx_try_r_ = (expr);                                  \
    if (!kx_try_r_) return std::move(kx_try_r_).take_error();   \
    std::move(kx_try_r_).value();                               \
  })

#define KX_TRY_CTX(expr, phrase)                                                     \
  ({                                                                                 \
    auto&& kx_try_r_ = (expr);                                                       \
    if (!kx_try_r_) return std::move(kx_try_r_).take_error().context(phrase);        \
    std::move(kx_try_r_).value();                                                    \
  })

#define KX_CO_TRY(expr)                                           \
  ({                                                              \
    auto&& kx_try_r_ = (expr);                                    \
    if (!kx_try_r_) co_return std::move(kx_try_r_).take_error();  \
    std::move(kx_try_r_).value();                                 \
  })
