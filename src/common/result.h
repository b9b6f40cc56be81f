// Result<T>: a value or an error, returned by operations that produce a value.
// Callers must look at `ok()` before reading `value()`.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "common/error.h"

namespace vantor::common {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) { assert(!std::get<Error>(v_).ok()); }  // NOLINT

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; the empty error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The error of an `Error` or of a `Result` (the empty error when it holds a
// value), so that one check covers both.
inline const Error& ErrorOf(const Error& e) { return e; }
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.error();
}

}  // namespace vantor::common

// Returns the error of `expr` (an `Error` or a `Result`) from the enclosing
// function when there is one. The function returns `Error` or a `Result`.
#define VANTOR_RETURN_IF_ERROR(expr)                                             \
  do {                                                                           \
    if (::vantor::common::Error vantor_error_ = ::vantor::common::ErrorOf(expr); \
        !vantor_error_.ok()) {                                                   \
      return vantor_error_;                                                      \
    }                                                                            \
  } while (false)
