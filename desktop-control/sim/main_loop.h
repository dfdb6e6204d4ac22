// The simulated main run loop: blocks posted from any thread, served in
// order on the thread that created the loop (the main thread).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrevel::sim {

class MainLoop {
 public:
  MainLoop();

  // Serves blocks until Stop; the main thread only.
  void Run();
  // Ends Run after the block in progress; queued and later blocks are dropped.
  void Stop();
  void Post(std::function<void()> block);
  // Runs `block` on the main thread and waits for it; inline on the main
  // thread. False when it was dropped by a stop.
  bool RunSync(std::function<void()> block);
  // Serves the blocks posted before the call, then returns; the main thread
  // only. For tests that drive the main thread themselves.
  void RunPending();
  [[nodiscard]] bool OnMainThread() const { return std::this_thread::get_id() == main_; }

 private:
  struct Waiter;
  struct Entry {
    std::function<void()> block;
    std::shared_ptr<Waiter> waiter;  // set for RunSync
  };
  void dropAllLocked();

  const std::thread::id main_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;  // guarded by mu_
  bool stopped_ = false;     // guarded by mu_
};

}  // namespace ostrevel::sim
