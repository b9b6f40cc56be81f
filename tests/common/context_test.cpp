#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace vantor::common;
using namespace std::chrono_literals;

TEST(Context, ValuesAreInheritedAndDoNotLeakUpwards) {
  static const ContextKey k1{"k1"}, k2{"k2"};
  Context root;
  Context a = root.WithValue(k1, std::string("one"));
  Context b = a.WithValue(k2, 2);
  ASSERT_NE(b.Value<std::string>(k1), nullptr);
  EXPECT_EQ(*b.Value<std::string>(k1), "one");
  EXPECT_EQ(*b.Value<int>(k2), 2);
  EXPECT_EQ(a.Value<int>(k2), nullptr);
  EXPECT_EQ(b.Value<int>(k1), nullptr);  // wrong type reads as absent
  Context shadow = b.WithValue(k1, std::string("two"));
  EXPECT_EQ(*shadow.Value<std::string>(k1), "two");
  EXPECT_EQ(*b.Value<std::string>(k1), "one");
}

TEST(Context, CancelPropagatesToChildrenAndWakesWaiters) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, child_cancel] = WithCancel(parent);
  (void)child_cancel;
  std::atomic<bool> woke{false};
  std::thread waiter([&, c = child] {
    c.Wait();
    woke = true;
  });
  EXPECT_FALSE(child.Done());
  int callbacks = 0;
  auto reg = child.OnCancel([&] { ++callbacks; });
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_EQ(callbacks, 1);
  cancel();  // a second call does nothing
  EXPECT_EQ(callbacks, 1);
  // Values survive detaching from cancellation.
  EXPECT_FALSE(child.WithoutCancel().Done());
}

TEST(Context, DeadlineEndsWaitsAndReportsItself) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_FALSE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  // A child cannot outlive its parent's deadline.
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_LE(*child.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(child.Done());
  cancel();
  c2();
  // A root context's wait runs its full time.
  EXPECT_TRUE(Context().WaitFor(1ms));
}

// A registration removed on another thread while its callback runs waits for
// the callback, so that what the callback uses may be destroyed right after;
// removed from within its own callback, it does not wait for itself.
TEST(Context, RemovingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> started{false}, removing{false}, finished{false};
  std::atomic<bool> finishedSeenByRemover{false};
  std::optional<Context::Registration> reg = ctx.OnCancel([&] {
    started = true;
    while (!removing) std::this_thread::yield();
    // Give the remover every chance to get past a removal that does not wait.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&, c = cancel] { c(); });
  std::thread remover([&] {
    while (!started) std::this_thread::yield();
    removing = true;
    reg.reset();
    finishedSeenByRemover = finished.load();
  });
  canceller.join();
  remover.join();
  EXPECT_TRUE(finishedSeenByRemover);

  auto [ctx2, cancel2] = WithCancel(Context());
  std::optional<Context::Registration> self;
  int ran = 0;
  self = ctx2.OnCancel([&] {
    ++ran;
    self.reset();
  });
  cancel2();
  EXPECT_EQ(ran, 1);
}
