/*
 * Runs `opencode run --format json` as a child process and turns its JSON event lines into
 * messages and one final result. Execute prepares arguments, environment and pipes, starts the
 * child and returns a Session at once; a task then does the reading. That task owns the
 * opencodeRun: it decodes line after line, gathers messages in a batch that goes out before the
 * next read, and sums up text, token counts and errors. After the output has ended it waits for
 * the child, settles the status, queues the result and closes both queues. The Session shares just
 * the two queues with the task.
 */
#include "server/pkg/agent/opencode.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "server/pkg/base/duration.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/task.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

constexpr std::string_view kLabel = "opencode";
constexpr std::string_view kConfigContentVar = "OPENCODE_CONFIG_CONTENT";

// One event line, decoded as a whole: a listed key holding a value of another
// type makes the line undecodable. Raw members point into the parsed line.
struct opencodeToolState {
  std::string status;
  const Json* input = nullptr;
  const Json* output = nullptr;
};

struct opencodeTokens {
  int64_t input = 0;
  int64_t output = 0;
  // Tells a step without a cache object from one that reports zeros; handleLine adds the cache
  // counts only if it is set.
  bool has_cache = false;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
};

struct opencodeEventPart {
  std::string text;
  std::string tool;
  std::string call_id;
  // Empty when the event has no state object; the tool call is then reported without input or
  // result.
  std::optional<opencodeToolState> state;
  std::optional<opencodeTokens> tokens;
};

struct opencodeError {
  std::string name;
  std::optional<std::string> data_message;

  // data.message when there is one, else the name.
  [[nodiscard]] std::string Message() const { return data_message && !data_message->empty() ? *data_message : name; }
};

struct opencodeEvent {
  std::string type;
  std::string session_id;
  std::optional<opencodeEventPart> part;
  std::optional<opencodeError> error;
};

[[nodiscard]] bool decodeTokens(const Json& v, opencodeTokens& t) {
  RecordReader d(v);
  d.Int64("input", t.input);
  d.Int64("output", t.output);
  if (const Json* c = d.Object("cache")) {
    RecordReader dc(*c);
    dc.Int64("read", t.cache_read);
    dc.Int64("write", t.cache_write);
    // The outer reader does not stand in for the nested one, so each is checked; the same holds in
    // the decoders below.
    if (!dc.Ok()) return false;
    t.has_cache = true;
  }
  return d.Ok();
}

[[nodiscard]] bool decodePart(const Json& v, opencodeEventPart& p) {
  RecordReader d(v);
  std::string unused;
  // Read for their type alone: an "id" holding a number makes the part, and with it the whole
  // line, undecodable.
  for (const char* key : {"id", "messageID", "sessionID", "type"}) d.String(key, unused);
  d.String("text", p.text);
  d.String("tool", p.tool);
  d.String("callID", p.call_id);
  if (const Json* s = d.Object("state")) {
    opencodeToolState st;
    RecordReader ds(*s);
    ds.String("status", st.status);
    // Taken raw since a tool's input and output may be of various JSON types; the users of these
    // pointers check the type.
    st.input = ds.Raw("input");
    st.output = ds.Raw("output");
    if (!ds.Ok()) return false;
    // Copies the pointers, not the values: they lead into the Json that handleLine holds until the
    // event has been handled.
    p.state = st;
  }
  if (const Json* t = d.Object("tokens")) {
    opencodeTokens tk;
    if (!decodeTokens(*t, tk)) return false;
    p.tokens = tk;
  }
  return d.Ok();
}

[[nodiscard]] bool decodeError(const Json& v, opencodeError& e) {
  RecordReader d(v);
  d.String("name", e.name);
  if (const Json* data = d.Object("data")) {
    RecordReader dd(*data);
    std::string message;
    dd.String("message", message);
    if (!dd.Ok()) return false;
    e.data_message = std::move(message);
  }
  return d.Ok();
}

[[nodiscard]] bool decodeEvent(const Json& v, opencodeEvent& ev) {
  RecordReader d(v);
  d.String("type", ev.type);
  // Not used further; reading it makes a wrongly typed timestamp reject the line.
  int64_t timestamp = 0;
  d.Int64("timestamp", timestamp);
  d.String("sessionID", ev.session_id);
  if (const Json* p = d.Object("part")) {
    opencodeEventPart part;
    if (!decodePart(*p, part)) return false;
    ev.part = std::move(part);
  }
  if (const Json* e = d.Object("error")) {
    opencodeError err;
    if (!decodeError(*e, err)) return false;
    ev.error = std::move(err);
  }
  return d.Ok();
}

