// The Codex driver's run: one app-server child, one conversation, one turn.
#include "server/pkg/agent/codex.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

#include "server/pkg/base/duration.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/task.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

constexpr std::size_t kLineBufferStart = std::size_t{1} << 20;  // 1 MiB
constexpr std::size_t kLineMax = std::size_t{10} << 20;         // a notification may be up to 10 MiB
constexpr std::size_t kActivityCapacity = 256;

// The child's standard input as the client's writer.
class childStdin final : public Writer {
 public:
  explicit childStdin(Child* child) : child_(child) {}
  // Writer
  base::Result<> Write(std::string_view data) override { return child_->WriteStdin(data); }

 private:
  // Not owned. It points at the child member of the codexRun that also owns the client, so the
  // address stays the same even when that member is assigned a new Child.
  Child* child_;
};

// One run: the child, the client, the queues and what the reader hands the
// run task. Shared by the reader task and the run task.
struct codexRun {
  codexRun(const Config& c, ExecOptions o, std::string p)
      : logger(c.Logger), stop(c.Stop), opts(std::move(o)), prompt(std::move(p)) {}

  const base::Logger logger;
  const StopPlan stop;
  const ExecOptions opts;
  const std::string prompt;
  // Program and environment are kept after the start because a timeout runs the same program again
  // to ask for its version.
  std::string program;
  std::vector<std::string> env;
  Child child;
  std::shared_ptr<StderrTail> tail;
  base::Context ctx;
  base::CancelFunc cancel;
  Session session = Session::Make();
  std::unique_ptr<CodexClient> client;
  // Set in Execute before the run task starts, and kept apart from the child so that it can still
  // be logged when the child has been replaced.
  int pid = -1;

  // The reader of the program's output, one task; its end is the reader's
  // done signal.
  base::TaskGroup reader;

  // What the reader hands the run task, and the end of the run context.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> activities;  // guarded by mu; at most kActivityCapacity
  // Empty until the turn ends; then true for an aborted turn and false for one that ran to its
  // end.
  std::optional<bool> turn_done;       // guarded by mu; the first report wins
  bool ctx_done = false;               // guarded by mu

  std::mutex output_mu;
  // The text messages joined in order of arrival; it becomes the Output of the result.
  std::string output;  // guarded by output_mu

  bool drained = false;  // the run task's alone
  // The messages of the lines of the last read: the reader's alone. They go
  // over before the next read, and before the reader ends (the result waits
  // for the reader).
  std::vector<Message> batch;

  void offerActivity(std::string a) {
    {
      std::lock_guard lock(mu);
      // A full queue drops the newcomer instead of blocking the reader. The inactivity limit does
      // not suffer, because the entries already waiting push the deadline on as they are taken
      // out.
      if (activities.size() >= kActivityCapacity) return;
      activities.push_back(std::move(a));
    }
    cv.notify_all();
  }
  void offerTurnDone(bool aborted) {
    {
      std::lock_guard lock(mu);
      // Later reports are ignored, so a turn once seen as aborted cannot turn into a normal end,
      // or the reverse.
      if (turn_done) return;
      turn_done = aborted;
    }
    cv.notify_all();
  }
  void onMessage(Message m) {
    LogCodexAgentMessage(logger, m);
    if (m.Type == kMessageText) {
      std::lock_guard lock(output_mu);
      output += m.Content;
    }
    // The description is made before the move, which leaves m without its contents.
    std::string activity = DescribeCodexSemanticActivity(m);
    batch.push_back(std::move(m));
    offerActivity(std::move(activity));
  }

  void read();
  void run();
  void waitForTurn(std::string& status, std::string& error, std::optional<CodexTimeoutDiagnostic>& diag);
  void shutdown();
  void drainAndWait();
  void finish(Result result);
};

// Feeds the program's output line by line to the client, whose callbacks fill the batch and the
// queues. It returns at the end of output or at a line over the limit, and its end is what
// shutdown() waits for.
void codexRun::read() {
  const bool too_long =
      ReadLinesInBatches(child, *session.Messages, batch, [this](std::string_view line) { client->HandleLine(line); });
  // No reply can arrive after the last line, so requests that are still waiting are ended here
  // with an error; otherwise the run task could sit in Request() until its context ended.
  client->CloseAllPending(base::Error(std::string(kCodexProcessExited)));
  // What follows an over-long line is lost, but the program must not be
  // stuck on a full pipe.
  if (too_long) child.DiscardStdout();
}

