// For tests of what a component does when a task cannot be started.
#pragma once

#include <string>

#include "server/pkg/base/error.h"

namespace corvane::base {

// While it lives, task starts in the whole process (base::Go and
// TaskGroup::Go) fail as they do when the system has no thread left: after
// the first `pass` starts have gone through, each returns `error` and the
// task's work is destroyed without running. One at a time.
class ScopedTaskStartFailure {
 public:
  explicit ScopedTaskStartFailure(int pass = 0, Error error = Error(ErrorCode::kUnavailable,
                                                                    "Resource temporarily unavailable"));
  ~ScopedTaskStartFailure();
  ScopedTaskStartFailure(const ScopedTaskStartFailure&) = delete;
  ScopedTaskStartFailure& operator=(const ScopedTaskStartFailure&) = delete;

  // Starts refused so far.
  [[nodiscard]] int Refused() const;
};

}  // namespace corvane::base
