// A bounded first-in first-out queue between threads.
//
// Producers either offer without waiting (`TrySend`, for the drop-when-full
// rule; `TrySendEach` for several values in one step) or wait for room until
// a context ends (`Send`). The consumer receives
// until the queue is closed and drained. Any thread may close it; closing is
// idempotent and wakes every waiter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::base {

[[nodiscard]] inline Error QueueClosedError() { return Error(ErrorCode::kClosed, "queue closed"); }

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues `v` if there is room; false when the queue is full or closed.
  [[nodiscard]] bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // Offers the values of [first, last) in order, each as TrySend would (one
  // that finds the queue full or closed is dropped), under one lock and with
  // one wake-up for them all. The queued ones are moved from. Returns how
  // many were queued.
  template <class It>
  std::size_t TrySendEach(It first, It last) {
    std::size_t queued = 0;
    {
      std::lock_guard lock(mu_);
      for (; first != last; ++first) {
        if (closed_ || items_.size() >= capacity_) continue;
        items_.push_back(std::move(*first));
        ++queued;
      }
    }
    if (queued == 1) {
      not_empty_.notify_one();
    } else if (queued > 1) {
      not_empty_.notify_all();
    }
    return queued;
  }

  // Waits for room. Fails with the context's error when it ends first, or
  // with QueueClosedError() when the queue is closed.
  [[nodiscard]] Result<> Send(const Context& ctx, T v) {
    Waker waker(*this, ctx);
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
      if (closed_) return Fail(QueueClosedError());
      if (items_.size() >= capacity_) return Fail(*ctx.Err());
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return {};
  }

  // Waits for a value; nullopt once the queue is closed and empty.
  [[nodiscard]] std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return popLocked(lock);
  }

  // Same, but gives up when `ctx` ends: the error is the context's, or
  // QueueClosedError() once the queue is closed and empty. A value that is
  // ready is taken even when the context has ended.
  [[nodiscard]] Result<T> Receive(const Context& ctx) {
    Waker waker(*this, ctx);
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    if (!items_.empty()) return *popLocked(lock);
    if (closed_) return Fail(QueueClosedError());
    return Fail(*ctx.Err());
  }

  // Waits until `deadline` at most; nullopt when closed and empty or timed out.
  [[nodiscard]] std::optional<T> ReceiveUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    return popLocked(lock);
  }

  [[nodiscard]] std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return popLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Discards every queued value; returns how many there were.
  std::size_t Clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(items_);
    }
    not_full_.notify_all();
    return dropped.size();
  }

  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  [[nodiscard]] std::size_t Capacity() const { return capacity_; }
  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Wakes this queue's waiters when `ctx` ends, for the lifetime of a wait.
  class Waker {
   public:
    Waker(Queue& q, const Context& ctx)
        : reg_(ctx.CanEnd() ? ctx.OnDone([&q] {
            { std::lock_guard lock(q.mu_); }
            q.not_empty_.notify_all();
            q.not_full_.notify_all();
          })
                            : DoneRegistration()) {}

   private:
    DoneRegistration reg_;
  };

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace corvane::base
