// The throttle of a chat reply's updates: a leading push, then at most one
// trailing timer per period, which pushes the newest content when the
// period since the last push has passed. Not locked: its owner calls every
// method under the owner's own lock. The timer's function runs on a task
// of its own (base::Timer), and stopping it never waits.
#pragma once

#include <functional>

#include "server/pkg/base/timer.h"

namespace corvane::chatchannel {

class Throttle {
 public:
  explicit Throttle(base::Clock::duration period) : period_(period) {}

  // Whether to push now (the push is recorded); otherwise `fire` is armed,
  // unless a timer is pending already, for the rest of the period.
  [[nodiscard]] bool Admit(const std::function<void()>& fire) {
    const base::Clock::time_point now = base::Clock::now();
    if (period_ > base::Clock::duration::zero() && now - last_ < period_) {
      if (!armed_) {
        armed_ = true;
        timer_ = base::Timer::AfterFunc(period_ - (now - last_), fire);
      }
      return false;
    }
    last_ = now;
    return true;
  }
  // The timer's function has begun: no timer is pending any more.
  void Fired() { armed_ = false; }
  // A push made now (the opening, the timer's push, a refresh).
  void Pushed() { last_ = base::Clock::now(); }
  [[nodiscard]] base::Clock::time_point LastPush() const { return last_; }
  // Stops a pending timer; a function that has begun runs on.
  void Stop() {
    timer_.Stop();
    armed_ = false;
  }

 private:
  const base::Clock::duration period_;
  base::Clock::time_point last_{};
  base::Timer timer_;
  bool armed_ = false;
};

}  // namespace corvane::chatchannel