// One run: the child, the queues and the reading state, owned by the run
// task.
struct opencodeRun {
  opencodeRun(base::Logger l, ExecOptions o) : logger(std::move(l)), opts(std::move(o)) {}

  const base::Logger logger;
  const ExecOptions opts;
  Child child;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>(kMessageQueueCapacity);
  // Room for one entry is enough, as run() sends a single result.
  std::shared_ptr<ResultQueue> results = std::make_shared<ResultQueue>(1);
  int pid = -1;

  // The reading state.
  std::string status = "completed";
  std::string error;
  std::vector<Message> batch;  // what the lines of the last read gave
  std::string output;
  std::string session_id;
  TokenUsage totals;

  void run();
  void processEvents();
  void handleLine(std::string_view raw_line);
  void handleToolUseEvent(const opencodeEvent& ev);
  void handleErrorEvent(const opencodeEvent& ev);
};

// The body of the task. The order matters: read the output to its end, wait for the child, settle
// the status, then publish the result and close the queues.
void opencodeRun::run() {
  const auto start = base::Clock::now();
  // The closer: when the run context ends, a read in progress returns.
  base::DoneRegistration closer = ctx.OnDone([this] { child.InterruptStdout(); });
  processEvents();
  // Lines handled after the last read may have left messages in the batch, and no further read
  // will send them.
  TrySendBatch(*messages, batch);
  base::Result<> waited = child.Wait();
  const auto elapsed = base::Clock::now() - start;
  // The callback uses child, so it is unregistered before child is replaced below.
  closer.Stop();

  // The end of the run context outranks the rest, since a child stopped by it also reports a
  // failed exit. An exit error counts only while the status is still "completed": after an error
  // event "boom" and exit code 1 the error stays "boom".
  if (auto ended = RunContextEnded(ctx, kLabel, opts.Timeout)) {
    std::tie(status, error) = std::move(*ended);
  } else if (!waited && status == "completed") {
    status = "failed";
    error = fmt::format("{} exited with error: {}", kLabel, waited.error().text());
  }
  logger.Info("opencode finished", {{"pid", pid}, {"status", status}, {"duration", RoundToMillisecond(elapsed)}});

  Result result;
  result.Status = status;
  result.Output = std::move(output);
  result.Error = std::move(error);
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.SessionID = std::move(session_id);
  // Without a positive count there is no Usage entry. The decoded events carry no model name, so
  // the counts are filed under the requested model or "unknown".
  if (totals.InputTokens > 0 || totals.OutputTokens > 0 || totals.CacheReadTokens > 0 || totals.CacheWriteTokens > 0) {
    result.Usage[opts.Model.empty() ? "unknown" : opts.Model] = totals;
  }
  (void)results->TrySend(std::move(result));

  child = Child();  // closes what is left of the pipe
  // The result is queued before the close, so a reader finds it there before it sees the end of
  // the queue.
  results->Close();
  messages->Close();
  // Comes after RunContextEnded has looked at ctx, or a normal run would seem cancelled.
  cancel();
}

void opencodeRun::processEvents() {
  // The messages of one read go over in one step, before the next read.
  LineReader lines(
      [this](char* buf, std::size_t n) {
        // The read may block until the program writes again, and messages still in the batch would
        // be held back that long.
        TrySendBatch(*messages, batch);
        return child.ReadStdout(buf, n);
      },
      kLineBufferStart, kLineMax);
  for (;;) {
    auto next = lines.Next();
    if (!next) {
      TrySendBatch(*messages, batch);
      logger.Warn("opencode stdout scanner error", {{"error", next.error()}});
      // An error event seen earlier keeps its own text; the read error is then just logged.
      if (status == "completed") {
        status = "failed";
        error = fmt::format("stdout read error: {}", next.error().text());
      }
      // What follows is lost, but a program still writing must not be stuck
      // on a full pipe until the run's deadline.
      child.DiscardStdout();
      return;
    }
    // An empty optional marks the end of the output, which is not a failure.
    if (!*next) return;
    handleLine(**next);
  }
}

