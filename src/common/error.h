// Error values.
//
// An `Error` is either empty (success) or holds a message, an optional cause
// and an optional typed detail (for example a platform `ResponseError` or a
// logging hint). Wrapping with `Errorf("... %w", cause)` keeps the cause
// attached and puts its text into the new message, so callers can both show
// the whole chain and inspect it with `Is` / `As`.
//
// Errors are immutable and cheap to copy (one shared pointer); they may be
// shared freely between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace vantor::common {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;
  // An error with the given text and no cause.
  explicit Error(std::string text);
  // An error with the given text and cause. The text is used as given: the
  // caller decides whether it already contains the cause's text.
  Error(std::string text, Error cause);

  // An error with a typed detail `T` that `As<T>` can recover.
  template <class T>
  static Error WithDetail(std::string text, T detail, Error cause = Error()) {
    Error e(std::move(text), std::move(cause));
    auto impl = std::const_pointer_cast<Impl>(e.impl_);
    impl->detail = std::make_shared<T>(std::move(detail));
    impl->detail_type = std::type_index(typeid(T));
    return e;
  }

  // Whether this is the empty error (success). Errors have no conversion to
  // bool: every check reads `ok()`, the same as for `Result`.
  bool ok() const { return impl_ == nullptr; }

  // The message; empty for the empty error.
  const std::string& Text() const;
  // The wrapped cause, or the empty error.
  Error Unwrap() const;

  // Whether `target` is this error or one of its causes (identity, the way
  // predefined errors are compared).
  bool Is(const Error& target) const;

  // The nearest detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
      if (p->detail && p->detail_type == std::type_index(typeid(T))) {
        return static_cast<const T*>(p->detail.get());
      }
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    std::shared_ptr<const void> detail;
    std::type_index detail_type = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vantor::common