// The flag makes a second call do nothing: shutdown() drains first, and finish() calls this again.
void codexRun::drainAndWait() {
  if (drained) return;
  drained = true;
  // Input is closed before the wait, so that a program which runs until the end of its input gets
  // the chance to leave.
  child.CloseStdin();
  (void)child.Wait();
}

// Ends the program gently first: it closes stdin, gives the reader stop.stdin_close_wait to see
// the output end, and cancels the run context if that is not enough. On return the reader is done
// and the program has been waited for, so output, usage and stderr can be collected.
void codexRun::shutdown() {
  child.CloseStdin();
  if (!reader.WaitFor(stop.stdin_close_wait)) {
    logger.Warn("codex did not exit after stdin close; forcing shutdown",
                {{"pid", pid}, {"grace", base::Duration(stop.stdin_close_wait)}});
    cancel();  // kills the program's group; its output then ends within the pipe grace
    reader.Wait();
  }
  drainAndWait();
}

// Hands over the result before the channels close, as nothing could be sent afterwards. Callers
// must have gone through shutdown() first: the child is replaced and Messages is closed here, and
// the reader uses both while it runs.
void codexRun::finish(Result result) {
  (void)session.Result->TrySend(std::move(result));
  drainAndWait();
  child = Child();  // closes what is left of the pipes
  session.Result->Close();
  session.Messages->Close();
  cancel();
}

