#include "driver/http/event_loop.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>

#include "common/thread_slot.h"
#include "logger/logger.h"

namespace vantor::driver {

namespace asio = boost::asio;

namespace {
thread_local EventLoop* tls_loop = nullptr;

// Marks the calling thread as one that runs `loop`.
void Bind(EventLoop* loop) {
  tls_loop = loop;
  common::SetThreadSlot(loop != nullptr ? loop->index() + 1 : 0);
  common::SetThreadBlockingObserver(loop);
  common::SetThreadTurnRunner(loop);
}
}  // namespace

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The io_context keeps the default concurrency hint: a spare calls run_one
// while the thread it stands in for is inside a handler, and a handler
// posted from a thread that then waits must reach the spare (with a hint of
// one, Asio queues it privately to the posting thread).
EventLoop::EventLoop(size_t index, LoopWatch* watch) : index_(index), watch_(watch) {}

EventLoop::~EventLoop() { Stop(); }

EventLoop* EventLoop::Current() { return tls_loop; }

void EventLoop::Start() {
  guard_.emplace(ioc_.get_executor());
  thread_ = std::thread([this] { Run(); });
}

void EventLoop::Post(std::function<void()> fn) { asio::post(ioc_, std::move(fn)); }

bool EventLoop::RunHandlers() {
  for (;;) {
    try {
      if (ioc_.run_one() == 0) return false;
    } catch (const std::exception& e) {
      logger::Errorf("http: 处理连接失败, %s", e.what());
    } catch (...) {
      logger::Errorf("http: 处理连接失败, unknown fault");
    }
    if (want_back_.load(std::memory_order_relaxed) > 0) return true;
  }
}

void EventLoop::Run() {
  Bind(this);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const bool more = RunHandlers();
    lock.lock();
    if (!more) break;
    // The threads whose wait ended take the baton first; this one waits
    // until they have let go of it.
    baton_free_ = true;
    want_back_.fetch_add(1);
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_ || (baton_free_ && returning_ == 0); });
    want_back_.fetch_sub(1);
    baton_free_ = false;
  }
  baton_free_ = true;
  cv_.notify_all();
  lock.unlock();
  Bind(nullptr);
}

void EventLoop::RunSpare() {
  Bind(this);
  std::unique_lock lock(mu_);
  for (;;) {
    idle_spares_++;
    cv_.wait(lock,
             [&] { return stopping_ || (baton_free_ && waiting_ > 0 && want_back_.load() == 0); });
    idle_spares_--;
    if (stopping_) break;
    baton_free_ = false;
    lock.unlock();
    const bool more = RunHandlers();
    lock.lock();
    baton_free_ = true;
    cv_.notify_all();
    if (!more) break;
  }
  lock.unlock();
  Bind(nullptr);
}

void EventLoop::FreeBatonForSpareLocked() {
  baton_free_ = true;
  // A thread whose own wait ended may be waiting to take the baton back: it
  // goes first.
  cv_.notify_all();
  if (stopping_) return;
  if (idle_spares_ == 0) spares_.emplace_back([this] { RunSpare(); });
}

void EventLoop::BlockingBegin() {
  {
    std::lock_guard lock(mu_);
    waiting_++;
    if (watch_ == nullptr || stopping_) {
      FreeBatonForSpareLocked();
      return;
    }
    // The baton stays with this thread until the watch hands it over.
    holder_waiting_ = true;
    holder_waiting_thread_ = std::this_thread::get_id();
    holder_waiting_since_.store(SteadyNanos());
  }
  watch_->Wake();
}

size_t EventLoop::Spares() {
  std::lock_guard lock(mu_);
  return spares_.size();
}

void EventLoop::HandOver(int64_t since) {
  std::lock_guard lock(mu_);
  if (!holder_waiting_ || holder_waiting_since_.load() != since || stopping_) return;
  holder_waiting_ = false;
  holder_waiting_since_.store(0);
  FreeBatonForSpareLocked();
}

