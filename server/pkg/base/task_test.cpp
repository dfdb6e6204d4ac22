#include "server/pkg/base/task.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/pkg/base/task_testing.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// Sets its flag when destroyed, so a test sees when a task's captures go.
// The flag is shared: the test may be done with it while the task still
// finishes setting it.
struct DestroyFlag {
  explicit DestroyFlag(std::shared_ptr<std::promise<void>> p) : gone(std::move(p)) {}
  DestroyFlag(DestroyFlag&& o) noexcept = default;
  ~DestroyFlag() {
    if (gone) gone->set_value();
  }
  std::shared_ptr<std::promise<void>> gone;
};

std::shared_ptr<std::promise<void>> flag() { return std::make_shared<std::promise<void>>(); }

TEST(TaskGroup, CountsItsTasksUntilTheirWorkAndCapturesAreGone) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::shared_ptr<std::promise<void>>> gone = {flag(), flag(), flag()};
  for (auto& g : gone) {
    ASSERT_TRUE(group.Go([released, f = DestroyFlag(g)] { released.wait(); }));
  }
  EXPECT_EQ(group.InFlight(), 3u);
  EXPECT_FALSE(group.WaitFor(1ms));
  release.set_value();
  group.Wait();
  EXPECT_EQ(group.InFlight(), 0u);
  // Every capture was destroyed before Wait returned.
  for (auto& g : gone) EXPECT_EQ(g->get_future().wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(group.WaitFor(0s));
}

TEST(TaskGroup, TasksMayOwnMoveOnlyValuesAndStartMoreTasks) {
  TaskGroup group;
  auto value = std::make_unique<int>(7);
  std::promise<int> seen;
  ASSERT_TRUE(group.Go([&group, &seen, v = std::move(value)]() mutable {
    // A task of the group starts another one; Wait covers both.
    ASSERT_TRUE(group.Go([&seen, v = std::move(v)] { seen.set_value(*v); }));
  }));
  group.Wait();
  EXPECT_EQ(seen.get_future().get(), 7);
}

// The owner of a group can be destroyed by its own task, when that task
// holds the last reference to it.
TEST(TaskGroup, ATaskMayDestroyTheOwnerOfItsGroup) {
  struct Owner {
    TaskGroup tasks;
  };
  auto owner = std::make_shared<Owner>();
  std::promise<void> go;
  auto gone = flag();
  std::future<void> gone_future = gone->get_future();
  std::shared_future<void> started = go.get_future().share();
  ASSERT_TRUE(owner->tasks.Go([o = owner, started, f = DestroyFlag(gone)] { started.wait(); }));
  owner.reset();  // the task holds the last reference now
  gone.reset();
  go.set_value();
  EXPECT_EQ(gone_future.wait_for(30s), std::future_status::ready);
}

TEST(Go, RunsTheWorkWithoutAGroup) {
  auto ran = std::make_shared<std::promise<int>>();
  std::future<int> result = ran->get_future();
  ASSERT_TRUE(Go([ran] { ran->set_value(1); }));
  EXPECT_EQ(result.get(), 1);
}

TEST(ScopedTaskStartFailure, StartsFailAsValuesAndTheWorkIsDroppedUnrun) {
  TaskGroup group;
  std::promise<void> first_ran;
  {
    ScopedTaskStartFailure failing(/*pass=*/1);
    ASSERT_TRUE(group.Go([&first_ran] { first_ran.set_value(); }));  // the one let through

    bool ran = false;
    auto gone = flag();
    auto r = group.Go([&ran, f = DestroyFlag(gone)] { ran = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Resource temporarily unavailable");
    EXPECT_EQ(r.error().code(), ErrorCode::kUnavailable);
    EXPECT_EQ(gone->get_future().wait_for(0s), std::future_status::ready);  // destroyed on the spot

    auto detached = Go([&ran] { ran = true; });
    ASSERT_FALSE(detached);
    EXPECT_EQ(failing.Refused(), 2);
    group.Wait();  // the refused start does not count
    EXPECT_FALSE(ran);
  }
  first_ran.get_future().get();
  // Once the scope ends, starts work again.
  std::promise<void> after;
  ASSERT_TRUE(group.Go([&after] { after.set_value(); }));
  group.Wait();
  EXPECT_EQ(after.get_future().wait_for(0s), std::future_status::ready);

  ScopedTaskStartFailure custom(0, Error("no threads here"));
  auto r = Go([] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no threads here");
}

// The pool's threads. Each test runs in a process of its own, so the counts
// start from whatever that process has left over: the tests look at changes.

TEST(TaskThreads, AThreadWhoseTaskIsDoneRunsTheNextTask) {
  TaskGroup group;
  auto allIdle = [](TaskThreads t) { return t.threads > 0 && t.idle == t.threads; };
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.Go([] {}));
    group.Wait();
  }
  ASSERT_TRUE(WaitForTaskThreads(allIdle, 30s));
  const std::size_t threads = CountTaskThreads().threads;
  // One after another, tasks take the waiting threads: none is made.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(group.Go([] {}));
    group.Wait();
    ASSERT_TRUE(WaitForTaskThreads(allIdle, 30s));
  }
  EXPECT_EQ(CountTaskThreads().threads, threads);
}

// Tasks block as long as they like; a start while every thread is busy
// makes another instead of waiting.
TEST(TaskThreads, GrowWhileEveryThreadIsBusyAndEndWhenLeftIdle) {
  ScopedTaskThreadIdleLimit quick(1ms);
  constexpr int kBlocked = 8;
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> ids;  // guarded by mu
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_TRUE(group.Go([&, released] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      cv.notify_all();
      released.wait();
    }));
  }
  {
    // All run at once, each on a thread of its own.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ids.size() == kBlocked; })) << ids.size();
  }
  EXPECT_GE(CountTaskThreads().threads, static_cast<std::size_t>(kBlocked));
  release.set_value();
  group.Wait();
  // Left idle past the limit, every thread ends.
  EXPECT_TRUE(WaitForTaskThreads([](TaskThreads t) { return t.threads == 0; }, 30s))
      << CountTaskThreads().threads << " threads left";
}

}  // namespace
}  // namespace corvane::base
