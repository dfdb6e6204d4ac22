#include "server/pkg/base/task.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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

// Every task of the process starts here.
Result<> start(TaskFunc fn) {
  if (auto e = injectedFailure()) return Fail(std::move(*e));
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return Fail(ErrorCode::kUnavailable, "{}", e.what());
  }
  return {};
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

int ScopedTaskStartFailure::Refused() const {
  InjectedFailure& f = injected();
  std::lock_guard lock(f.mu);
  return f.refused;
}

}  // namespace corvane::base