// Sleeps until the turn ends, the context ends or a deadline passes. For a normal end it leaves
// status and error as the caller set them; for a timeout it sets status and fills diag, and the
// caller builds the error text from that.
void codexRun::waitForTurn(std::string& status, std::string& error, std::optional<CodexTimeoutDiagnostic>& diag) {
  base::Duration semantic_limit = opts.SemanticInactivityTimeout;
  if (semantic_limit == base::Duration::zero()) semantic_limit = kDefaultCodexSemanticInactivityTimeout;
  const base::Duration first_turn_limit = CodexFirstTurnNoProgressTimeout(semantic_limit);
  const auto until = [](base::Duration d) { return base::Clock::now() + base::CapForClock(d); };

  // Timers are deadlines read at the moment of the decision, so an expiry
  // that a re-arm has superseded is never acted on.
  auto semantic_deadline = until(semantic_limit);
  // Empty while the first-turn limit is not armed. The first "status:running" sets it, and the
  // first sign of progress clears it for the rest of the run.
  std::optional<base::Clock::time_point> first_turn_deadline;
  std::string last_activity = "turn/start";
  auto last_activity_at = base::Clock::now();
  bool first_turn_started = false;
  bool progress_observed = false;
  CodexTimeoutKind expired = kCodexTimeoutNone;

  // The flag is set under mu, so the change cannot fall between the loop's check and its wait;
  // without the lock that wake-up could be lost.
  base::DoneRegistration on_done = ctx.OnDone([this] {
    {
      std::lock_guard lock(mu);
      ctx_done = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    for (;;) {
      // Looked at before anything else, so a cancelled or timed-out run is reported as such even
      // when activities or a finished turn are waiting too.
      if (ctx_done) {
        if (auto ended = RunContextEnded(ctx, "codex", opts.Timeout)) std::tie(status, error) = *ended;
        break;
      }
      // Waiting activities come before the end of the turn and before the deadlines. One entry is
      // taken per round, and each moves the inactivity deadline, so an activity already queued
      // prevents a timeout that would otherwise be declared in this round.
      if (!activities.empty()) {
        std::string a = std::move(activities.front());
        activities.pop_front();
        last_activity_at = base::Clock::now();
        semantic_deadline = until(semantic_limit);
        // Later "status:running" entries do not arm the first-turn limit again; they just count as
        // activity.
        if (a == "status:running" && !first_turn_started) {
          first_turn_deadline = until(first_turn_limit);
          first_turn_started = true;
        } else if (first_turn_started && !progress_observed && IsCodexFirstTurnProgressActivity(a)) {
          first_turn_deadline.reset();
          progress_observed = true;
        }
        last_activity = std::move(a);
        continue;
      }
      // A turn that was not aborted may still have left an error in the client, which makes it
      // failed. Without one the status stays "completed".
      if (turn_done) {
        if (*turn_done) {
          status = "aborted";
          error = "turn was aborted";
        } else if (std::string turn_error = client->GetTurnError(); !turn_error.empty()) {
          status = "failed";
          error = std::move(turn_error);
        }
        break;
      }
      const auto now = base::Clock::now();
      // Tested first, so if both deadlines have passed the run is reported as semantic inactivity.
      if (now >= semantic_deadline) {
        expired = kCodexTimeoutSemanticInactivity;
        break;
      }
      if (first_turn_deadline && now >= *first_turn_deadline) {
        expired = kCodexTimeoutFirstTurnNoProgress;
        break;
      }
      // Sleeps until the nearer deadline or a notification. A wake-up without cause does no harm,
      // since the loop examines each condition again.
      cv.wait_until(lock, first_turn_deadline ? std::min(semantic_deadline, *first_turn_deadline) : semantic_deadline);
    }
  }
  // Called after the lock has been released, because the callback takes mu itself.
  on_done.Stop();
  if (expired == kCodexTimeoutNone) return;

  const std::string thread_id = client->ThreadID();
  const std::string turn_id = client->TurnID();
  CodexTimeoutDiagnostic d;
  d.Kind = expired;
  d.LastActivity = last_activity;
  d.ThreadID = thread_id;
  d.TurnID = turn_id;
  d.Model = opts.Model;
  // The diagnostic carries the limit that expired, so the later message states the right duration.
  if (expired == kCodexTimeoutSemanticInactivity) {
    d.Timeout = semantic_limit;
    logger.Warn("codex semantic inactivity timeout",
                {{"pid", pid},
                 {"thread_id", thread_id},
                 {"turn_id", turn_id},
                 {"timeout", semantic_limit},
                 {"last_activity", last_activity},
                 {"idle_for", RoundToMillisecond(base::Clock::now() - last_activity_at)}});
  } else {
    d.Timeout = first_turn_limit;
    logger.Warn("codex app-server no progress timeout", {{"pid", pid},
                                                         {"thread_id", thread_id},
                                                         {"turn_id", turn_id},
                                                         {"timeout", first_turn_limit},
                                                         {"last_activity", last_activity}});
  }
  status = "timeout";
  diag = std::move(d);
}

// Takes the run through its steps: initialize, start or resume the thread, start the turn, wait,
// shut down, and send one result. A step that fails before the turn is under way ends in
// early_failure, which sends a failed result without a session ID.
void codexRun::run() {
  const auto start = base::Clock::now();
  // A wall-clock time is needed besides start because the scan of session usage is told when the
  // run began in calendar time.
  const auto start_wall = std::chrono::system_clock::now();
  auto since_start = [&] { return base::Clock::now() - start; };
  auto early_failure = [&](std::string text) {
    // The shutdown comes before the stderr tail is read, so that the program's last words can be
    // part of the error.
    shutdown();
    Result r;
    r.Status = "failed";
    r.Error = WithAgentStderr(text, "codex", tail->Tail());
    r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(since_start()).count();
    finish(std::move(r));
  };

  Json init = Json::object();
  init["clientInfo"] = Json{{"name", "vantrel-agent-sdk"}, {"title", "Vantrel Agent SDK"}, {"version", "0.2.0"}};
  init["capabilities"] = Json{{"experimentalApi", true}};
  if (auto r = client->Request(ctx, "initialize", init); !r) {
    return early_failure(fmt::format("codex initialize failed: {}", r.error().text()));
  }
  // The notice follows the successful reply to initialize and precedes the first thread request.
  client->Notify("initialized");

  auto thread = client->StartOrResumeThread(ctx, logger, opts);
  if (!thread) return early_failure(thread.error().text());
  client->SetThreadID(thread->id);
  logger.Info(thread->resumed ? "codex thread resumed" : "codex thread started", {{"thread_id", thread->id}});

  Json turn = Json::object();
  turn["threadId"] = thread->id;
  turn["input"] = Json::array({Json{{"type", "text"}, {"text", prompt}}});
  ApplyCodexReasoningEffort(turn, opts.ThinkingLevel);
  if (auto r = client->Request(ctx, "turn/start", turn); !r) {
    return early_failure(fmt::format("codex turn/start failed: {}", r.error().text()));
  }

  // The outcome if waitForTurn() finds nothing to object to; it overwrites this for the end of the
  // context, an abort, a turn error or a timeout.
  std::string status = "completed";
  std::string error;
  std::optional<CodexTimeoutDiagnostic> diag;
  waitForTurn(status, error, diag);

  // Measured before the shutdown, so the time spent stopping the program or probing its version is
  // not counted in the result.
  const base::Duration elapsed = since_start();
  logger.Info("codex finished", {{"pid", pid}, {"status", status}, {"duration", RoundToMillisecond(elapsed)}});
  // Once this returns the reader has ended, so the output, usage and stderr tail read below are
  // final.
  shutdown();

  if (diag) {
    // Uses the background context because shutdown() may have cancelled the run's own, and the
    // probe would then fail at once.
    diag->CodexVersion = DetectCodexVersionForDiagnostics(base::Context::Background(), program, env, logger);
    error = BuildCodexTimeoutDiagnosticError(tail->Tail(), *diag);
  }

  Result result;
  result.Status = std::move(status);
  result.Error = std::move(error);
  {
    std::lock_guard lock(output_mu);
    result.Output = output;
  }
  TokenUsage usage = client->Usage();
  std::string model = opts.Model;
  // The session scan is a fallback for runs whose client counted neither input nor output tokens.
  // Its model name is used if the options name none.
  if (usage.InputTokens == 0 && usage.OutputTokens == 0) {
    if (auto found = ScanCodexSessionUsage(start_wall, thread->id)) {
      usage = found->usage;
      if (model.empty()) model = found->model;
    }
  }
  // Cache tokens alone are enough for an entry; with all four counts at zero the result carries no
  // usage.
  if (usage.InputTokens > 0 || usage.OutputTokens > 0 || usage.CacheReadTokens > 0 || usage.CacheWriteTokens > 0) {
    result.Usage[model.empty() ? "unknown" : model] = usage;
  }
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.SessionID = thread->id;
  finish(std::move(result));
}

}  // namespace

BackendPtr NewCodexBackend(Config cfg) { return std::make_shared<CodexBackend>(std::move(cfg)); }

std::vector<std::string> BuildCodexArgs(const base::Logger& logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"app-server", "--listen", "stdio://"};
  std::vector<std::string> extra = FilterCustomArgs(opts.ExtraArgs, kCodexBlockedArgs, logger);
  std::vector<std::string> custom = FilterCustomArgs(opts.CustomArgs, kCodexBlockedArgs, logger);
  // With a managed MCP configuration, config overrides are filtered from both lists as well, so
  // the command line does not compete with the file that Execute writes.
  if (HasManagedCodexMcpConfig(opts.McpConfig)) {
    extra = FilterCodexCustomConfigOverrides(extra, &logger);
    custom = FilterCodexCustomConfigOverrides(custom, &logger);
  }
  for (std::string& a : extra) args.push_back(std::move(a));
  for (std::string& a : custom) args.push_back(std::move(a));
  return args;
}

