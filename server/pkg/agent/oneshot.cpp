// The one-shot skeleton: Execute and the reader task of every driver in
// oneshot.h.
#include "server/pkg/agent/oneshot.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/pkg/base/duration.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/task.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {

// A null pointer and an input that is an array, a string or a number both come back as a null
// Json, so callers may pass what they found without checking it.
base::Json ToolInput(const base::Json* input) {
  if (input == nullptr || !input->is_object()) return nullptr;
  return NumbersAsDoubles(*input);
}

// A zero does not settle the search: with keys "a" and "b", {"a": 0, "b": 3} gives 3. A negative
// count is returned as it is.
int64_t FirstCount(const base::Json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return 0;
  for (std::string_view key : keys) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) continue;
    const base::Json* v = &*it;
    int64_t n = 0;
    // Tested before is_number_integer(), which is true for unsigned values too; a value above the
    // int64_t maximum is clamped to it instead of turning negative.
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      n = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(u);
    } else if (v->is_number_integer()) {
      n = v->get<int64_t>();
    } else {
      // 2.9 becomes 2, and 0.5 becomes 0, which lets the next key have its turn.
      const double d = std::trunc(v->get<double>());
      // Out of range (or NaN) counts as nothing rather than overflowing.
      if (!(d > -9.2e18 && d < 9.2e18)) continue;
      n = static_cast<int64_t>(d);
    }
    if (n != 0) return n;
  }
  return 0;
}

std::vector<std::string> PromptFlagArgs(const std::string& prompt) {
  if (LooksLikeOption(prompt)) return {"--prompt=" + prompt};
  return {"-p", prompt};
}

void OneShotRun::Send(Message m) { TrySend(*messages_, std::move(m)); }

void OneShotRun::SendText(const char* type, std::string content) {
  Message m;
  m.Type = type;
  m.Content = std::move(content);
  Send(std::move(m));
}

void OneShotRun::SendStatusRunning() {
  Message m;
  m.Type = kMessageStatus;
  m.Status = "running";
  Send(std::move(m));
}

void OneShotRun::SendToolUse(std::string tool, std::string call_id, const base::Json* input) {
  Message m;
  m.Type = kMessageToolUse;
  m.Tool = std::move(tool);
  m.CallID = std::move(call_id);
  m.Input = ToolInput(input);
  Send(std::move(m));
}

void OneShotRun::SendToolResult(std::string tool, std::string call_id, std::string output) {
  Message m;
  m.Type = kMessageToolResult;
  m.Tool = std::move(tool);
  m.CallID = std::move(call_id);
  m.Output = std::move(output);
  Send(std::move(m));
}

// A driver that calls this must also answer true from EndedItself, or read() reports the
// cancellation as the run's outcome.
void OneShotRun::EndRun() { cancel_(); }

void OneShotRun::ReadOutput() {
  LineReader lines([this](char* buf, std::size_t n) { return child_.ReadStdout(buf, n); }, kLineBufferStart,
                   row_.max_line);
  for (;;) {
    auto next = lines.Next();
    // An error is a failed read, a line past max_line or the closer's interrupt; the plain end of
    // the output is the empty optional checked further down.
    if (!next) {
      if (row_.read_errors != ReadErrorReport::kIgnore) {
        const base::Logger& to = row_.read_errors == ReadErrorReport::kLogDriver ? logger_ : base::DefaultLogger();
        to.Warn(fmt::format("{} stdout scanner error", row_.label), {{"err", next.error()}});
      }
      // What follows is lost, but a program still writing must not be stuck
      // on a full pipe until the run's deadline.
      if (lines.TooLong()) child_.DiscardStdout();
      return;
    }
    if (!*next) return;
    if (row_.raw_lines) {
      HandleLine(**next);
      continue;
    }
    std::string_view line = base::TrimSpace(**next);
    if (!line.empty()) HandleLine(line);
  }
}

void OneShotRun::writeStdin() {
  // A failure leaves the outcome to the program's exit.
  (void)child_.WriteStdin(stdin_text_);
  // Marks the end of the input; a program that reads its input to the end would otherwise keep
  // waiting.
  child_.CloseStdin();
}

