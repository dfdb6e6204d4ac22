// Context: cancellation, deadline and request-scoped values, passed down a call
// tree and across threads.
//
// A `Context` is a cheap, copyable handle. A context made by `WithCancel`,
// `WithDeadline` or `WithTimeout` ends when its cancel function is called,
// when its deadline passes or when its parent ends, whichever comes first;
// `Err()` then reports "context canceled" or "context deadline exceeded"
// (a child ended by its parent reports the parent's error). The background
// context never ends.
//
// Waiting without polling: `Wait`, `WaitFor`, or `OnDone`, which runs a callback
// once when the context ends (the bounded queue uses it to wake a receiver).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/pkg/base/error.h"

namespace corvane::base {

using Clock = std::chrono::steady_clock;

// `d`, at most ten years: a period a timer or ticker adds to the clock
// cannot overflow then, and no practical setting is changed by it.
[[nodiscard]] constexpr Clock::duration CapForClock(Clock::duration d) {
  constexpr Clock::duration kMax = std::chrono::hours(24 * 365 * 10);
  return d < kMax ? d : kMax;
}

namespace detail {
class ContextState;
}  // namespace detail

// The errors a context reports; both are also `ErrorCode`s so that `Is` finds
// them through any wrapping.
[[nodiscard]] Error CanceledError();          // "context canceled"
[[nodiscard]] Error DeadlineExceededError();  // "context deadline exceeded"

// A typed key for context values. Keys compare by identity: two keys with the
// same name are different keys.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  [[nodiscard]] const char* name() const { return name_; }

 private:
  const char* name_;
};

// Handle of a callback registered with `Context::OnDone`. Destroying it (or
// calling `Stop`) unregisters the callback; if the callback is running on
// another thread at that moment, `Stop` waits for it to finish.
class [[nodiscard]] DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Stop(); }

  // Returns true when the callback was removed before it ran.
  bool Stop();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();
  [[nodiscard]] static Context Background() { return Context(); }

  [[nodiscard]] bool Done() const;
  // Empty while the context lives; afterwards why it ended.
  [[nodiscard]] std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends. Never returns for the background context.
  void Wait() const;
  // Blocks until the context ends or `d` has passed; true when it ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs `f` once when the context ends: on the thread that ends it, or at
  // once on this thread if it has ended already. For a context that can never
  // end, nothing is registered.
  DoneRegistration OnDone(std::function<void()> f) const;

  // The value stored under `key` by this context or an ancestor, or nullptr.
  template <class T>
  [[nodiscard]] const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(value(&key));
  }

  // Whether the context can end at all (false for the background context and
  // contexts made from it only by WithValue).
  [[nodiscard]] bool CanEnd() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  template <class T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  [[nodiscard]] const void* value(const void* key) const;
  static Context withValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

  std::shared_ptr<detail::ContextState> s_;
};

// Cancels a context; safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

template <class T>
[[nodiscard]] Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::withValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace corvane::base
