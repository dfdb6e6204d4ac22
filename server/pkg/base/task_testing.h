// For tests of what a component does when a task cannot be started.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "server/pkg/base/error.h"

namespace corvane::base {

// While it lives, task starts in the whole process (base::Go and
// TaskGroup::Go) fail as they do when the system has no thread left: after
// the first `pass` starts have gone through, each returns `error` and the
// task's work is destroyed without running. One at a time.
class ScopedTaskStartFailure {
 public:
  explicit ScopedTaskStartFailure(int pass = 0,
                                  Error error = Error(ErrorCode::kUnavailable, "Resource temporarily unavailable"));
  ~ScopedTaskStartFailure();
  ScopedTaskStartFailure(const ScopedTaskStartFailure&) = delete;
  ScopedTaskStartFailure& operator=(const ScopedTaskStartFailure&) = delete;

  // Starts refused so far.
  [[nodiscard]] int Refused() const;
};

// The threads that run tasks: all of them, and those waiting for a task.
struct TaskThreads {
  std::size_t threads = 0;
  std::size_t idle = 0;
};

[[nodiscard]] TaskThreads CountTaskThreads();

// Blocks until `done` holds for the threads' count, at most `timeout`; true
// when it held.
[[nodiscard]] bool WaitForTaskThreads(const std::function<bool(TaskThreads)>& done, std::chrono::nanoseconds timeout);

// While it lives, a thread that waits for a task longer than `limit` ends
// (instead of after kTaskThreadIdleLimit). Waits under way keep the limit
// they began with.
class ScopedTaskThreadIdleLimit {
 public:
  explicit ScopedTaskThreadIdleLimit(std::chrono::nanoseconds limit);
  ~ScopedTaskThreadIdleLimit();
  ScopedTaskThreadIdleLimit(const ScopedTaskThreadIdleLimit&) = delete;
  ScopedTaskThreadIdleLimit& operator=(const ScopedTaskThreadIdleLimit&) = delete;

 private:
  std::chrono::nanoseconds previous_;
};

}  // namespace corvane::base