void EventLoop::BlockingEnd() {
  std::unique_lock lock(mu_);
  waiting_--;
  if (holder_waiting_ && holder_waiting_thread_ == std::this_thread::get_id()) {
    // The wait ended before the watch handed the loop over: this thread
    // held the baton all along. (Another thread's wait can end meanwhile:
    // one whose loop a spare took over before, while that spare now holds
    // the baton in a wait of its own. That thread waits below for the
    // baton, which the watch frees once the spare's wait is long enough.)
    holder_waiting_ = false;
    holder_waiting_since_.store(0);
    return;
  }
  if (!baton_free_) {
    // A spare runs the loop: it lets go after its handler; this wakes it if
    // it waits for events.
    returning_++;
    want_back_.fetch_add(1);
    asio::post(ioc_, [] {});
    cv_.wait(lock, [&] { return stopping_ || baton_free_; });
    want_back_.fetch_sub(1);
    returning_--;
  }
  baton_free_ = false;
}

bool EventLoop::Defer(common::TurnEnd* t) {
  if (std::find(turn_ends_.begin(), turn_ends_.end(), t) != turn_ends_.end()) return true;
  turn_ends_.push_back(t);
  if (!turn_end_posted_) {
    turn_end_posted_ = true;
    asio::post(ioc_, [this] { RunTurnEnds(); });
  }
  return true;
}

void EventLoop::RunTurnEnds() {
  turn_end_posted_ = false;
  std::vector<common::TurnEnd*> due;
  due.swap(turn_ends_);
  for (common::TurnEnd* t : due) t->AtTurnEnd();
  // Keeps the list's storage for the next turn.
  due.clear();
  if (turn_ends_.empty()) turn_ends_.swap(due);
}

void EventLoop::Stop() {
  std::vector<std::thread> spares;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    spares.swap(spares_);
  }
  cv_.notify_all();
  guard_.reset();
  ioc_.stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (auto& t : spares) {
    if (t.joinable()) t.join();
  }
  {
    // Spares started while the first ones were joined.
    std::lock_guard lock(mu_);
    spares.swap(spares_);
  }
  for (auto& t : spares) {
    if (t.joinable()) t.join();
  }
  // What the last turn deferred still goes out; the handlers still queued
  // are dropped.
  RunTurnEnds();
  ioc_.shutdown();
}

LoopWatch::LoopWatch(std::chrono::microseconds grace)
    : grace_(std::max(grace, std::chrono::microseconds(2))) {}

LoopWatch::~LoopWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LoopWatch::Add(EventLoop* loop) { loops_.push_back(loop); }

void LoopWatch::Start() {
  thread_ = std::thread([this] { Run(); });
}

void LoopWatch::Wake() {
  if (!parked_.load()) return;
  {
    std::lock_guard lock(mu_);
    parked_.store(false);
  }
  cv_.notify_one();
}

bool LoopWatch::AnyWaiting() const {
  for (const EventLoop* loop : loops_) {
    if (loop->HolderWaitingSince() != 0) return true;
  }
  return false;
}

void LoopWatch::Run() {
  // While waits keep coming the watch looks every half grace period; after
  // this long without one it sleeps until the next wait begins.
  constexpr int64_t kParkAfter = 100'000'000;  // ns
  const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(grace_).count();
  int64_t last_wait = SteadyNanos();
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    const int64_t now = SteadyNanos();
    bool any = false;
    for (EventLoop* loop : loops_) {
      const int64_t since = loop->HolderWaitingSince();
      if (since == 0) continue;
      any = true;
      if (now - since >= grace) loop->HandOver(since);
    }
    if (any) last_wait = now;
    lock.lock();
    if (stop_) break;
    if (now - last_wait < kParkAfter) {
      cv_.wait_for(lock, grace_ / 2, [&] { return stop_; });
      continue;
    }
    // A loop whose holder begins a wait after this store sees the watch
    // parked and wakes it; one that began before is seen here.
    parked_.store(true);
    if (AnyWaiting()) {
      parked_.store(false);
      continue;
    }
    cv_.wait(lock, [&] { return stop_ || !parked_.load(); });
    last_wait = SteadyNanos();
  }
}

}  // namespace vantor::driver
