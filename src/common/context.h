// Call contexts: cancellation, an optional deadline and request-scoped values
// (the logger's fields travel here).
//
// A `Context` is an immutable value, cheap to copy (two shared pointers), and
// safe to use from many threads at once. Deriving a context never changes the
// parent. Cancelling a context cancels every context derived from it.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   if (!ctx.WaitFor(std::chrono::milliseconds(10))) return ctx.Err();
//   cancel();
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/error.h"

namespace vantor::common {

using Clock = std::chrono::steady_clock;

// The errors a context ends with.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A key for context values: the address of a `ContextKey` object is the key,
// so each component owns its own private keys.
struct ContextKey {
  const char* name;
};

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

class CancelFunc;

class Context {
 public:
  // The empty root context: never cancelled, no deadline, no values.
  Context() = default;
  static Context Background() { return Context(); }

  // A context with `key` set to `value`; the rest is inherited.
  Context WithValue(const ContextKey& key, std::any value) const;
  // The value stored under `key` if it has type T, else nullptr.
  template <class T>
  const T* Value(const ContextKey& key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // The same values without the cancellation and deadline of this context.
  Context WithoutCancel() const;

  // Whether the context is cancelled or past its deadline.
  bool Done() const;
  // Why the context ended: the empty error while it has not.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks for `d` or until the context ends, whichever is first. Returns
  // true when the full time passed, false when the context ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context ends. Returns at once for a root context only if
  // it can never end (it returns false then).
  bool Wait() const;

  // Runs `fn` once when the context is cancelled (at once if it already is).
  // Deadlines alone do not run it; blocking code should bound its wait by
  // `Deadline()`. The returned handle removes the callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<detail::CancelState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelFunc> WithTimeout(const Context&, std::chrono::nanoseconds);
  static std::pair<Context, CancelFunc> Derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline);
  const std::any* FindValue(const ContextKey& key) const;

  std::shared_ptr<const detail::ValueNode> values_;
  std::shared_ptr<detail::CancelState> cancel_;
};

// Cancels its context when called; calling it again does nothing. Copies
// cancel the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace vantor::common
