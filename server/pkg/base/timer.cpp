#include "server/pkg/base/timer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "server/pkg/base/log.h"
#include "server/pkg/base/task.h"

namespace corvane::base {

namespace detail {
namespace {

// One thread that runs short functions at their due times: the deadlines of
// contexts and the firing of timers.
class TimerService {
 public:
  // Never destroyed: contexts and timers may outlive static destruction.
  static TimerService& Get() {
    static auto* service = new TimerService;
    return *service;
  }

  uint64_t Schedule(Clock::time_point t, std::function<void()> f) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    entries_.emplace(Key{t, id}, std::move(f));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void Unschedule(Clock::time_point t, uint64_t id) {
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = entries_.find(Key{t, id});
    if (it == entries_.end()) return;
    dropped = std::move(it->second);
    entries_.erase(it);
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      const Clock::time_point due = first->first.first;  // the entry may go while we wait
      if (Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::function<void()> f = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      f();
      f = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> entries_;  // guarded by mu_
  uint64_t next_id_ = 0;
  bool started_ = false;
};

}  // namespace

uint64_t ScheduleAt(Clock::time_point t, std::function<void()> f) {
  return TimerService::Get().Schedule(t, std::move(f));
}
void UnscheduleAt(Clock::time_point t, uint64_t id) { TimerService::Get().Unschedule(t, id); }

}  // namespace detail

// Armed until exactly one of firing and Stop wins the flag.
struct Timer::State {
  std::atomic<bool> pending{true};
  Clock::time_point due;
  uint64_t id = 0;
};

Timer& Timer::operator=(Timer&& o) noexcept {
  state_ = std::move(o.state_);
  return *this;
}

Timer Timer::AfterFunc(Clock::duration d, std::function<void()> fn) {
  Timer t;
  auto state = std::make_shared<State>();
  const Clock::time_point now = Clock::now();
  state->due = d <= Clock::duration::zero() ? now : now + CapForClock(d);
  // The service holds the function until it fires or is unscheduled, so a
  // forgotten Timer handle changes nothing.
  state->id = detail::ScheduleAt(state->due, [state_ref = state, fn = std::move(fn)]() mutable {
    if (!state_ref->pending.exchange(false)) return;
    if (auto started = Go([fn = std::move(fn)] { fn(); }); !started) {
      DefaultLogger().Error("timer: function not run", {{"err", started.error()}});
    }
  });
  t.state_ = std::move(state);
  return t;
}

bool Timer::Stop() {
  if (!state_) return false;
  if (!state_->pending.exchange(false)) return false;
  detail::UnscheduleAt(state_->due, state_->id);
  return true;
}

bool Timer::Pending() const { return state_ && state_->pending.load(); }

}  // namespace corvane::base
