// The run manager: owns every run in flight, whatever its source.
//
// A run enters through Start with its dispatch payload, the Messenger that
// receives its output and its Source. Every run that Start accepts gets
// exactly one terminal result through its messenger (SendRunResult); a run
// that Start refuses gets exactly one SendError instead, before Start returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/internal/gateway/router/router.h"
#include "server/internal/gateway/runmanager/messenger.h"
#include "server/internal/gateway/trace/reporter.h"

namespace corvane::runmanager {

struct Options {
  // How long a cancel waits for the backend's answer before the run's
  // context is cancelled all the same.
  std::chrono::nanoseconds CancelTimeout = std::chrono::seconds(5);
};

class Manager {
 public:
  Manager(std::shared_ptr<router::Router> router, trace::Reporter tracer, Options opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers the run and starts it on a thread of its own, or refuses it
  // (no backend for its agent type, or a run id already in flight). Returns
  // without waiting for the run, with one exception: a run whose backend
  // fills its session without blocking (Backend::ExecutesInline), for a
  // messenger that never blocks (Messenger::NeverBlocks), is cheaper to
  // finish than to hand to another thread, so it runs to its end on the
  // caller's thread before Start returns.
  void Start(pb::RunDispatchPayload dispatch, MessengerPtr messenger, Source source);

  // Acknowledges at once: through the run's own messenger (accepted) when the
  // run is known, else through `fallback` (not accepted). For a known run a
  // thread of its own asks the backend to cancel (Options::CancelTimeout
  // limit) and then cancels the run's context.
  void Cancel(const std::string& run_id, const std::string& session_id, const std::string& reason,
              const MessengerPtr& fallback);

  // Runs in the table, all sources together.
  [[nodiscard]] int ActiveRuns() const;

  // Cancels every run of `source` and sends each a "runtime:run_fail" result
  // with status "failed" and `reason` as its error. The backends' own later
  // results for these runs are not sent; their later messages still are. A
  // run whose result the messenger refused for a passing reason (a full
  // queue, a peer away) gets its backend's result instead.
  void FailAllRuns(const Source& source, const std::string& reason);

  // Blocks until no run or cancel thread is left, or `timeout` has passed;
  // true when idle. Tests and benchmarks only.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

  // The `DispatchFunc` of the chat channels, bound to this manager.
  [[nodiscard]] DispatchFunc Dispatcher();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::runmanager
