#include "server/internal/gateway/runmanager/manager.h"

#include <map>
#include <mutex>
#include <vector>

#include "server/internal/gateway/adapter/adapter.h"
#include "server/internal/gateway/metrics/metrics.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/task.h"

namespace corvane::runmanager {

namespace {

constexpr std::size_t kTraceErrorLimit = 200;

// One registered run.
struct RunState {
  base::Context ctx;
  base::CancelFunc cancel;
  router::BackendPtr be;
  MessengerPtr messenger;
  Source source;
  std::string sessionID;
  // Held across the terminal send, so that of two callers at once the second
  // sees whether the first one's result went out.
  struct {
    std::mutex mu;
    bool done = false;  // guarded by mu
  } terminatedOnce;
};

// A send that failed this way may work when tried again (a queue without
// room, a peer that is away for the moment).
bool retryable(const base::Error& e) {
  return e.code() == base::ErrorCode::kQueueFull || e.code() == base::ErrorCode::kUnavailable;
}

std::string extractSessionID(const pb::RunDispatchPayload& dispatch) {
  if (!dispatch.session_id().empty()) return dispatch.session_id();
  return dispatch.params().session_id();  // empty when params is absent
}

}  // namespace

struct Manager::State : std::enable_shared_from_this<Manager::State> {
  std::shared_ptr<router::Router> router;
  trace::Reporter tracer;
  Options opts;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<RunState>, std::less<>> runs;  // guarded by mu

  // The run and cancel tasks, for WaitIdle.
  base::TaskGroup tasks;

  base::Logger log() const { return base::DefaultLogger(); }

