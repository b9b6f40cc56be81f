/*
 * Checks the pause lengths that Backoff hands out through Next and Reset, and how its blocking
 * Wait ends. Tests of an interrupted wait use pauses of an hour, so a prompt return can only come
 * from a cancellation, a deadline or Hurry. Where the interruption comes from outside, Wait runs
 * on a second thread while the test thread acts. The result of Wait tells the two outcomes apart:
 * true means the attempt is due, false that the context ended.
 */
#include "common/backoff.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

using namespace vantor::common;
using namespace std::chrono_literals;

namespace {

// Runs `b.Wait(ctx)` on a thread of its own; the future holds its result.
std::future<bool> WaitOnThread(Backoff& b, const Context& ctx) {
  // Without the async policy the call could be deferred until get(), after the test has already
  // cancelled. The backoff is captured by reference and must outlive the future; the context is
  // copied.
  return std::async(std::launch::async, [&b, ctx] { return b.Wait(ctx); });
}

}  // namespace

TEST(Backoff, DoublesFromTheFirstPauseUpToTheCap) {
  struct Case {
    const char* name;
    Clock::duration first;
    Clock::duration cap;
    std::vector<Clock::duration> pauses;
  };
  // The cap cuts a doubling that would pass it: 512s would become 1024s and gives 600s, and 6s
  // would become 12s and gives 10s. A first pause above the cap is cut as well, and zero is raised
  // to 1ns.
  const Case cases[] = {
      {"MQTT defaults", 1s, 10min, {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s}},
      {"RabbitMQ defaults", 1s, 10s, {1s, 2s, 4s, 8s, 10s, 10s, 10s}},
      {"etcd watch", 50ms, 2s, {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 2s, 2s}},
      {"cap not a doubling of the first", 3s, 10s, {3s, 6s, 10s, 10s}},
      {"first above the cap", 20s, 10s, {10s, 10s}},
      {"first equal to the cap", 5s, 5s, {5s, 5s}},
      {"no pause given", 0s, 0s, {1ns, 1ns}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(c.first, c.cap);
    for (size_t i = 0; i < c.pauses.size(); ++i) {
      EXPECT_EQ(b.Next(), c.pauses[i]) << "pause " << i;
    }
  }
}

TEST(Backoff, TheLongestCapNeverOverflows) {
  Backoff b(1ns, Clock::duration::max());
  Clock::duration last = 0ns;
  for (int i = 0; i < 200; ++i) {
    // In a 64-bit nanosecond count, 1ns reaches the maximum after 63 doublings, so 200 rounds go
    // far beyond the point where plain doubling would overflow.
    Clock::duration p = b.Next();
    ASSERT_GE(p, last) << "pause " << i;
    last = p;
  }
  EXPECT_EQ(last, Clock::duration::max());
}

TEST(Backoff, ResetStartsOverFromTheFirstPause) {
  Backoff b(1s, 10min);
  // These calls use up 1s, 2s, 4s, 8s and 16s.
  for (int i = 0; i < 5; ++i) b.Next();
  EXPECT_EQ(b.Next(), 32s);
  b.Reset();
  EXPECT_EQ(b.Next(), 1s);
  EXPECT_EQ(b.Next(), 2s);
}

TEST(Backoff, WaitTellsWhenTheNextAttemptIsDue) {
  Backoff b(1ns, 1ns);
  EXPECT_TRUE(b.Wait(Context()));
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_TRUE(b.Wait(ctx));
  cancel();
}

TEST(Backoff, AStopWakesTheWaiter) {
  Backoff b(1h, 1h);
  auto [ctx, cancel] = WithCancel(Context());
  std::future<bool> waited = WaitOnThread(b, ctx);
  // May run before or after the thread has entered Wait; the result must be the same.
  cancel();
  EXPECT_FALSE(waited.get()) << "returned because stopped";
}

TEST(Backoff, AStopOfAnOuterContextWakesTheWaiter) {
  Backoff b(1h, 1h);
  auto [outer, cancel] = WithCancel(Context());
  auto [inner, inner_cancel] = WithCancel(outer);
  std::future<bool> waited = WaitOnThread(b, inner);
  cancel();
  EXPECT_FALSE(waited.get());
  inner_cancel();
}

TEST(Backoff, AnEndedContextMakesNoAttempt) {
  Backoff b(1h, 1h);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(b.Wait(ctx));
  auto [late, late_cancel] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_FALSE(b.Wait(late));
  late_cancel();
}

TEST(Backoff, TheContextsDeadlineEndsTheWait) {
  Backoff b(1h, 1h);
  auto [ctx, cancel] = WithTimeout(Context(), 1ms);
  EXPECT_FALSE(b.Wait(ctx));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  cancel();
}

TEST(Backoff, HurryWithoutAnEarlierAttemptEndsTheWaitAtOnce) {
  Backoff b(1h, 1h);
  auto [ctx, cancel] = WithCancel(Context());
  std::future<bool> waited = WaitOnThread(b, ctx);
  b.Hurry();
  EXPECT_TRUE(waited.get()) << "the attempt is due, not stopped";
  cancel();
}

TEST(Backoff, HurriedPausesEndTheFirstPauseAfterThePreviousAttempt) {
  // The first pause is over as soon as it starts; the pause after that is
  // as long as the cap.
  Backoff b(1ns, 1h);
  auto [ctx, cancel] = WithCancel(Context());
  ASSERT_TRUE(b.Wait(ctx));  // the previous attempt starts
  // Next advances the sequence without sleeping, so this uses up the short pauses. Otherwise the
  // following waits would end by themselves within nanoseconds and prove nothing about Hurry.
  while (b.Next() < 1h) {
  }
  std::future<bool> waited = WaitOnThread(b, ctx);
  b.Hurry();
  EXPECT_TRUE(waited.get());
  // Still hurried: the next pause of an hour is cut as well.
  EXPECT_TRUE(b.Wait(ctx));
  cancel();
}

TEST(Backoff, AHurriedWaitStillEndsOnAStop) {
  Backoff b(1h, 1h);
  auto [ctx, cancel] = WithCancel(Context());
  b.Hurry();
  ASSERT_TRUE(b.Wait(ctx));  // no earlier attempt: due at once
  // The next attempt is due an hour after that one began.
  std::future<bool> waited = WaitOnThread(b, ctx);
  cancel();
  EXPECT_FALSE(waited.get());
}
