// A set of threads that run blocking work (a handler that runs a script,
// waits on the platform or publishes points) off the listener's event loops,
// fed by bounded queues.
//
// Only `running` jobs run at once (by default one per core): a worker that
// finishes takes the next queued job at once, and no more threads compete
// for the cores than there are cores, which keeps thread switches (costly on
// virtual machines) rare. A job that waits inside a `common::BlockingRegion`
// (a script's sleep, a platform call) does not count while it waits, so
// another worker runs meanwhile, up to `threads` jobs in all. Workers are
// started when work needs them, up to `threads`, and stay until the pool
// stops.
//
// Jobs wait in lanes. The pool has one lane of its own (`TryPost`); a pool
// shared by several users (the tables of a driver) gives each a lane of its
// own (`AddLane`) with its own queue bound and its own limit of jobs running
// at once, and the workers take the lanes that have work in turn, one job
// each, so a lane with a long queue or with jobs that sleep cannot hold up
// the others.
//
// `TryPost` never blocks: when a lane is full it refuses the job and the
// caller answers the request itself (503). All members are safe to call from
// any thread; the destructor waits for the queued jobs to finish. A job may
// release the last owner of its own pool or lane: the workers share the
// queues and their counters with the pool, so the worker running that job
// ends on its own once the job returns, after the pool object is gone.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/blocking.h"

namespace vantor::driver {

class WorkPool {
  struct State;
  struct LaneState;

 public:
  // At most `threads` workers (at least one); up to `queue` jobs of the
  // pool's own lane wait for a free one; `running` jobs run at once outside
  // blocking regions (0: one per core).
  WorkPool(size_t threads, size_t queue, size_t running = 0);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // One user's queue in the pool. Closing it (or destroying the handle)
  // refuses new jobs and waits for the lane's queued and running jobs; a
  // job of the lane that closes it is not waited for.
  class Lane {
   public:
    ~Lane() { Close(); }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Queues `job`; false when the lane is full or closed, or the pool has
    // stopped, and the caller still owns what the job was to do.
    [[nodiscard]] bool TryPost(std::function<void()> job);
    void Close();
    // Jobs of this lane waiting for a worker.
    size_t Queued() const;
    // Jobs of this lane queued or running now.
    size_t Pending() const;
    // The most jobs of this lane that run at once.
    size_t Limit() const;

   private:
    friend class WorkPool;
    Lane(std::shared_ptr<State> pool, std::shared_ptr<LaneState> lane)
        : pool_(std::move(pool)), lane_(std::move(lane)) {}
    std::shared_ptr<State> pool_;
    std::shared_ptr<LaneState> lane_;
  };

  // A lane where up to `queue` jobs wait and at most `limit` run at once
  // (0, or more than the pool's threads: as many as the pool runs).
  std::unique_ptr<Lane> AddLane(size_t queue, size_t limit);

  // Queues `job` on the pool's own lane; false when it is full or the pool
  // has stopped, and the caller still owns what the job was to do. A fault
  // that escapes a job is logged and ends that job only.
  [[nodiscard]] bool TryPost(std::function<void()> job);
  // Refuses new jobs, lets the queued ones finish and joins the threads
  // (all but the calling one when called from a job of this pool).
  void Stop();

  // Jobs queued or running now, over all lanes.
  size_t Pending() const;
  // The most workers the pool starts.
  size_t threads() const { return threads_; }
  // Workers started so far.
  size_t Started() const;

 private:
  struct LaneState {
    LaneState(size_t capacity, size_t limit) : capacity(capacity), limit(limit) {}
    const size_t capacity;           // running + queued
    const size_t limit;              // running at once, blocked or not
    std::atomic<size_t> pending{0};  // queued + running; written under the pool's mu
    std::atomic<size_t> queued{0};   // written under the pool's mu
    // Under the pool's mu:
    std::deque<std::function<void()>> queue;
    size_t active = 0;     // jobs running, waiting in a blocking region or not
    bool in_turn = false;  // in the pool's list of lanes with a job to start
    bool closed = false;
  };

  // What the workers use; each worker holds a reference, so a worker that
  // outlives the pool still finds it.
  struct State : common::BlockingObserver {
    State(size_t max_threads, size_t running_limit)
        : max_threads(max_threads), running_limit(running_limit) {}
    void Work();
    void BlockingBegin() override;
    void BlockingEnd() override;
    bool CanStart() const { return !turns.empty() && running < running_limit; }
    // Jobs of `lane` that may start now (mu).
    static size_t Startable(const LaneState& lane) {
      return lane.active >= lane.limit ? 0 : std::min(lane.queue.size(), lane.limit - lane.active);
    }
    // Queues `job` on `lane`; false when it is full or closed.
    bool Post(const std::shared_ptr<LaneState>& lane, std::function<void()> job);
    // Puts `lane` in line for a turn when it has a job it may start (mu).
    void MaybeQueue(const std::shared_ptr<LaneState>& lane);
    // Lets a worker start a job that may start now, beyond the `taking` jobs
    // the calling worker takes itself: wakes one that waits, or starts one
    // while fewer than `max_threads` exist and the workers just started are
    // fewer than such jobs (mu held).
    void WakeOrStart(size_t taking);
    void Close(const std::shared_ptr<LaneState>& lane);

    const size_t max_threads;
    const size_t running_limit;
    std::atomic<size_t> pending{0};  // queued + running over all lanes; written under mu
    std::atomic<size_t> started{0};  // written under mu

    std::mutex mu;
    std::condition_variable cv;       // a job can start, or the pool stops
    std::condition_variable drained;  // a job of a closing lane ended
    // Lanes with a job they may start, in turn order; guarded by mu.
    std::deque<std::shared_ptr<LaneState>> turns;
    size_t queued = 0;                 // jobs queued over all lanes; mu
    size_t running = 0;                // jobs running outside a blocking region; mu
    size_t waiting = 0;                // workers waiting for a job; mu
    size_t starting = 0;               // workers started and not yet looking for a job; mu
    size_t startable = 0;              // jobs that may start now, over all lanes; mu
    bool stopping = false;             // mu: no new jobs, workers end when none is queued
    std::vector<std::thread> workers;  // mu
    std::weak_ptr<State> self;
  };

  const size_t threads_;
  std::shared_ptr<State> state_;
  std::shared_ptr<LaneState> own_;
  std::once_flag joined_;
};

}  // namespace vantor::driver
