// The set of recently received message ids of a chat channel, so that a
// message the platform delivers twice is handled once. In memory only.
//
// A new id is remembered with the time it was first seen. When the set then
// holds more than its limit it is emptied, the new id included (and a
// warning "<component>: dedup map exceeded max, clearing" is logged). A
// sweeper task forgets, every sweep interval, the ids first seen more than
// the time-to-live before; an id is so remembered for at least the TTL and
// at most TTL plus one interval. The sweeper ends with the set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/pkg/base/context.h"
#include "server/pkg/base/task.h"

namespace corvane::chatchannel {

class DedupSet {
 public:
  struct Options {
    std::size_t max_entries = 10000;
    base::Clock::duration ttl = std::chrono::minutes(15);
    base::Clock::duration sweep_interval = std::chrono::minutes(5);
    // The clock; empty: the steady clock.
    std::function<base::Clock::time_point()> now;
  };

  // `component` begins the warning ("wecomchannel", "larkchannel"). Starts
  // the sweeper; should its task not start, the set only empties at its
  // limit (logged).
  explicit DedupSet(std::string component, Options opts);
  explicit DedupSet(std::string component) : DedupSet(std::move(component), Options{}) {}
  // Stops the sweeper and waits for it.
  ~DedupSet();
  DedupSet(const DedupSet&) = delete;
  DedupSet& operator=(const DedupSet&) = delete;

  // Whether `id` was seen before; a new id is remembered from now on. The
  // empty id is an id like any other.
  [[nodiscard]] bool IsDuplicate(std::string_view id);

  // One sweep, as the sweeper makes it.
  void Sweep();

  [[nodiscard]] std::size_t Size() const;

 private:
  [[nodiscard]] base::Clock::time_point now() const { return opts_.now ? opts_.now() : base::Clock::now(); }
  void sweepLoop();

  const std::string component_;
  const Options opts_;
  mutable std::mutex mu_;  // dedupMu
  std::condition_variable stop_cv_;
  std::unordered_map<std::string, base::Clock::time_point> seen_;  // guarded by mu_
  bool stopping_ = false;                                          // guarded by mu_
  base::TaskGroup tasks_;
};

}  // namespace corvane::chatchannel
