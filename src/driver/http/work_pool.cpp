#include "driver/http/work_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/cores.h"
#include "logger/logger.h"

namespace vantor::driver {

namespace {
// The lane whose job the calling worker runs now (null: none).
thread_local const void* t_lane = nullptr;
}  // namespace

WorkPool::WorkPool(size_t threads, size_t queue, size_t running)
    : threads_(std::max<size_t>(threads, 1)),
      state_(std::make_shared<State>(threads_,
                                     std::min(running > 0 ? running : common::Cores(), threads_))),
      own_(std::make_shared<LaneState>(threads_ + queue, threads_)) {
  state_->self = state_;
}

WorkPool::~WorkPool() { Stop(); }

std::unique_ptr<WorkPool::Lane> WorkPool::AddLane(size_t queue, size_t limit) {
  if (limit == 0 || limit > threads_) limit = threads_;
  return std::unique_ptr<Lane>(new Lane(state_, std::make_shared<LaneState>(limit + queue, limit)));
}

bool WorkPool::TryPost(std::function<void()> job) { return state_->Post(own_, std::move(job)); }

size_t WorkPool::Pending() const { return state_->pending.load(std::memory_order_relaxed); }

size_t WorkPool::Started() const { return state_->started.load(std::memory_order_relaxed); }

bool WorkPool::Lane::TryPost(std::function<void()> job) {
  return pool_->Post(lane_, std::move(job));
}

void WorkPool::Lane::Close() { pool_->Close(lane_); }

size_t WorkPool::Lane::Queued() const { return lane_->queued.load(std::memory_order_relaxed); }

size_t WorkPool::Lane::Pending() const { return lane_->pending.load(std::memory_order_relaxed); }

size_t WorkPool::Lane::Limit() const { return lane_->limit; }

bool WorkPool::State::Post(const std::shared_ptr<LaneState>& lane, std::function<void()> job) {
  std::lock_guard lock(mu);
  if (stopping || lane->closed || lane->pending.load(std::memory_order_relaxed) >= lane->capacity) {
    return false;
  }
  lane->pending.fetch_add(1, std::memory_order_relaxed);
  pending.fetch_add(1, std::memory_order_relaxed);
  startable -= Startable(*lane);
  lane->queue.push_back(std::move(job));
  startable += Startable(*lane);
  lane->queued.store(lane->queue.size(), std::memory_order_relaxed);
  queued++;
  MaybeQueue(lane);
  WakeOrStart(0);
  if (started.load(std::memory_order_relaxed) == 0) {
    // Not even one worker could be started: nothing would run the job.
    startable -= Startable(*lane);
    lane->queue.pop_back();
    startable += Startable(*lane);
    lane->queued.store(lane->queue.size(), std::memory_order_relaxed);
    queued--;
    lane->pending.fetch_sub(1, std::memory_order_relaxed);
    pending.fetch_sub(1, std::memory_order_relaxed);
    if (lane->queue.empty() && lane->in_turn) {
      lane->in_turn = false;
      turns.erase(std::find(turns.begin(), turns.end(), lane));
    }
    return false;
  }
  return true;
}

void WorkPool::State::MaybeQueue(const std::shared_ptr<LaneState>& lane) {
  if (lane->in_turn || lane->queue.empty() || lane->active >= lane->limit) return;
  lane->in_turn = true;
  turns.push_back(lane);
}

void WorkPool::State::WakeOrStart(size_t taking) {
  const size_t cores_free = running + taking < running_limit ? running_limit - running - taking : 0;
  const size_t jobs = startable > taking ? startable - taking : 0;
  const size_t wanted = std::min(jobs, cores_free);
  if (wanted == 0) return;
  if (waiting > 0) {
    cv.notify_one();
    return;
  }
  // Workers just started take the jobs that may start first; only beyond
  // them is another one started.
  if (wanted <= starting || stopping || started.load(std::memory_order_relaxed) >= max_threads) {
    return;
  }
  try {
    workers.emplace_back([s = self.lock()] { s->Work(); });
    started.fetch_add(1, std::memory_order_relaxed);
    starting++;
  } catch (const std::system_error& e) {
    // The workers there are take the job when one is free.
    logger::Errorf("http: 创建工作线程失败, %s", e.what());
  }
}

void WorkPool::State::Work() {
  common::SetThreadBlockingObserver(this);
  std::unique_lock lock(mu);
  if (starting > 0) starting--;
  for (;;) {
    if (!CanStart()) {
      if (stopping && queued == 0) break;
      waiting++;
      cv.wait(lock, [&] { return CanStart() || (stopping && queued == 0); });
      waiting--;
      continue;
    }
    std::shared_ptr<LaneState> lane = std::move(turns.front());
    turns.pop_front();
    lane->in_turn = false;
    startable -= Startable(*lane);
    std::function<void()> job = std::move(lane->queue.front());
    lane->queue.pop_front();
    lane->queued.store(lane->queue.size(), std::memory_order_relaxed);
    queued--;
    lane->active++;
    startable += Startable(*lane);
    running++;
    // A lane with more to start goes to the back of the line: the others
    // take their turns first.
    MaybeQueue(lane);
    lock.unlock();
    t_lane = lane.get();
    // The job owns its faults; whatever escapes it must not end a worker.
    try {
      job();
    } catch (const std::exception& e) {
      logger::Errorf("http: 任务执行失败, %s", e.what());
    } catch (...) {
      logger::Errorf("http: 任务执行失败, unknown fault");
    }
    job = nullptr;
    t_lane = nullptr;
    lock.lock();
    startable -= Startable(*lane);
    lane->active--;
    startable += Startable(*lane);
    running--;
    lane->pending.fetch_sub(1, std::memory_order_relaxed);
    pending.fetch_sub(1, std::memory_order_relaxed);
    MaybeQueue(lane);
    // This worker takes one job that may start; others are woken for more.
    WakeOrStart(1);
    if (lane->closed) drained.notify_all();
  }
  lock.unlock();
  cv.notify_all();  // the other workers see the stop too
  common::SetThreadBlockingObserver(nullptr);
}

void WorkPool::State::BlockingBegin() {
  std::lock_guard lock(mu);
  running--;
  WakeOrStart(0);
}

void WorkPool::State::BlockingEnd() {
  std::lock_guard lock(mu);
  running++;
}

void WorkPool::State::Close(const std::shared_ptr<LaneState>& lane) {
  // A job of this lane closing it (its owner let go of it inside the job)
  // waits for the others only.
  const size_t own = t_lane == lane.get() ? 1 : 0;
  // Marked before the lock: on a worker of this pool the region takes it.
  common::BlockingRegion waiting_region;
  std::unique_lock lock(mu);
  lane->closed = true;
  drained.wait(lock, [&] { return lane->pending.load(std::memory_order_relaxed) <= own; });
}

void WorkPool::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    own_->closed = true;
  }
  state_->cv.notify_all();
  std::call_once(joined_, [this] {
    // The queued jobs finish before the workers end. Called from a job of
    // this pool, that job's slot is free meanwhile, as in any other wait:
    // with it held a queued job could not start and the join would not end.
    common::BlockingRegion waiting;
    std::vector<std::thread> workers;
    {
      // No worker starts once the pool stops.
      std::lock_guard lock(state_->mu);
      workers.swap(state_->workers);
    }
    for (auto& t : workers) {
      if (t.get_id() == std::this_thread::get_id()) {
        // The pool's owner let go of it inside one of its own jobs (a model
        // handler replaced while its request was served): that worker ends
        // on its own once the job returns, on the state it shares.
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  });
}

}  // namespace vantor::driver
