#include "server/pkg/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "server/pkg/base/timer.h"

namespace corvane::base {

Error CanceledError() { return Error(ErrorCode::kCanceled, "context canceled"); }
Error DeadlineExceededError() { return Error(ErrorCode::kDeadlineExceeded, "context deadline exceeded"); }

namespace detail {

void UnscheduleTimer(Clock::time_point t, uint64_t id);

// One node of the context tree. A value node delegates everything but values
// to its nearest cancellable ancestor (`done_node`).
class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  ContextState() = default;  // background

  static std::shared_ptr<ContextState> NewValue(std::shared_ptr<ContextState> parent, const void* key,
                                                std::shared_ptr<const void> value) {
    auto s = std::make_shared<ContextState>();
    s->parent_ = std::move(parent);
    s->key_ = key;
    s->value_ = std::move(value);
    s->deadline_ = s->parent_->deadline_;
    s->done_node_ = s->parent_->done_node_;  // kept alive through parent_
    return s;
  }

  static std::shared_ptr<ContextState> NewCancel(std::shared_ptr<ContextState> parent,
                                                 std::optional<Clock::time_point> deadline);

  const void* Value(const void* key) const {
    for (const ContextState* s = this; s != nullptr; s = s->parent_.get()) {
      if (s->key_ == key && s->key_ != nullptr) return s->value_.get();
    }
    return nullptr;
  }

  ~ContextState() {
    if (parent_done_ != nullptr) parent_done_->RemoveChild(parent_child_id_);
    if (timer_id_ != 0 && deadline_) UnscheduleTimer(*deadline_, timer_id_);
  }

  ContextState* DoneNode() { return done_node_; }
  void SetTimer(uint64_t id) {
    std::lock_guard lock(mu_);
    timer_id_ = id;
  }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Only for cancellable nodes (done_node_ == this).
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::optional<Error> Err() {
    std::lock_guard lock(mu_);
    if (!done_) return std::nullopt;
    return err_;
  }
  bool WaitUntil(std::optional<Clock::time_point> t) {
    std::unique_lock lock(mu_);
    if (!t) {
      cv_.wait(lock, [&] { return done_; });
      return true;
    }
    return cv_.wait_until(lock, *t, [&] { return done_; });
  }

  void Cancel(const Error& err);

  // Returns 0 when `f` ran at once because the node had ended.
  uint64_t AddCallback(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        uint64_t id = ++next_id_;
        callbacks_.emplace(id, std::move(f));
        return id;
      }
    }
    f();
    return 0;
  }

  bool RemoveCallback(uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return true;
    // It may be running right now on the cancelling thread: wait for it,
    // unless this is that thread (a callback stopping its own registration).
    if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
      cv_.wait(lock, [&] { return running_id_ != id; });
    }
    return false;
  }

  void AddChild(const std::shared_ptr<ContextState>& child);
  void RemoveChild(uint64_t id) {
    std::lock_guard lock(mu_);
    children_.erase(id);
  }

 private:
  std::shared_ptr<ContextState> parent_;
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;
  std::optional<Clock::time_point> deadline_;
  // The node whose cancellation this context follows: this node or an
  // ancestor, which parent_ keeps alive; null for a context that can never end.
  ContextState* done_node_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> callbacks_;       // guarded by mu_
  std::map<uint64_t, std::weak_ptr<ContextState>> children_;  // guarded by mu_
  uint64_t running_id_ = 0;                                   // callback being run by Cancel; guarded by mu_
  std::thread::id running_thread_;
  // Registration of this node with its cancellable parent.
  ContextState* parent_done_ = nullptr;
  uint64_t parent_child_id_ = 0;
  uint64_t timer_id_ = 0;
};

void UnscheduleTimer(Clock::time_point t, uint64_t id) { UnscheduleAt(t, id); }

std::shared_ptr<ContextState> ContextState::NewCancel(std::shared_ptr<ContextState> parent,
                                                      std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<ContextState>();
  s->parent_ = std::move(parent);
  s->done_node_ = s.get();
  s->deadline_ = s->parent_->deadline_;
  if (deadline && (!s->deadline_ || *deadline < *s->deadline_)) s->deadline_ = deadline;
  return s;
}

void ContextState::AddChild(const std::shared_ptr<ContextState>& child) {
  bool run_now = false;
  Error err;
  {
    std::lock_guard lock(mu_);
    if (done_) {
      run_now = true;
      err = err_;
    } else {
      uint64_t id = ++next_id_;
      children_.emplace(id, child);
      child->parent_done_ = this;
      child->parent_child_id_ = id;
    }
  }
  if (run_now) child->Cancel(err);
}

