// One-shot timers.
//
// `Timer::AfterFunc` runs a function once, after a period, on a task of its
// own: never on the thread that arms or stops the timer, and never on the
// process's timer thread (which also ends contexts at their deadlines and
// runs their OnDone callbacks), so the function may block, on a lock or on
// the network, without holding up other timers.
//
// `Stop` never waits for a function that has started: it may be called while
// holding a lock that the function itself takes.
//
//   base::Timer t = base::Timer::AfterFunc(250ms, [weak] { ... });
//   ...
//   t.Stop();  // true: stopped before it fired; the function will not run
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "server/pkg/base/context.h"

namespace corvane::base {

class Timer {
 public:
  // An unarmed timer: Stop returns false, Armed is false.
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&&) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Destroying a timer does not stop it.
  ~Timer() = default;

  // Runs `fn` on a task of its own once `d` has passed (at once for d <= 0,
  // still on its own task). When no task can be started the function does
  // not run and the failure is logged.
  [[nodiscard]] static Timer AfterFunc(Clock::duration d, std::function<void()> fn);

  // Prevents the function from running; true when that happened, false when
  // it has fired already, was stopped before or the timer was never armed.
  // Never waits. The function is released on the thread that stops it.
  bool Stop();

  // Whether the timer was armed and has neither fired nor been stopped.
  [[nodiscard]] bool Pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
// The process's timer thread. `f` runs on it at `t` (or soon after) unless
// unscheduled first; it must be short. The id is never 0.
uint64_t ScheduleAt(Clock::time_point t, std::function<void()> f);
// Forgets an entry that has not run yet; no effect on one that has.
void UnscheduleAt(Clock::time_point t, uint64_t id);
}  // namespace detail

}  // namespace corvane::base
