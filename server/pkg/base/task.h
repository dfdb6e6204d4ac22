// Tasks: pieces of blocking work (a run, a driver's reader, a post, a request
// handler), each run on a thread of the process while it lasts.
//
// Every such piece of work starts here instead of on a std::thread of its own
// making. The threads come from one process-wide pool: a thread whose task is
// done waits for the next one, a start takes a waiting thread or makes a new
// one (never waits for a busy one: tasks may block as long as they like), and
// a thread left waiting for kTaskThreadIdleLimit ends. A start that fails
// (the system has no thread to give) comes back as an error value, never as
// an exception; and a `TaskGroup` counts its tasks in flight, so that the
// component owning it can wait for them when it shuts down. Which thread runs
// a task, and whether that thread ran other tasks before, is not part of the
// contract: a task keeps no state in the thread (no thread-local values, no
// signal mask or name of its own).
//
//   base::TaskGroup tasks_;                      // a member of the owner
//   if (auto r = tasks_.Go([this] { serve(); }); !r) {
//     ...                                        // r.error(): "Resource temporarily unavailable"
//   }
//   ...
//   tasks_.Wait();                               // in the owner's shutdown
//
// A task must not throw: an exception that leaves a task ends the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "server/pkg/base/error.h"

namespace corvane::base {

// How long a thread of the pool waits for its next task before it ends.
inline constexpr std::chrono::seconds kTaskThreadIdleLimit{10};

// A task's work. It may own what it captures (move-only values too); they
// are destroyed on the task's thread when the work returns.
using TaskFunc = std::move_only_function<void()>;

// Starts `fn` as a task that nobody waits for. Fails (code kUnavailable, the
// system's reason as text) when the task cannot be started; `fn` is then
// destroyed without running.
[[nodiscard]] Result<> Go(TaskFunc fn);

namespace detail {
struct TaskCount;
}  // namespace detail

// The tasks of one owner, counted while they run.
//
// `Go` and the waits are safe from any thread, a task of the group included
// (a task that waits for its own group never returns). Destroying the group
// neither waits for its tasks nor stops them: an owner whose tasks use it
// calls Wait before it goes. The count is kept apart from the group, so that
// a task may destroy the group's owner (dropping the last reference to it).
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` as a task of this group; as base::Go otherwise. A task counts
  // from the call until its work has returned and what it captured is gone.
  [[nodiscard]] Result<> Go(TaskFunc fn);

  // Blocks until no task of the group is in flight.
  void Wait() const;
  // Same, for at most `timeout`; true when no task was in flight.
  [[nodiscard]] bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Tasks started and not yet done.
  [[nodiscard]] std::size_t InFlight() const;

 private:
  std::shared_ptr<detail::TaskCount> count_;
};

}  // namespace corvane::base
