#include "common/context.h"
#include "common/result.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::common {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

namespace detail {

struct ValueNode {
  const ContextKey* key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

// Shared by a cancellable context and every copy of it.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::optional<Clock::time_point> deadline;  // immutable after creation
  std::shared_ptr<CancelState> parent;        // immutable after creation
  uint64_t parent_reg = 0;                    // our callback id in the parent

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  Error err;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // While Cancel runs the callbacks: those not yet started, the one running
  // (0 when none) and the thread running them.
  std::vector<std::pair<uint64_t, std::function<void()>>> pending;
  uint64_t running = 0;
  std::thread::id runner;

  // Runs the callbacks one by one, each outside the lock, so that a callback
  // may itself cancel, register or remove.
  void Cancel(const Error& why) {
    {
      std::lock_guard lk(mu);
      if (!err.ok()) return;
      err = why;
      pending.swap(callbacks);
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (size_t next = 0;; ++next) {
      std::function<void()> fn;
      bool done;
      {
        std::lock_guard lk(mu);
        running = 0;  // the previous one has returned
        done = next == pending.size();
        if (done) {
          pending.clear();
        } else {
          running = pending[next].first;
          fn.swap(pending[next].second);  // a removed callback is left empty
        }
      }
      cv.notify_all();
      if (done) break;
      if (fn) fn();
    }
    if (parent) parent->Remove(parent_reg);
  }

  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (err.ok()) {
        uint64_t id = next_id++;
        callbacks.emplace_back(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // Removes a callback. One that Cancel has not started yet will not run; one
  // that is running on another thread is waited for, so that what it uses
  // may be destroyed once this returns. From within the callback itself this
  // returns at once.
  void Remove(uint64_t id) {
    if (id == 0) return;
    std::unique_lock lk(mu);
    // Entries Cancel has started (or that were removed) are left empty.
    auto same = [id](const auto& entry) { return entry.first == id && entry.second; };
    if (auto it = std::find_if(callbacks.begin(), callbacks.end(), same); it != callbacks.end()) {
      callbacks.erase(it);
      return;
    }
    if (auto it = std::find_if(pending.begin(), pending.end(), same); it != pending.end()) {
      it->second = nullptr;  // not started yet: Cancel skips it
      return;
    }
    if (runner == std::this_thread::get_id()) return;
    cv.wait(lk, [&] { return running != id; });
  }

  Error Err() {
    {
      std::lock_guard lk(mu);
      VANTOR_RETURN_IF_ERROR(err);
    }
    if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded();
    return Error();
  }

  // Waits until cancelled, the deadline or `until`. True when `until` came first.
  bool WaitUntil(std::optional<Clock::time_point> until) {
    std::optional<Clock::time_point> limit = deadline;
    bool until_first = false;
    if (until && (!limit || *until < *limit)) {
      limit = until;
      until_first = true;
    }
    std::unique_lock lk(mu);
    while (err.ok()) {
      if (!limit) {
        cv.wait(lk);
        continue;
      }
      if (cv.wait_until(lk, *limit) == std::cv_status::timeout && Clock::now() >= *limit) {
        return until_first;
      }
    }
    return false;
  }
};

}  // namespace detail

Context Context::WithValue(const ContextKey& key, std::any value) const {
  Context c = *this;
  c.values_ =
      std::make_shared<const detail::ValueNode>(detail::ValueNode{&key, std::move(value), values_});
  return c;
}

const std::any* Context::FindValue(const ContextKey& key) const {
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

Context Context::WithoutCancel() const {
  Context c;
  c.values_ = values_;
  return c;
}

bool Context::Done() const { return cancel_ && !cancel_->Err().ok(); }

Error Context::Err() const { return cancel_ ? cancel_->Err() : Error(); }

std::optional<Clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  if (!cancel_) {
    // A root context never ends: a plain sleep is the whole wait.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    while (cv.wait_until(lk, until) != std::cv_status::timeout || Clock::now() < until) {
    }
    return true;
  }
  return cancel_->WaitUntil(until);
}

bool Context::Wait() const {
  if (!cancel_) return false;
  cancel_->WaitUntil(std::nullopt);
  return true;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    if (auto s = state_.lock()) s->Remove(id_);
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (auto s = state_.lock()) s->Remove(id_);
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  if (!cancel_) return r;
  r.id_ = cancel_->Add(std::move(fn));
  r.state_ = cancel_;
  return r;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled());
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto st = std::make_shared<detail::CancelState>();
  st->deadline = deadline;
  const auto& up = parent.cancel_;
  if (up) {
    if (up->deadline && (!deadline || *up->deadline < *deadline)) st->deadline = up->deadline;
    st->parent = up;
    std::weak_ptr<detail::CancelState> weak = st;
    // Runs after the parent's error is set, outside the parent's lock.
    st->parent_reg = up->Add([weak, p = up.get()] {
      if (auto s = weak.lock()) {
        Error why;
        {
          std::lock_guard lk(p->mu);
          why = p->err;
        }
        s->Cancel(why);
      }
    });
  }
  Context c;
  c.values_ = parent.values_;
  c.cancel_ = st;
  CancelFunc f;
  f.state_ = st;
  return {c, f};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context::Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return Context::Derive(parent, Clock::now() + d);
}

}  // namespace vantor::common