// Applies one line to the reading state. Blank lines, text that is not JSON and events that do not
// decode are skipped without failing the run. parsed has to outlive ev, whose raw members point
// into it.
void opencodeRun::handleLine(std::string_view raw_line) {
  std::string_view line = base::TrimSpace(raw_line);
  if (line.empty()) return;
  auto parsed = base::ParseJSON(line);
  if (!parsed) return;
  opencodeEvent ev;
  if (!decodeEvent(*parsed, ev)) return;

  // Taken from events of unknown types too; the last non-empty id ends up in the result.
  if (!ev.session_id.empty()) session_id = ev.session_id;
  if (ev.type == "text") {
    if (ev.part && !ev.part->text.empty()) {
      // Text goes two ways: "Hel" and "lo" give two messages, and the output "Hello".
      output += ev.part->text;
      Message m;
      m.Type = kMessageText;
      m.Content = ev.part->text;
      batch.push_back(std::move(m));
    }
  } else if (ev.type == "tool_use") {
    handleToolUseEvent(ev);
  } else if (ev.type == "step_start") {
    Message m;
    m.Type = kMessageStatus;
    m.Status = "running";
    batch.push_back(std::move(m));
  } else if (ev.type == "step_finish") {
    if (ev.part && ev.part->tokens) {
      const opencodeTokens& t = *ev.part->tokens;
      // Counts are per step and add up: inputs of 100 and 50 give 150.
      AddCount(totals.InputTokens, t.input);
      AddCount(totals.OutputTokens, t.output);
      if (t.has_cache) {
        AddCount(totals.CacheReadTokens, t.cache_read);
        AddCount(totals.CacheWriteTokens, t.cache_write);
      }
    }
  } else if (ev.type == "error") {
    handleErrorEvent(ev);
  }
}

// One event can give two messages, the call and then its result, tied together by the same CallID.
void opencodeRun::handleToolUseEvent(const opencodeEvent& ev) {
  static const opencodeEventPart kNoPart;
  // A tool_use event without a part still reports a call, with empty tool name and id. kNoPart is
  // static so that the reference has something lasting to bind to.
  const opencodeEventPart& part = ev.part ? *ev.part : kNoPart;
  Message use;
  use.Type = kMessageToolUse;
  use.Tool = part.tool;
  use.CallID = part.call_id;
  // Input that is missing or not an object is left out; the call itself is still reported.
  if (part.state && part.state->input != nullptr && part.state->input->is_object()) {
    use.Input = NumbersAsDoubles(*part.state->input);
  }
  batch.push_back(std::move(use));
  // A state with another status gives the call message alone.
  if (part.state && part.state->status == "completed") {
    Message result;
    result.Type = kMessageToolResult;
    result.Tool = part.tool;
    result.CallID = part.call_id;
    result.Output = ExtractToolOutput(part.state->output);
    batch.push_back(std::move(result));
  }
}

// Marks the run as failed but does not stop the reading; with several error events the last text
// is kept. The fallback covers a missing error object as well as one with neither message nor
// name.
void opencodeRun::handleErrorEvent(const opencodeEvent& ev) {
  std::string text = ev.error ? ev.error->Message() : "";
  if (text.empty()) text = "unknown opencode error";
  logger.Warn("opencode error event", {{"error", text}});
  Message m;
  m.Type = kMessageError;
  m.Content = text;
  batch.push_back(std::move(m));
  status = "failed";
  error = std::move(text);
}

}  // namespace

std::vector<std::string> BuildOpencodeArgs(const base::Logger& logger, const ExecOptions& o,
                                           const std::string& prompt) {
  std::vector<std::string> a = {"run", "--format", "json", "--dangerously-skip-permissions"};
  // Empty values drop the flag as well: with just a model "m" set, the list is the four fixed
  // words, --model m, -- and the prompt.
  auto add = [&](const char* flag, const std::string& value) {
    if (value.empty()) return;
    a.emplace_back(flag);
    a.push_back(value);
  };
  add("--dir", o.Cwd);
  add("--model", o.Model);
  add("--variant", o.ThinkingLevel);
  add("--prompt", o.SystemPrompt);
  add("--session", o.ResumeSessionID);
  if (o.MaxTurns > 0) logger.Warn("opencode does not support --max-turns; ignoring", {{"maxTurns", o.MaxTurns}});
  // Has to come before the "--" below, after which these would no longer be read as options.
  for (std::string& x : FilterCustomArgs(o.CustomArgs, kOpencodeBlockedArgs, logger)) a.push_back(std::move(x));
  // The prompt comes from chat users: after "--" one that starts with "-" is
  // still the message, never one of the program's options.
  a.emplace_back("--");
  a.push_back(prompt);
  return a;
}

