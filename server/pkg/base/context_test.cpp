/*
 * Checks contexts through their public handle: how they end by cancel, deadline or parent, how
 * values are looked up, and how callbacks and blocked waiters are served. The tests start from the
 * background context; several build a small tree, end one node and look at its relatives. Where an
 * exact interleaving matters, a thread's id is handed to a helper that waits until that thread is
 * blocked, so the order does not rest on sleeps.
 */
#include "server/pkg/base/context.h"

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/pkg/base/testing/wait.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.CanEnd());
  // Bounded on purpose: `Wait` would hang here, and false means the time ran out.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  // The value layer between child and grandchild has no cancel function of its own, so the
  // cancellation has to pass through it.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, ContextKey<int>("k"), 1));

  cancel_child();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_EQ(child.Err()->text(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(ErrorCode::kCanceled));

  cancel_child();  // idempotent
  cancel_parent();
  EXPECT_EQ(parent.Err()->text(), "context canceled");
  // Already ended through `child`; its own cancel must still be harmless.
  cancel_grandchild();
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  // The parent's end is over by now and cannot notify anyone, so the child must pick up the error
  // while it is being made.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->text(), "context canceled");
}

TEST(Context, DeadlinePassesWithItsOwnErrorAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  // A later deadline of a child cannot extend its parent's.
  auto [later, cancel_later] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // The earliest deadline in the chain counts: 20ms of `ctx` against 1h here.
  EXPECT_EQ(later.Deadline(), ctx.Deadline());

  // Children end one after another once the parent has; wait for both.
  ASSERT_TRUE(child.WaitFor(5s));
  // The 5s only keep a broken build from hanging; the waits return as soon as the context ends.
  ASSERT_TRUE(later.WaitFor(5s));
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
  EXPECT_EQ(child.Err()->text(), "context deadline exceeded");
  EXPECT_TRUE(later.Err()->Is(ErrorCode::kDeadlineExceeded));
  cancel();
  // Cancelling after the deadline keeps the first reason.
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
  cancel_child();
  cancel_later();
}

TEST(Context, HugeTimeoutMeansNoDeadlineRatherThanOverflow) {
  // Adding the largest duration to the current time would overflow, and a wrapped deadline could
  // lie in the past and end the context at once.
  auto [ctx, cancel] = WithTimeout(Context(), Clock::duration::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
  cancel();
  EXPECT_EQ(ctx.Err()->text(), "context canceled");
}

TEST(Context, PastDeadlineEndsAtOnce) {
  // Checked without a wait, so the context must have ended before `WithDeadline` returns.
  auto [ctx, cancel] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
  cancel();
}

TEST(Context, ValuesAreFoundByKeyIdentityThroughTheTree) {
  // Static, so the addresses that identify the keys outlive the contexts made with them.
  static const ContextKey<std::string> kA("name");
  static const ContextKey<std::string> kB("name");  // same name, different key
  Context ctx = WithValue(Context(), kA, std::string("one"));
  auto [child, cancel] = WithCancel(ctx);
  // Lookup takes the nearest value: `shadow` finds "two" before it reaches "one", while `child`
  // above it is unaffected.
  Context shadow = WithValue(child, kA, std::string("two"));
  ASSERT_NE(child.Value(kA), nullptr);
  EXPECT_EQ(*child.Value(kA), "one");
  EXPECT_EQ(*shadow.Value(kA), "two");
  EXPECT_EQ(child.Value(kB), nullptr);
  EXPECT_EQ(Context().Value(kA), nullptr);
  cancel();
}

TEST(Context, OnDoneRunsOnceAndStopUnregisters) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> ran{0}, stopped{0};
  auto reg = ctx.OnDone([&] { ran++; });
  auto reg2 = ctx.OnDone([&] { stopped++; });
  EXPECT_TRUE(reg2.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(stopped.load(), 0);
  // Registered after the end: runs at once on this thread.
  int late = 0;
  // A plain int is enough, as no second thread is involved.
  auto reg3 = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, StopWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  // Taken here because the callback, on the other thread, has to watch this one.
  const int self = testing::ThreadID();
  std::atomic<bool> inside{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    // Releases the spin loop below. Were `Stop` called before this point, it could remove the
    // callback unrun and return true.
    inside = true;
    // Ends only once Stop is waiting for it.
    EXPECT_TRUE(testing::WaitUntilBlocked(self));
    finished = true;
  });
  // A callback runs on the thread that cancels, so a second thread is needed to call `Stop` while
  // it is running.
  std::thread t([c = cancel] { c(); });
  while (!inside) std::this_thread::yield();
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished.load());
  t.join();
}

// The owner of a callback frees what it captured as soon as Stop returns, so
// a cancel racing the Stop must never start the callback afterwards, even
// while it is still busy with the callbacks before it.
TEST(Context, NoCallbackStartsAfterStopReturnsWhileACancelRuns) {
  // The interleaving is left to chance, hence the many rounds.
  for (int i = 0; i < 2000; i++) {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<bool> released{false}, late{false};
    // Keeps the cancelling thread busy for a while, which widens the window in which `Stop` meets
    // a cancel under way.
    auto slow = ctx.OnDone([] { std::this_thread::sleep_for(20us); });
    auto reg = ctx.OnDone([&] {
      if (released) late = true;
    });
    std::thread t([c = cancel] { c(); });
    (void)reg.Stop();
    // Set only after `Stop` has returned, so a callback that reads true was running too late.
    // Either result of `Stop` is fine.
    released = true;
    // After the join the cancel has finished, and `late` can no longer change.
    t.join();
    ASSERT_FALSE(late.load()) << "iteration " << i;
  }
}

TEST(Context, WaitWakesEveryWaiterWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> woke{0};
  // Zero means that the waiter has not started yet.
  std::array<std::atomic<int>, 4> tids{};
  std::vector<std::thread> waiters;
  for (auto& tid : tids)
    waiters.emplace_back([&, c = ctx] {
      tid = testing::ThreadID();
      c.Wait();
      woke++;
    });
  for (auto& tid : tids) {
    EXPECT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
    // Without this a waiter might reach `Wait` after the cancel and return at once, and the
    // wake-up would go untested.
    EXPECT_TRUE(testing::WaitUntilBlocked(tid));
  }
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Context());
  for (int i = 0; i < 10000; i++) {
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    // Even rounds end the child first; odd ones just drop it while its 1h deadline is still far
    // off.
    if (i % 2 == 0) cancel_child();
    // the rest are dropped without cancel: their destructors unregister
  }
  cancel();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace corvane::base