// Builds "type:detail", or the bare type if the detail is empty. waitForTurn() and
// IsCodexFirstTurnProgressActivity() compare these strings literally, so a change of format here
// would stop "status:running" from arming the first-turn limit.
std::string DescribeCodexSemanticActivity(const Message& m) {
  if (m.Type == kMessageStatus && !m.Status.empty()) return m.Type + ":" + m.Status;
  if ((m.Type == kMessageToolUse || m.Type == kMessageToolResult) && !m.Tool.empty()) return m.Type + ":" + m.Tool;
  return m.Type;
}

// Records the lengths of content and output instead of the text itself. A tool result gets a
// second entry of its own.
void LogCodexAgentMessage(const base::Logger& logger, const Message& m) {
  if (!logger) return;
  logger.Info("codex agent message received", {{"type", m.Type},
                                               {"tool", m.Tool},
                                               {"call_id", m.CallID},
                                               {"status", m.Status},
                                               {"content_len", m.Content.size()},
                                               {"output_len", m.Output.size()}});
  if (m.Type == kMessageToolResult) {
    logger.Info("codex tool_result observed",
                {{"tool", m.Tool}, {"call_id", m.CallID}, {"output_len", m.Output.size()}});
  }
}

// Takes four fifths of the inactivity limit, so that a stalled first turn is noticed before
// general inactivity: 10 s gives 8 s. A limit that is zero, negative or above the cap gives the
// cap.
base::Duration CodexFirstTurnNoProgressTimeout(base::Duration limit) {
  const base::Duration cap = kDefaultCodexFirstTurnNoProgressTimeout;
  if (limit <= base::Duration::zero() || limit > cap) return cap;
  const base::Duration four_fifths(limit.count() * 4 / 5);
  // Integer division turns a single tick into zero (1 * 4 / 5), which would expire at once, so the
  // limit itself is used then; two ticks give one.
  return four_fifths == base::Duration::zero() ? limit : four_fifths;
}

