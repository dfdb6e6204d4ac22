#include "server/pkg/base/timer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/pkg/base/queue.h"
#include "server/pkg/base/task_testing.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// The functions' tasks may still be on their way out of a send when the test
// has what it waits for, so what they touch is shared with them, not borrowed
// from the test's frame.

TEST(TimerTest, RunsOnceOnATaskOfItsOwn) {
  auto ran_ptr = std::make_shared<Queue<std::thread::id>>(4);
  Queue<std::thread::id>& ran = *ran_ptr;
  Timer t = Timer::AfterFunc(1ms, [ran_ptr] { (void)ran_ptr->TrySend(std::this_thread::get_id()); });
  auto id = ran.Receive();
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, std::this_thread::get_id());
  EXPECT_FALSE(t.Pending());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(ran.ReceiveUntil(Clock::now() + 20ms).has_value());
}

TEST(TimerTest, StopBeforeFiringKeepsTheFunctionFromRunning) {
  std::atomic<int> runs{0};
  Timer t = Timer::AfterFunc(1h, [&] { ++runs; });
  EXPECT_TRUE(t.Pending());
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Pending());
  EXPECT_FALSE(Timer().Stop());
  EXPECT_EQ(runs.load(), 0);
}

TEST(TimerTest, StopDoesNotWaitForAFunctionThatHasStarted) {
  // The function takes the lock that the stopping thread holds: a Stop that
  // waited for it would never return.
  struct Shared {
    std::mutex mu;
    Queue<int> started{1}, finished{1};
  };
  auto shared = std::make_shared<Shared>();
  std::unique_lock lock(shared->mu);
  Timer t = Timer::AfterFunc(0ns, [shared] {
    (void)shared->started.TrySend(1);
    std::lock_guard inner(shared->mu);
    (void)shared->finished.TrySend(1);
  });
  ASSERT_TRUE(shared->started.Receive().has_value());
  EXPECT_FALSE(t.Stop());
  lock.unlock();
  EXPECT_TRUE(shared->finished.Receive().has_value());
}

TEST(TimerTest, ManyTimersFireInTheirOrderOfDueTime) {
  auto order = std::make_shared<Queue<int>>(3);
  Timer c = Timer::AfterFunc(60ms, [order] { (void)order->TrySend(3); });
  Timer a = Timer::AfterFunc(0ms, [order] { (void)order->TrySend(1); });
  ASSERT_EQ(order->Receive(), 1);  // the later ones are due only after this
  Timer b = Timer::AfterFunc(1ms, [order] { (void)order->TrySend(2); });
  EXPECT_EQ(order->Receive(), 2);
  EXPECT_EQ(order->Receive(), 3);
}

TEST(TimerTest, AFunctionWithoutATaskIsNotRunAndIsLogged) {
  ScopedCaptureLogger log;
  std::atomic<int> runs{0};
  {
    ScopedTaskStartFailure refuse;
    Timer t = Timer::AfterFunc(0ns, [&] { ++runs; });
    ASSERT_TRUE(testing::Eventually([&] { return refuse.Refused() == 1; }));
  }
  EXPECT_TRUE(testing::WaitForLog(log.sink(), "timer: function not run"));
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace corvane::base
