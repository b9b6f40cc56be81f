// What a wait and a wake-up cost with the condition variables a lock can
// use: std::condition_variable on a std::mutex (the baseline),
// common::CondVar on a common::Mutex, and std::condition_variable_any on a
// common::Mutex. Two shapes, as the request path has them:
//   - Handoff: one thread hands a job to a waiting worker and waits for its
//     answer (a wait and a wake-up on each side per iteration), as a job
//     handed to a worker pool and a publisher waiting for its confirmation;
//   - Notify: a producer queues an item and notifies a consumer that is
//     mostly busy, as a point queued for a broker's writer thread (the
//     common case wakes nobody).
// Run pinned to two cores: taskset -c 0,1 build/bench/bench_condvar
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/mutex.h"

namespace {

using vantor::common::CondVar;
using vantor::common::Mutex;
using vantor::common::UniqueMutexLock;

// The baseline: the standard mutex and condition variable.
struct StdKind {
  using Lock = std::unique_lock<std::mutex>;
  std::mutex mu;
  std::condition_variable cv;
};
struct CondVarKind {
  using Lock = UniqueMutexLock;
  Mutex mu;
  CondVar cv;
};
struct AnyKind {
  using Lock = UniqueMutexLock;
  Mutex mu;
  std::condition_variable_any cv;
};

template <class K>
void Handoff(benchmark::State& state) {
  K k;
  // 0: nothing asked; 1: a job waits for the worker; 2: its answer waits;
  // 3: the worker stops.
  int turn = 0;
  std::thread worker([&]() VANTOR_NO_THREAD_SAFETY_ANALYSIS {
    typename K::Lock lock(k.mu);
    for (;;) {
      k.cv.wait(lock, [&] { return turn == 1 || turn == 3; });
      if (turn == 3) return;
      turn = 2;
      k.cv.notify_all();
    }
  });
  for (auto _ : state) {
    typename K::Lock lock(k.mu);
    turn = 1;
    k.cv.notify_all();
    k.cv.wait(lock, [&] { return turn == 2; });
  }
  {
    typename K::Lock lock(k.mu);
    turn = 3;
    k.cv.notify_all();
  }
  worker.join();
  state.SetItemsProcessed(state.iterations());
}

template <class K>
void Notify(benchmark::State& state) {
  K k;
  size_t queued = 0;
  bool stop = false;
  bool waiting = false;
  std::thread consumer([&]() VANTOR_NO_THREAD_SAFETY_ANALYSIS {
    typename K::Lock lock(k.mu);
    for (;;) {
      waiting = true;
      k.cv.wait(lock, [&] { return queued > 0 || stop; });
      waiting = false;
      if (stop) return;
      queued = 0;
      // Busy with what it took, as a writer is with the socket.
      lock.unlock();
      for (int i = 0; i < 2000; ++i) benchmark::DoNotOptimize(i);
      lock.lock();
    }
  });
  for (auto _ : state) {
    typename K::Lock lock(k.mu);
    ++queued;
    if (waiting) k.cv.notify_one();
  }
  {
    typename K::Lock lock(k.mu);
    stop = true;
    k.cv.notify_all();
  }
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(Handoff, StdKind)->UseRealTime();
BENCHMARK_TEMPLATE(Handoff, CondVarKind)->UseRealTime();
BENCHMARK_TEMPLATE(Handoff, AnyKind)->UseRealTime();
BENCHMARK_TEMPLATE(Notify, StdKind)->UseRealTime();
BENCHMARK_TEMPLATE(Notify, CondVarKind)->UseRealTime();
BENCHMARK_TEMPLATE(Notify, AnyKind)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