// Gives a tool's output as text: nothing for a missing or null value, a string as it is without
// quotes, and other types as JSON text.
std::string ExtractToolOutput(const Json* output) {
  if (output == nullptr || output->is_null()) return "";
  if (output->is_string()) return output->get<std::string>();
  return base::WriteJSON(NumbersAsDoubles(*output));
}

BackendPtr NewOpencodeBackend(Config cfg) { return std::make_shared<OpencodeBackend>(std::move(cfg)); }

// Returns as soon as the child runs and the task has started. Failures up to that point come back
// as the error here; later ones arrive through the result queue.
base::Result<Session> OpencodeBackend::Execute(const base::Context& ctx, const std::string& prompt, ExecOptions opts) {
  auto program = ResolveProgram(cfg_, kLabel, kLabel);
  if (!program) return base::Fail(program.error());

  // Shared, because the task uses the run after Execute has returned. opts is moved into it, so
  // the code below reads the options through o.
  auto run = std::make_shared<opencodeRun>(cfg_.Logger, std::move(opts));
  const ExecOptions& o = run->opts;
  const base::Logger& logger = run->logger;
  // The time limit covers the start of the child too. From here on, a failing return has to call
  // cancel.
  std::tie(run->ctx, run->cancel) = RunContext(ctx, o.Timeout);

  std::vector<std::string> args = BuildOpencodeArgs(logger, o, prompt);
  // The log names the file that runs; the child is started with the name as
  // configured, its argv[0].
  logger.Info("agent command", {{"exec", LookPath(*program).value_or(*program)}, {"args", args}});

  // Later entries win: PWD and the MCP configuration replace inherited ones.
  std::vector<std::string> env = BuildEnv(cfg_.Env);
  // Changing the child's directory does not change the PWD it inherits, which would still name
  // ours.
  if (!o.Cwd.empty()) env.push_back("PWD=" + o.Cwd);
  auto content = BuildOpenCodeMCPConfigContent(o.McpConfig);
  if (!content) {
    run->cancel();
    return base::Fail(content.error());
  }
  if (!content->empty()) {
    // Just a warning: the entry pushed below comes later and wins. With empty content nothing is
    // pushed, and the value from cfg_.Env stays.
    if (cfg_.Env.contains(std::string(kConfigContentVar))) {
      logger.Warn(
          "agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes precedence and overrides it");
    }
    env.push_back(fmt::format("{}={}", kConfigContentVar, *content));
  }

  Command cmd;
  cmd.program = *program;
  cmd.args = std::move(args);
  cmd.dir = o.Cwd;
  cmd.env = std::move(env);
  run->child = Child(std::move(cmd));  // standard input: the null device

  // Undoes a start that failed part way: lets go of the child and its pipes, then ends the
  // context. It also serves the case where the child already runs but the task could not be
  // started.
  auto fail = [&](std::string text, const base::Error& cause) {
    run->child = Child();
    run->cancel();
    return base::Fail(base::Error::Wrapped(std::move(text), cause));
  };
  // Both output streams have to be set up before Start, which hands them to the child.
  if (auto r = run->child.StdoutPipe(); !r) {
    return fail(fmt::format("{} stdout pipe: {}", kLabel, r.error().text()), r.error());
  }
  // No tail: none of this driver's error texts carries the program's
  // standard error.
  if (auto r = run->child.SetStderr(NewLogWriter(logger, fmt::format("[{}:stderr] ", kLabel))); !r) {
    return fail(fmt::format("start {}: {}", kLabel, r.error().text()), r.error());
  }
  if (auto r = run->child.Start(run->ctx, cfg_.Stop); !r) {
    return fail(fmt::format("start {}: {}", kLabel, r.error().text()), r.error());
  }
  // Stored before the task starts, as run() reads it on the task without a lock.
  run->pid = run->child.Pid();
  logger.Info("opencode started", {{"pid", run->pid}, {"cwd", o.Cwd}, {"model", o.Model}});

  Session session{run->messages, run->results};
  // The lambda holds its own shared pointer, which keeps the run alive until run() is done.
  if (auto started = base::Go([run] { run->run(); }); !started) {
    return fail(fmt::format("start {}: {}", kLabel, started.error().text()), started.error());
  }
  return session;
}

}  // namespace corvane::agent