void ContextState::Cancel(const Error& err) {
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  ContextState* parent_done = nullptr;
  uint64_t parent_child_id = 0;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
    children.swap(children_);
    parent_done = std::exchange(parent_done_, nullptr);
    parent_child_id = parent_child_id_;
    timer_id = std::exchange(timer_id_, 0);
  }
  cv_.notify_all();
  if (timer_id != 0 && deadline_) UnscheduleTimer(*deadline_, timer_id);
  if (parent_done != nullptr) parent_done->RemoveChild(parent_child_id);
  for (auto& [id, weak] : children) {
    if (auto c = weak.lock()) c->Cancel(err);
  }
  // Each callback leaves the map in the same step that marks it running, so
  // a concurrent Stop either removes it or waits for it; there is no moment
  // in which it is neither registered nor known to be running.
  for (;;) {
    {
      std::function<void()> f;
      {
        std::lock_guard lock(mu_);
        if (callbacks_.empty()) break;
        auto it = callbacks_.begin();
        running_id_ = it->first;
        running_thread_ = std::this_thread::get_id();
        f = std::move(it->second);
        callbacks_.erase(it);
      }
      f();
    }  // `f` and what it holds go before Stop may return
    {
      std::lock_guard lock(mu_);
      running_id_ = 0;
    }
    cv_.notify_all();
  }
}

}  // namespace detail

namespace {
std::shared_ptr<detail::ContextState> BackgroundState() {
  static auto s = std::make_shared<detail::ContextState>();
  return s;
}
}  // namespace

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool DoneRegistration::Stop() {
  uint64_t id = std::exchange(id_, 0);
  if (id == 0) return false;
  auto s = state_.lock();
  state_.reset();
  if (!s) return false;
  return s->RemoveCallback(id);
}

Context::Context() : s_(BackgroundState()) {}

bool Context::Done() const {
  auto* n = s_->DoneNode();
  return n != nullptr && n->Done();
}

std::optional<Error> Context::Err() const {
  auto* n = s_->DoneNode();
  if (n == nullptr) return std::nullopt;
  return n->Err();
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->Deadline(); }

bool Context::CanEnd() const { return s_->DoneNode() != nullptr; }

void Context::Wait() const {
  auto* n = s_->DoneNode();
  if (n == nullptr) {
    // Never ends: block forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  n->WaitUntil(std::nullopt);
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  auto* n = s_->DoneNode();
  if (n == nullptr) {
    std::this_thread::sleep_until(t);
    return false;
  }
  return n->WaitUntil(t);
}

DoneRegistration Context::OnDone(std::function<void()> f) const {
  auto* n = s_->DoneNode();
  if (n == nullptr) return {};
  uint64_t id = n->AddCallback(std::move(f));
  if (id == 0) return {};
  return DoneRegistration(n->weak_from_this(), id);
}

const void* Context::value(const void* key) const { return s_->Value(key); }

Context Context::withValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  return Context(detail::ContextState::NewValue(parent.s_, key, std::move(value)));
}

namespace {
// The cancel function holds the node weakly: once every handle is gone there
// is nothing left to cancel.
CancelFunc MakeCancel(const std::shared_ptr<detail::ContextState>& s) {
  std::weak_ptr<detail::ContextState> weak = s;
  return [weak] {
    if (auto n = weak.lock()) n->Cancel(CanceledError());
  };
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> own;
  if (deadline != Clock::time_point::max()) own = deadline;
  auto s = detail::ContextState::NewCancel(parent.s_, own);
  if (auto* p = parent.s_->DoneNode()) p->AddChild(s);
  if (own && s->Deadline() == own && !s->Done()) {
    if (*own <= Clock::now()) {
      s->Cancel(DeadlineExceededError());
    } else {
      // The deadline ends the context on the timer thread, which also runs
      // its OnDone callbacks there.
      std::weak_ptr<detail::ContextState> weak = s;
      s->SetTimer(detail::ScheduleAt(*own, [weak] {
        if (auto n = weak.lock()) n->Cancel(DeadlineExceededError());
      }));
    }
  }
  return {Context(s), MakeCancel(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  // A timeout from configuration can be as long as a duration goes: the
  // deadline saturates instead of overflowing (max() means none).
  const auto now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return WithDeadline(parent, Clock::time_point::max());
  return WithDeadline(parent, now + timeout);
}

}  // namespace corvane::base