void OneShotRun::read() {
  const auto start = base::Clock::now();
  // The closer: when the run context ends, a read in progress returns, even
  // while a grandchild keeps the pipe open.
  base::DoneRegistration closer = ctx_.OnDone([this] { child_.InterruptStdout(); });
  ReadOutput();
  AfterOutput();
  base::Result<> waited = child_.Wait();  // also closes standard input
  // Comes after the child's wait, which closed standard input: a writer still blocked on a prompt
  // that the program did not read can then return.
  writer_.Wait();
  const auto elapsed = base::Clock::now() - start;
  // The callback uses child_, so it is taken off before child_ is replaced below.
  closer.Stop();
  AfterWait();

  // The run context's first cause decides, not the clock: a deadline that
  // passed before Cursor ended its own run still counts.
  auto ended = RunContextEnded(ctx_, row_.label, opts_.Timeout);
  // A run that ended itself has a cancelled context by its own doing, so only a timeout overrides
  // its status. For other runs the context's outcome replaces whatever status and error the hooks
  // had set.
  if (ended && (!EndedItself() || ended->first == "timeout")) {
    std::tie(status_, error_) = std::move(*ended);
  } else if (!EndedItself() && !waited && status_ == "completed") {
    // Reached only while the status is still "completed", so a failure text that a hook has
    // already set is not replaced by the exit status.
    status_ = "failed";
    error_ = fmt::format("{} exited with error: {}", row_.label, waited.error().text());
  }
  if (tail_ && !error_.empty()) error_ = WithAgentStderr(error_, row_.label, tail_->Tail());
  logger_.Info(fmt::format("{} finished", row_.label),
               {{"pid", pid_}, {"status", status_}, {"duration", RoundToMillisecond(elapsed)}});

  Result result;
  result.Status = status_;
  result.Output = std::move(output_);
  result.Error = std::move(error_);
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.SessionID = std::move(session_id_);
  FillResult(result);
  (void)results_->TrySend(std::move(result));

  child_ = Child();  // closes what is left of the pipes
  // Done before the queues close, so a caller that waits for the close finds the driver's
  // temporary files already dealt with.
  CleanUp();
  results_->Close();
  messages_->Close();
  cancel_();
}

base::Result<Session> OneShotBackend::Execute(const base::Context& ctx, const std::string& prompt, ExecOptions opts) {
  auto program = ResolveProgram(cfg_, row_.program, row_.label);
  if (!program) return base::Fail(program.error());

  // `opts` is moved into the run here; from now on the options are read through r.opts_.
  std::shared_ptr<OneShotRun> run = row_.make_run(row_, cfg_, std::move(opts));
  OneShotRun& r = *run;
  r.program_ = *program;
  if (auto ok = r.BeforeRunContext(ctx); !ok) return base::Fail(ok.error());
  std::tie(r.ctx_, r.cancel_) = RunContext(ctx, r.opts_.Timeout);
  // CleanUp is not called on this path, so an AfterRunContext that fails has to undo its own
  // partial work. Later failures go through `fail`, which does call it.
  if (auto ok = r.AfterRunContext(); !ok) {
    r.cancel_();
    return base::Fail(ok.error());
  }
  const ExecOptions& o = r.opts_;
  const std::string_view label = row_.label;

  Command cmd;
  cmd.program = *program;
  cmd.args = r.Args(prompt);
  cmd.dir = o.Cwd;
  cmd.env = r.Env();
  r.logger_.Info("agent command", {{"exec", *program}, {"args", cmd.args}});
  r.child_ = Child(std::move(cmd));

  auto fail = [&](std::string text, const base::Error& cause) {
    r.child_ = Child();
    r.CleanUp();
    r.cancel_();
    return base::Fail(base::Error::Wrapped(std::move(text), cause));
  };
  if (auto ok = r.child_.StdoutPipe(); !ok) {
    return fail(fmt::format("{} stdout pipe: {}", row_.pipe_label, ok.error().text()), ok.error());
  }
  std::optional<std::string> input = r.Stdin(prompt);
  if (input) {
    if (auto ok = r.child_.StdinPipe(); !ok) {
      return fail(fmt::format("{} stdin pipe: {}", label, ok.error().text()), ok.error());
    }
    r.stdin_text_ = std::move(*input);
  }
  std::shared_ptr<Writer> errors = NewLogWriter(r.logger_, std::string(row_.stderr_prefix));
  if (row_.stderr_tail) {
    r.tail_ = NewStderrTail(std::move(errors), kAgentStderrTailBytes);
    errors = r.tail_;
  }
  if (auto ok = r.child_.SetStderr(std::move(errors)); !ok) {
    return fail(fmt::format("start {}: {}", label, ok.error().text()), ok.error());
  }
  StopPlan plan = cfg_.Stop;
  // The shorter of the two wins: a configured grace of 5 s with a wait_delay of 2 s gives 2 s.
  plan.pipe_grace = std::min(plan.pipe_grace, row_.wait_delay);
  if (auto ok = r.child_.Start(r.ctx_, plan); !ok) {
    return fail(fmt::format("start {}: {}", label, ok.error().text()), ok.error());
  }
  // Nothing to give: the program reads the end of its input at once.
  if (input && r.stdin_text_.empty()) r.child_.CloseStdin();
  r.pid_ = r.child_.Pid();
  r.logger_.Info(fmt::format("{} started", label), {{"pid", r.pid_}, {"cwd", o.Cwd}, {"model", o.Model}});

  Session session{r.messages_, r.results_};
  base::Result<> started;
  // The writer holds a plain reference, which is enough because read() and the failure path below
  // both wait for it. The reader holds the shared_ptr, which keeps the run alive after Execute has
  // returned.
  if (!r.stdin_text_.empty()) started = r.writer_.Go([&r] { r.writeStdin(); });
  if (started) started = base::Go([run] { run->read(); });
  // The writer may already be running, so its pipe is closed and it is waited for before `fail`
  // takes the run apart.
  if (!started) {
    r.child_.CloseStdin();
    r.writer_.Wait();
    return fail(fmt::format("start {}: {}", label, started.error().text()), started.error());
  }
  return session;
}

}  // namespace corvane::agent
