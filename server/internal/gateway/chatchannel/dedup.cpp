/*
 * Ids live in a hash map with their first-seen time, under one mutex shared by callers and a
 * background task that sleeps between sweeps until the destructor wakes it.
 */
#include "server/internal/gateway/chatchannel/dedup.h"

#include <utility>

#include "server/pkg/base/log.h"

namespace corvane::chatchannel {

DedupSet::DedupSet(std::string component, Options opts) : component_(std::move(component)), opts_(std::move(opts)) {
  if (auto started = tasks_.Go([this] { sweepLoop(); }); !started) {
    base::DefaultLogger().Error(component_ + ": dedup sweeper not started", {{"err", started.error()}});
  }
}

DedupSet::~DedupSet() {
  {
    // Setting the flag under the lock keeps the sweeper from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  tasks_.Wait();
}

bool DedupSet::IsDuplicate(std::string_view id) {
  std::size_t size = 0;
  {
    std::lock_guard lock(mu_);
    // A repeat leaves the stored time as it is, so repeats do not prolong an id's stay.
    auto [it, fresh] = seen_.try_emplace(std::string(id), now());
    if (!fresh) return true;
    if (seen_.size() <= opts_.max_entries) return false;
    size = seen_.size();
    seen_.clear();
  }
  base::DefaultLogger().Warn(component_ + ": dedup map exceeded max, clearing",
                             {{"size", size}, {"max", opts_.max_entries}});
  return false;
}

void DedupSet::Sweep() {
  std::lock_guard lock(mu_);
  const base::Clock::time_point cutoff = now() - opts_.ttl;
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < cutoff; });
}

std::size_t DedupSet::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void DedupSet::sweepLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stop_cv_.wait_for(lock, opts_.sweep_interval, [&] { return stopping_; })) return;
    }
    // Sweep takes mu_ itself, so the waiting lock must be gone by here.
    Sweep();
  }
}

}  // namespace corvane::chatchannel