// "status:running" is what arms the first-turn limit, so it cannot also count as progress; a retry
// after an error does not count either.
bool IsCodexFirstTurnProgressActivity(std::string_view activity) {
  return !activity.empty() && activity != "status:running" && activity != "error:retry";
}

std::string FormatCodexDiagnosticFields(const CodexTimeoutDiagnostic& d) {
  auto or_unknown = [](const std::string& v) { return base::TrimSpace(v).empty() ? std::string("unknown") : v; };
  // An empty model gets a wording of its own, since it means that the options named none, while an
  // empty ID or version means the value is not known. Blanks alone count as empty.
  const std::string model = base::TrimSpace(d.Model).empty() ? std::string("default(empty)") : d.Model;
  return fmt::format("codex_version={} thread_id={} turn_id={} model={}", base::Quote(or_unknown(d.CodexVersion)),
                     base::Quote(or_unknown(d.ThreadID)), base::Quote(or_unknown(d.TurnID)), base::Quote(model));
}

std::string BuildCodexTimeoutDiagnosticError(std::string_view tail, const CodexTimeoutDiagnostic& d) {
  std::string text;
  switch (d.Kind) {
    case kCodexTimeoutSemanticInactivity: {
      const std::string last = base::TrimSpace(d.LastActivity).empty() ? std::string("unknown") : d.LastActivity;
      text = fmt::format("codex semantic inactivity timeout after {} without agent progress (last activity: {}; {})",
                         base::FormatDuration(d.Timeout), last, FormatCodexDiagnosticFields(d));
      break;
    }
    case kCodexTimeoutFirstTurnNoProgress:
      text = fmt::format(
          "codex app-server no progress timeout after {}: received turn start but no item, message, tool, "
          "turn/completed, or error event ({})",
          base::FormatDuration(d.Timeout), FormatCodexDiagnosticFields(d));
      break;
    default: text = "codex timed out"; break;
  }
  // The whole sentence has to be in the tail, so a tail that begins in the middle of it gets no
  // diagnosis.
  if (tail.find("failed to refresh available models: timeout waiting for child process to exit") !=
      std::string_view::npos) {
    text +=
        "; diagnosis: Codex stderr shows the model catalog refresh timed out. Try setting an explicit model, "
        "switching Codex CLI versions, or using another runtime while Codex app-server recovers";
  }
  return WithAgentStderr(text, "codex", tail);
}

std::string DetectCodexVersionForDiagnostics(const base::Context& ctx, const std::string& program,
                                             std::vector<std::string> env, const base::Logger& logger) {
  // The probe has a time limit of its own, so a program that hangs here too delays the result by a
  // bounded time.
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kCodexVersionDiagnosticTimeout);
  Command cmd;
  cmd.program = program;
  cmd.env = std::move(env);
  auto version = ProbeVersion(probe_ctx, std::move(cmd));
  cancel();
  if (!version) {
    if (logger) logger.Debug("codex version diagnostic failed", {{"error", version.error()}});
    return "unknown";
  }
  // A failed probe and a blank answer both give "unknown"; other answers are passed on untrimmed.
  return base::TrimSpace(*version).empty() ? "unknown" : *version;
}

