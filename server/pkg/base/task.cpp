#include "server/pkg/base/task.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/pkg/base/task_testing.h"

namespace corvane::base {

namespace detail {

struct TaskCount {
  mutable std::mutex mu;
  mutable std::condition_variable idle;
  std::size_t in_flight = 0;  // guarded by mu

  void Add() {
    std::lock_guard lock(mu);
    ++in_flight;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--in_flight == 0) idle.notify_all();
  }
};

}  // namespace detail

namespace {

// The failure a test has asked for (ScopedTaskStartFailure).
struct InjectedFailure {
  std::mutex mu;
  std::optional<Error> error;  // guarded by mu; set while a scope lives
  int pass = 0;                // guarded by mu
  int refused = 0;             // guarded by mu
};

std::atomic<bool> g_injecting{false};

InjectedFailure& injected() {
  static auto* f = new InjectedFailure;  // never destroyed: tasks may start during static destruction
  return *f;
}

std::optional<Error> injectedFailure() {
  if (!g_injecting.load(std::memory_order_acquire)) return std::nullopt;
  InjectedFailure& f = injected();
  std::lock_guard lock(f.mu);
  if (!f.error) return std::nullopt;
  if (f.pass > 0) {
    --f.pass;
    return std::nullopt;
  }
  ++f.refused;
  return f.error;
}

// The threads of every task of the process.
//
// A thread that has run its task waits for the next one; a start takes the
// thread that went idle last, else makes a new one (tasks may block for as
// long as they like, so the pool never queues a task behind another). The
// idle thread that waited longest is the first to see its wait run out: it
// then ends, so a burst leaves behind no more threads than the load after it
// keeps busy. Making and ending a thread is what costs (its stack is mapped,
// protected, unmapped), not handing it a task.
class Pool {
 public:
  Result<> Start(TaskFunc fn) {
    {
      std::unique_lock lock(mu_);
      if (!idle_.empty()) {
        std::shared_ptr<Idle> w = std::move(idle_.back());
        idle_.pop_back();
        w->task = std::move(fn);
        lock.unlock();
        w->wake.notify_one();
        return {};
      }
      ++threads_;
    }
    try {
      std::thread([this, fn = std::move(fn)]() mutable { work(std::move(fn)); }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(mu_);
      --threads_;
      changed_.notify_all();
      return Fail(ErrorCode::kUnavailable, "{}", e.what());
    }
    return {};
  }

  TaskThreads Count() const {
    std::lock_guard lock(mu_);
    return {threads_, idle_.size()};
  }

  bool WaitFor(const std::function<bool(TaskThreads)>& done, std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return done(TaskThreads{threads_, idle_.size()}); });
  }

  std::chrono::nanoseconds SetIdleLimit(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    return std::exchange(idle_limit_, d);
  }

 private:
  // A thread waiting for its next task. Shared with the start that hands
  // it one, which may still be waking it when the thread is done with it.
  struct Idle {
    std::condition_variable wake;
    TaskFunc task;  // guarded by mu_; set once by the start that takes it
  };

  void work(TaskFunc task) {
    auto self = std::make_shared<Idle>();
    for (;;) {
      task();
      task = nullptr;  // what the work captured goes before the thread is idle
      std::unique_lock lock(mu_);
      idle_.push_back(self);
      changed_.notify_all();
      if (!self->wake.wait_for(lock, idle_limit_, [&] { return self->task != nullptr; })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), self));
        --threads_;
        changed_.notify_all();
        return;
      }
      task = std::exchange(self->task, nullptr);
    }
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;                     // for tests that wait for a count
  std::vector<std::shared_ptr<Idle>> idle_;                     // guarded by mu_; the last one went idle last
  std::size_t threads_ = 0;                                     // guarded by mu_
  std::chrono::nanoseconds idle_limit_ = kTaskThreadIdleLimit;  // guarded by mu_
};

Pool& pool() {
  static auto* p = new Pool;  // never destroyed: its threads outlive static destruction
  return *p;
}

// Every task of the process starts here.
Result<> start(TaskFunc fn) {
  if (auto e = injectedFailure()) return Fail(std::move(*e));
  return pool().Start(std::move(fn));
}

}  // namespace

Result<> Go(TaskFunc fn) { return start(std::move(fn)); }

TaskGroup::TaskGroup() : count_(std::make_shared<detail::TaskCount>()) {}

TaskGroup::~TaskGroup() = default;

Result<> TaskGroup::Go(TaskFunc fn) {
  count_->Add();
  auto started = start([count = count_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what the work captured goes before the task counts as done
    count->Done();
  });
  if (!started) count_->Done();
  return started;
}

void TaskGroup::Wait() const {
  std::unique_lock lock(count_->mu);
  count_->idle.wait(lock, [&] { return count_->in_flight == 0; });
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(count_->mu);
  return count_->idle.wait_for(lock, timeout, [&] { return count_->in_flight == 0; });
}

std::size_t TaskGroup::InFlight() const {
  std::lock_guard lock(count_->mu);
  return count_->in_flight;
}

ScopedTaskStartFailure::ScopedTaskStartFailure(int pass, Error error) {
  InjectedFailure& f = injected();
  std::lock_guard lock(f.mu);
  assert(!f.error && "one ScopedTaskStartFailure at a time");
  f.error = std::move(error);
  f.pass = pass;
  f.refused = 0;
  g_injecting.store(true, std::memory_order_release);
}

ScopedTaskStartFailure::~ScopedTaskStartFailure() {
  InjectedFailure& f = injected();
  std::lock_guard lock(f.mu);
  f.error.reset();
  g_injecting.store(false, std::memory_order_release);
}

TaskThreads CountTaskThreads() { return pool().Count(); }

bool WaitForTaskThreads(const std::function<bool(TaskThreads)>& done, std::chrono::nanoseconds timeout) {
  return pool().WaitFor(done, timeout);
}

ScopedTaskThreadIdleLimit::ScopedTaskThreadIdleLimit(std::chrono::nanoseconds limit)
    : previous_(pool().SetIdleLimit(limit)) {}

ScopedTaskThreadIdleLimit::~ScopedTaskThreadIdleLimit() { (void)pool().SetIdleLimit(previous_); }

int ScopedTaskStartFailure::Refused() const {
  InjectedFailure& f = injected();
  std::lock_guard lock(f.mu);
  return f.refused;
}

}  // namespace corvane::base
