/*
 * Keeps posted blocks in one queue under mu_ and runs them with mu_ released, so a block may
 * itself post or stop the loop. A synchronous caller sleeps on a Waiter it shares with its queue
 * entry and wakes with true once the block ran, or false when a stop drops it.
 */
#include "desktop-control/sim/main_loop.h"

namespace ostrevel::sim {

struct MainLoop::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  bool ran = false;   // guarded by mu

  void finish(bool did_run) {
    std::lock_guard lock(mu);
    done = true;
    ran = did_run;
    cv.notify_all();
  }
};

MainLoop::MainLoop() : main_(std::this_thread::get_id()) {}

void MainLoop::Run() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) {
        dropAllLocked();
        return;
      }
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    entry.block();
    if (entry.waiter) entry.waiter->finish(true);
  }
}

void MainLoop::RunPending() {
  std::deque<Entry> batch;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Taking the whole queue at once leaves blocks posted by this batch for the next call, so a
    // block that reposts itself cannot keep this one going.
    batch.swap(queue_);
  }
  for (Entry& entry : batch) {
    entry.block();
    if (entry.waiter) entry.waiter->finish(true);
  }
}

void MainLoop::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  dropAllLocked();
  cv_.notify_all();
}

void MainLoop::Post(std::function<void()> block) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  queue_.push_back({std::move(block), nullptr});
  cv_.notify_all();
}

bool MainLoop::RunSync(std::function<void()> block) {
  // Queued from here, the block would wait for the very thread that waits for it.
  if (OnMainThread()) {
    block();
    return true;
  }
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    queue_.push_back({std::move(block), waiter});
    cv_.notify_all();
  }
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->ran;
}

void MainLoop::dropAllLocked() {
  for (Entry& e : queue_) {
    if (e.waiter) e.waiter->finish(false);
  }
  queue_.clear();
}

}  // namespace ostrevel::sim