// Prepares the configuration, starts the program and the two tasks, and returns the session while
// the turn is still running. Errors before that point are returned here; later ones arrive in the
// session's result. Both tasks hold the run by shared pointer, so it lives until the last of them
// ends.
base::Result<Session> CodexBackend::Execute(const base::Context& ctx, const std::string& prompt, ExecOptions opts) {
  auto program = ResolveProgram(cfg_, "codex", "codex");
  if (!program) return base::Fail(program.error());

  auto run = std::make_shared<codexRun>(cfg_, std::move(opts), prompt);
  const ExecOptions& o = run->opts;
  const base::Logger& logger = run->logger;
  run->program = *program;
  // From here on the run owns a context, so the error returns below have to cancel it.
  std::tie(run->ctx, run->cancel) = RunContext(ctx, o.Timeout);

  std::string codex_home;
  // Looked up in the configured environment and not in that of this process.
  if (auto it = cfg_.Env.find("CODEX_HOME"); it != cfg_.Env.end()) codex_home = base::TrimSpace(it->second);
  if (!codex_home.empty()) {
    const std::string path = (std::filesystem::path(codex_home) / "config.toml").string();
    if (auto r = EnsureCodexMcpConfig(path, o.McpConfig, &logger); !r) {
      run->cancel();
      return base::Fail(base::Error::Wrapped(fmt::format("apply codex mcp_config: {}", r.error().text()), r.error()));
    }
  } else if (HasManagedCodexMcpConfig(o.McpConfig)) {
    run->cancel();
    // Without a home directory there is no config.toml to write the managed settings to, so the
    // run is refused instead of starting without them.
    return base::Fail("codex: mcp_config is set but CODEX_HOME env var is not configured; cannot apply managed MCP");
  }

  std::vector<std::string> args = BuildCodexArgs(logger, o);
  logger.Info("agent command", {{"exec", *program}, {"args", args}});
  run->env = BuildEnv(cfg_.Env);
  Command cmd;
  cmd.program = *program;
  cmd.args = std::move(args);
  cmd.dir = o.Cwd;
  cmd.env = run->env;
  run->child = Child(std::move(cmd));

  // Shared exit for failures once the child object exists. Assigning an empty Child closes the
  // pipes and ends a program that was already started, and the cancel releases the context.
  auto fail = [&](std::string text, const base::Error& cause) {
    run->child.CloseStdin();
    run->child = Child();
    run->cancel();
    return base::Fail(base::Error::Wrapped(std::move(text), cause));
  };
  // Both pipes and the stderr writer have to be in place before Start, which passes them on to the
  // program.
  if (auto r = run->child.StdoutPipe(); !r)
    return fail(fmt::format("codex stdout pipe: {}", r.error().text()), r.error());
  if (auto r = run->child.StdinPipe(); !r)
    return fail(fmt::format("codex stdin pipe: {}", r.error().text()), r.error());
  run->tail = NewStderrTail(NewLogWriter(logger, "[codex:stderr] "), kCodexStderrTailBytes);
  if (auto r = run->child.SetStderr(run->tail); !r)
    return fail(fmt::format("start codex: {}", r.error().text()), r.error());
  if (auto r = run->child.Start(run->ctx, cfg_.Stop); !r) {
    return fail(fmt::format("start codex: {}", r.error().text()), r.error());
  }
  run->pid = run->child.Pid();
  logger.Info("codex started app-server", {{"pid", run->pid}, {"cwd", o.Cwd}});

  // The callbacks hold a plain pointer because the run owns the client that holds them. A shared
  // pointer here would form a cycle, and the run would not be freed.
  codexRun* r = run.get();
  CodexClient::Callbacks callbacks;
  callbacks.onMessage = [r](Message m) { r->onMessage(std::move(m)); };
  callbacks.onSemanticActivity = [r](std::string a) {
    r->logger.Debug("codex semantic activity observed", {{"activity", a}});
    r->offerActivity(std::move(a));
  };
  callbacks.onTurnDone = [r](bool aborted) { r->offerTurnDone(aborted); };
  // Created before the reader starts, because read() uses the client from its first line on.
  run->client = std::make_unique<CodexClient>(cfg_, std::make_shared<childStdin>(&run->child), std::move(callbacks));

  Session session = run->session;
  // The reader goes first: the run task begins with a request, and the reply can reach it through
  // the reader alone.
  auto started = run->reader.Go([run] { run->read(); });
  if (started) {
    started = base::Go([run] { run->run(); });
    // Without a run task: end the program, then let the reader finish.
    if (!started) run->cancel();
  }
  if (!started) {
    // The reader must have ended before fail() replaces the child it reads from.
    run->reader.Wait();
    return fail(fmt::format("start codex: {}", started.error().text()), started.error());
  }
  return session;
}

}  // namespace corvane::agent