  // Starts `f` as a task that keeps this state alive.
  template <class F>
  [[nodiscard]] base::Result<> spawn(F&& f) {
    return tasks.Go([self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
  }

  std::string getRunSessionID(std::string_view id) const {
    std::lock_guard lock(mu);
    auto it = runs.find(id);
    return it == runs.end() ? std::string() : it->second->sessionID;
  }

  MessengerPtr getRunMessenger(std::string_view id) const {
    std::lock_guard lock(mu);
    auto it = runs.find(id);
    return it == runs.end() ? nullptr : it->second->messenger;
  }

  // `expected`, when given, is the run this call is meant for: an entry that
  // a newer run has taken under the same id in the meantime is left alone.
  //
  // The run task's own call is the last one for its run (`final`). An
  // earlier one (FailAllRuns) whose send failed for a reason that may pass
  // leaves the once-flag unspent, so that the run still gets one result:
  // the backend's own, which follows once its context is cancelled.
  void terminateRun(const std::string& id, std::string_view frame_type, const agent::Result& result,
                    const RunState* expected = nullptr, bool final = true) {
    std::shared_ptr<RunState> run;
    {
      std::lock_guard lock(mu);
      auto it = runs.find(id);
      if (it == runs.end()) return;
      if (expected != nullptr && it->second.get() != expected) return;
      run = it->second;
    }
    std::lock_guard once(run->terminatedOnce.mu);
    if (run->terminatedOnce.done) return;
    base::Result<> sent;
    if (run->messenger) sent = run->messenger->SendRunResult(adapter::ResultToProto(id, result), frame_type);
    if (!sent) log().Error("runmanager: send result failed", {{"run_id", id}, {"err", sent.error()}});
    if (!sent && !final && retryable(sent.error())) return;
    run->terminatedOnce.done = true;
    metrics::RecordRunComplete(result.Status, run->source);
    if (result.Status == "failed") metrics::RecordError("run_failed");
  }

  void cleanup(const std::string& id) {
    Source source;
    std::size_t size = 0;
    {
      std::lock_guard lock(mu);
      auto it = runs.find(id);
      if (it != runs.end()) {
        source = it->second->source;
        runs.erase(it);
      }
      size = runs.size();
    }
    metrics::SetActiveRuns(source, static_cast<int64_t>(size));
  }

  void execute(const std::string& id, const router::BackendPtr& be, const base::Context& ctx,
               const pb::RunDispatchPayload& dispatch) {
    const std::string session_id = getRunSessionID(id);
    log().Info("runmanager: execute starting", {{"run_id", id}, {"agent_type", dispatch.agent_type()}});

    auto session = be->Execute(router::WithRunID(ctx, id), dispatch.params());
    if (!session) {
      log().Error("runmanager: backend execute failed", {{"run_id", id}, {"err", session.error()}});
      std::string text = "backend execute: " + session.error().text();
      agent::Result failed;
      failed.Status = "failed";
      failed.Error = text;
      terminateRun(id, "runtime:run_fail", failed);
      tracer.ReportAsync(session_id, "gateway_run_failed",
                         {{"runId", id}, {"error", trace::Truncate(text, kTraceErrorLimit)}});
      return;
    }

    MessengerPtr messenger = getRunMessenger(id);
    int64_t seq = 0;
    while (auto msg = session->Messages->Receive()) {
      seq++;
      auto payload = adapter::MessageToProto(id, seq, *msg);
      if (!payload) {
        log().Error("runmanager: message conversion failed", {{"run_id", id}, {"err", payload.error()}});
        continue;
      }
      if (!messenger) continue;
      if (auto sent = messenger->SendRuntimeMessage(*payload); !sent) {
        log().Error("runmanager: send runtime message failed", {{"run_id", id}, {"err", sent.error()}});
      }
    }
    agent::Result result = session->Result->Receive().value_or(agent::Result{});

    log().Info("runmanager: execute completed", {{"run_id", id},
                                                 {"status", result.Status},
                                                 {"duration_ms", result.DurationMs},
                                                 {"messages_forwarded", seq},
                                                 {"session_id", result.SessionID}});
    terminateRun(id, adapter::DispatchType(result.Status), result);
    tracer.ReportAsync(session_id, result.Status == "failed" ? "gateway_run_failed" : "gateway_run_completed",
                       {{"runId", id},
                        {"status", result.Status},
                        {"error", trace::Truncate(result.Error, kTraceErrorLimit)},
                        {"durationMs", result.DurationMs},
                        {"messagesForwarded", seq}});
  }
};

Manager::Manager(std::shared_ptr<router::Router> router, trace::Reporter tracer, Options opts)
    : state_(std::make_shared<State>()) {
  state_->router = std::move(router);
  state_->tracer = std::move(tracer);
  state_->opts = opts;
}

// Runs in flight keep the state alive; they are not awaited.
Manager::~Manager() = default;

void Manager::Start(pb::RunDispatchPayload dispatch, MessengerPtr messenger, Source source) {
  State& s = *state_;
  const std::string session_id = extractSessionID(dispatch);
  const std::string run_id = dispatch.run_id();
  const std::string agent_type = dispatch.agent_type();
  s.log().Info("runmanager: dispatch received",
               {{"run_id", run_id}, {"agent_type", agent_type}, {"session_id", session_id}, {"source", source}});

  auto be = s.router->Resolve(agent_type);
  if (!be) {
    s.log().Error("runmanager: unknown agent type",
                  {{"run_id", run_id}, {"agent_type", agent_type}, {"err", be.error()}});
    pb::ErrorPayload err;
    err.set_code("unsupported_agent_type");
    err.set_message(be.error().text());
    err.set_run_id(run_id);
    if (messenger) (void)messenger->SendError(err);
    return;
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::make_shared<RunState>();
  run->ctx = ctx;
  run->cancel = cancel;
  run->be = *be;
  run->messenger = messenger;
  run->source = source;
  run->sessionID = session_id;

  std::size_t size = 0;
  bool duplicate = false;
  {
    std::lock_guard lock(s.mu);
    // A second run under the id of one still in flight would take over the
    // first one's entry, and one of the two would end without a result.
    duplicate = !s.runs.try_emplace(run_id, run).second;
    size = s.runs.size();
  }
  if (duplicate) {
    cancel();
    s.log().Error("runmanager: duplicate run id", {{"run_id", run_id}, {"agent_type", agent_type}});
    pb::ErrorPayload err;
    err.set_code("duplicate_run_id");
    err.set_message("duplicate run_id: " + base::Quote(run_id));
    err.set_run_id(run_id);
    if (messenger) (void)messenger->SendError(err);
    return;
  }

  metrics::SetActiveRuns(source, static_cast<int64_t>(size));
  s.tracer.ReportAsync(session_id, "gateway_run_dispatch_received", {{"runId", run_id}, {"agentType", agent_type}});

  // Nothing in such a run can wait, and all of it costs less than waking
  // another thread and then the messenger's own.
  if ((*be)->ExecutesInline() && messenger && messenger->NeverBlocks()) {
    s.execute(run_id, *be, ctx, dispatch);
    s.cleanup(run_id);
    return;
  }

  auto started = s.spawn([st = state_.get(), run_id, backend = *be, ctx = ctx, dispatch = std::move(dispatch)] {
    st->execute(run_id, backend, ctx, dispatch);
    st->cleanup(run_id);
  });
  if (!started) {
    // Out of threads: the run still gets its one result.
    agent::Result failed;
    failed.Status = "failed";
    failed.Error = "start run: " + started.error().text();
    s.log().Error("runmanager: backend execute failed", {{"run_id", run_id}, {"err", failed.Error}});
    s.terminateRun(run_id, "runtime:run_fail", failed);
    cancel();
    s.cleanup(run_id);
  }
}

void Manager::Cancel(const std::string& run_id, const std::string& session_id, const std::string& reason,
                     const MessengerPtr& fallback) {
  State& s = *state_;
  std::shared_ptr<RunState> run;
  {
    std::lock_guard lock(s.mu);
    auto it = s.runs.find(run_id);
    if (it != s.runs.end()) run = it->second;
  }
  pb::RunCancelAckPayload ack;
  ack.set_run_id(run_id);
  if (!run) {
    if (fallback) (void)fallback->SendCancelAck(ack);
    return;
  }

  auto started = s.spawn([st = state_.get(), run, run_id, session_id, reason] {
    auto [ctx, release] = base::WithTimeout(base::Context::Background(), st->opts.CancelTimeout);
    auto cancelled = run->be->Cancel(router::WithRunID(ctx, run_id), router::CancelOpts{session_id, reason});
    if (!cancelled) {
      st->log().Warn("runmanager: backend cancel failed", {{"run_id", run_id}, {"err", cancelled.error()}});
    }
    run->cancel();
    release();
  });
  if (!started) run->cancel();  // out of threads: skip the backend, end the run all the same

  ack.set_accepted(true);
  if (run->messenger) (void)run->messenger->SendCancelAck(ack);
}

int Manager::ActiveRuns() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->runs.size());
}

void Manager::FailAllRuns(const Source& source, const std::string& reason) {
  State& s = *state_;
  struct cancelTarget {
    std::string id;
    std::shared_ptr<RunState> state;
  };
  std::vector<cancelTarget> targets;
  {
    std::lock_guard lock(s.mu);
    for (auto& [id, run] : s.runs) {
      if (run->source != source) continue;
      targets.push_back({id, run});
      run->cancel();
    }
  }
  agent::Result failed;
  failed.Status = "failed";
  failed.Error = reason;
  for (const auto& t : targets) {
    s.terminateRun(t.id, "runtime:run_fail", failed, t.state.get(), /*final=*/false);
    s.log().Warn("runmanager: failed run due to channel disconnect", {{"run_id", t.id}, {"source", source}});
  }
}

bool Manager::WaitIdle(std::chrono::nanoseconds timeout) const { return state_->tasks.WaitFor(timeout); }

DispatchFunc Manager::Dispatcher() {
  return [this](pb::RunDispatchPayload dispatch, MessengerPtr messenger, Source source) {
    Start(std::move(dispatch), std::move(messenger), std::move(source));
  };
}

}  // namespace corvane::runmanager
