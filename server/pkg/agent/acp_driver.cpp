// The Hermes, Kimi and Kiro drivers: one skeleton, told apart by ACPDialect.
//
// Per run, besides the caller: the child's standard-error copy (the child
// layer's thread, into the debug log and the provider sniffer), the reader
// (every output line through the client; all callbacks run there) and the
// run task (every request, the result, both queues closed).
#include <atomic>
#include <filesystem>
#include <tuple>
#include <utility>
#include <vector>

#include "server/pkg/agent/acp.h"
#include "server/pkg/agent/driver.h"
#include "server/pkg/base/duration.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/task.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {

const ACPDialect kHermesDialect{
    .label = "hermes",
    .program = "hermes",
    .fixed_args = {"acp"},
    .blocked = &kHermesBlockedArgs,
    .hermes = true,
    .gate = true,
    .resume_method = "session/resume",
    .prompt_as_content = false,
    .tool_name = nullptr,
};
const ACPDialect kKimiDialect{
    .label = "kimi",
    .program = "kimi",
    .fixed_args = {"acp"},
    .blocked = &kKimiBlockedArgs,
    .hermes = false,
    .gate = false,
    .resume_method = "session/resume",
    .prompt_as_content = false,
    .tool_name = KimiToolNameFromTitle,
};
const ACPDialect kKiroDialect{
    .label = "kiro",
    .program = "kiro-cli",
    .fixed_args = {"acp", "--trust-all-tools"},
    .blocked = &kKiroBlockedArgs,
    .hermes = false,
    .gate = true,
    .resume_method = "session/load",
    .prompt_as_content = true,
    .tool_name = KiroToolNameFromTitle,
};

namespace {

using base::Json;

// The client's lines into the child's standard input.
class childStdin final : public Writer {
 public:
  explicit childStdin(Child& child) : child_(child) {}
  // Writer
  base::Result<> Write(std::string_view data) override { return child_.WriteStdin(data); }

 private:
  Child& child_;
};

// Every chunk to each writer; the writers here never fail.
class fanOutWriter final : public Writer {
 public:
  explicit fanOutWriter(std::vector<std::shared_ptr<Writer>> to) : to_(std::move(to)) {}
  // Writer
  base::Result<> Write(std::string_view data) override {
    for (const auto& w : to_) {
      if (auto r = w->Write(data); !r) return r;
    }
    return {};
  }

 private:
  std::vector<std::shared_ptr<Writer>> to_;
};

// The name maps of Kimi and Kiro share all but Kiro's extra rows.
std::string mappedToolName(std::string_view name, bool kiro) {
  std::string_view t = base::TrimSpace(name);
  if (t.empty()) return "";
  if (const std::size_t colon = t.find(':'); colon != std::string_view::npos && colon >= 1) {
    t = base::TrimSpace(t.substr(0, colon));
  }
  const std::string s = LowerASCII(t);
  if (s == "bash" || s == "shell" || s == "terminal" || s == "run command" || s == "run shell command") {
    return "terminal";
  }
  if (s == "edit" || s == "patch") return "edit_file";
  if (s == "find" || s == "grep" || s == "search") return "search_files";
  if (s == "glob") return "glob";
  if (s == "read" || s == "read file") return "read_file";
  if (s == "todo" || s == "todo write") return "todo_write";
  if (s == "write" || s == "write file") return "write_file";
  if (s == "fetch" || s == "web fetch") return "web_fetch";
  if (s == "web search") return "web_search";
  if (kiro) {
    if (s == "code") return "code";
    if (s == "todo list" || s == "todo_list") return "todo_write";
  }
  std::string out = s;
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

// One run. Shared by the caller (until Execute returns), the reader and the
// run task; the run task alone ends it.
struct ACPRun {
  ACPRun(const ACPDialect& d, const Config& cfg, ExecOptions o, std::string p)
      : dialect(d), label(d.label), logger(cfg.Logger), stop(cfg.Stop), opts(std::move(o)), prompt(std::move(p)) {}

  const ACPDialect& dialect;
  const std::string label;
  const base::Logger logger;
  const StopPlan stop;
  const ExecOptions opts;
  const std::string prompt;

  Child child;
  int pid = -1;
  base::Context ctx;
  base::CancelFunc cancel;
  const Session session = Session::Make();  // 256 messages, one result
  Json mcp_servers;
  std::shared_ptr<ACPProviderErrorSniffer> provider_err;
  std::unique_ptr<HermesClient> client;

  std::mutex output_mu;
  std::string output;  // guarded by output_mu
  // Open once the prompt is sent (dialects with the gate).
  std::atomic<bool> streaming{false};
  base::Queue<HermesPromptResult> prompt_done{1};
  // The messages of the lines of the last read: the reader's alone. They go
  // over before the next read, and before the reader ends (the result waits
  // for the reader).
  std::vector<Message> batch;
  // Ends when the reader has taken the child's last output line and the
  // child has been waited for (its standard error copied to the end).
  base::Context reader_done;
  base::CancelFunc signal_reader_done;

  [[nodiscard]] bool gateOpen() const { return !dialect.gate || streaming.load(); }

  void offer(Message m) {
    if (!gateOpen()) return;
    if (dialect.tool_name != nullptr && m.Type == kMessageToolUse) m.Tool = dialect.tool_name(m.Tool);
    if (m.Type == kMessageText) {
      std::lock_guard lock(output_mu);
      output += m.Content;
    }
    batch.push_back(std::move(m));
  }

  void read();
  void run();
  // After a failure before the prompt: the child gets its end of input and
  // the stop plan's time to leave, then its group is killed.
  void endChildGently();
  void deliver(Result r);
};

void ACPRun::read() {
  const bool too_long =
      ReadLinesInBatches(child, *session.Messages, batch, [this](std::string_view line) { client->HandleLine(line); });
  client->CloseAllPending(base::Error(fmt::format("{} process exited", label)));
  // A program still writing after an over-long line must not be stuck on a
  // full pipe until it is killed.
  if (too_long) child.DiscardStdout();
  (void)child.Wait();
  signal_reader_done();
}

void ACPRun::endChildGently() {
  child.CloseStdin();
  if (!reader_done.WaitFor(stop.stdin_close_wait)) child.Kill();
  reader_done.Wait();
}

void ACPRun::deliver(Result r) {
  child = Child();  // the reader is done with it: the pipes close here
  (void)session.Result->TrySend(std::move(r));
  session.Result->Close();
  session.Messages->Close();
  cancel();
}

void ACPRun::run() {
  const auto start = base::Clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  };
  std::string effective_model(base::TrimSpace(opts.Model));
  const bool resuming = !opts.ResumeSessionID.empty();

  // A failure before the prompt: no output, no usage. Messages that come
  // meanwhile (a dialect without the gate) are still queued before the result.
  auto early = [&](std::string error, std::string session_id) {
    Result r;
    r.Status = "failed";
    r.Error = std::move(error);
    r.DurationMs = elapsed_ms();
    r.SessionID = std::move(session_id);
    endChildGently();
    deliver(std::move(r));
  };

  Json init = Json::object();
  init["protocolVersion"] = 1;
  init["clientInfo"] = Json{{"name", "vantrel-agent-sdk"}, {"version", "0.2.0"}};
  init["clientCapabilities"] = Json::object();
  RPCResult initialized = client->Request(ctx, "initialize", std::move(init));
  if (initialized.err) return early(fmt::format("{} initialize failed: {}", label, initialized.err->text()), "");
  Json servers = FilterACPMcpServersByCapability(std::move(mcp_servers), ExtractACPMcpCapabilities(initialized.result),
                                                 label, &logger);
  const std::string cwd = opts.Cwd.empty() ? "." : opts.Cwd;

  std::string session_id;
  if (resuming) {
    Json params = Json::object();
    params["cwd"] = cwd;
    params["sessionId"] = opts.ResumeSessionID;
    params["mcpServers"] = std::move(servers);
    RPCResult resumed = client->Request(ctx, dialect.resume_method, std::move(params));
    if (resumed.err) {
      return early(fmt::format("{} {} failed: {}", label, dialect.resume_method, resumed.err->text()), "");
    }
    session_id = opts.ResumeSessionID;
    if (std::string actual = ExtractACPSessionID(resumed.result); !actual.empty()) {
      if (actual != session_id) {
        logger.Warn(
            "agent returned a different session id on resume \u2014 original was likely lost; continuing with the new "
            "id",
            {{"backend", label}, {"requested", session_id}, {"actual", actual}});
      }
      session_id = std::move(actual);
    }
    if (dialect.hermes && effective_model.empty()) effective_model = ExtractACPCurrentModelID(resumed.result);
  } else {
    Json params = Json::object();
    params["cwd"] = cwd;
    params["mcpServers"] = std::move(servers);
    if (dialect.hermes && !opts.Model.empty()) params["model"] = opts.Model;
    RPCResult created = client->Request(ctx, "session/new", std::move(params));
    if (created.err) return early(fmt::format("{} session/new failed: {}", label, created.err->text()), "");
    session_id = ExtractACPSessionID(created.result);
    if (session_id.empty()) return early(fmt::format("{} session/new returned no session ID", label), "");
    if (dialect.hermes && effective_model.empty()) effective_model = ExtractACPCurrentModelID(created.result);
  }
  client->SetSessionID(session_id);
  logger.Info(fmt::format("{} session created", label), {{"session_id", session_id}});

  if (!opts.Model.empty()) {
    Json params = Json::object();
    params["sessionId"] = session_id;
    params["modelId"] = opts.Model;
    RPCResult set = client->Request(ctx, "session/set_model", std::move(params));
    if (set.err) {
      logger.Warn(fmt::format("{} set_session_model failed", label),
                  {{"error", *set.err}, {"requested_model", opts.Model}});
      std::string error =
          fmt::format("{} could not switch to model {}: {}", label, base::Quote(opts.Model), set.err->text());
      if (resuming && IsACPSessionNotFound(set)) {
        logger.Warn("resumed session not found at set_model time; clearing session id so the daemon retries fresh",
                    {{"backend", label}, {"session_id", session_id}});
        session_id.clear();
      }
      return early(std::move(error), std::move(session_id));
    }
    logger.Info(fmt::format("{} session model set", label), {{"model", opts.Model}});
  }

  // From here on the turn's updates count; what came during session set-up
  // (a resumed session's history) was dropped.
  streaming = true;
  std::string text = prompt;
  if (!dialect.hermes && !opts.SystemPrompt.empty()) text = opts.SystemPrompt + "\n\n---\n\n" + prompt;
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  Json blocks = Json::array({std::move(block)});
  Json params = Json::object();
  params["sessionId"] = session_id;
  if (dialect.prompt_as_content) params["content"] = blocks;
  params["prompt"] = std::move(blocks);
  RPCResult prompted = client->Request(ctx, "session/prompt", std::move(params));

  std::string status = "completed";
  std::string error;
  if (prompted.err) {
    // A deadline or a cancel kills the child, which fails the request.
    if (auto ended = RunContextEnded(ctx, label, opts.Timeout)) {
      std::tie(status, error) = std::move(*ended);
    } else {
      status = "failed";
      error = fmt::format("{} session/prompt failed: {}", label, prompted.err->text());
      if (resuming && IsACPSessionNotFound(prompted)) {
        logger.Warn("resumed session not found at prompt time; clearing session id so the daemon retries fresh",
                    {{"backend", label}, {"session_id", session_id}});
        session_id.clear();
      }
    }
  } else if (auto done = prompt_done.TryReceive()) {
    // Put there by the client before the reply was delivered.
    if (done->stop_reason == "cancelled") {
      status = "aborted";
      error = fmt::format("{} cancelled the prompt", label);
    }
    client->AddUsage(done->usage.InputTokens, done->usage.OutputTokens,
                     dialect.hermes ? done->usage.CacheReadTokens : 0);
  }
  const auto elapsed = base::Clock::now() - start;
  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  logger.Info(fmt::format("{} finished", label),
              {{"pid", pid}, {"status", status}, {"duration", RoundToMillisecond(elapsed)}});

  // The turn is over: the child goes, and every line it wrote has been
  // handled once the reader is done.
  child.CloseStdin();
  cancel();
  reader_done.Wait();

  Result r;
  {
    std::lock_guard lock(output_mu);
    r.Output = std::move(output);
  }
  std::tie(r.Status, r.Error) = PromoteACPResultOnProviderError(status, error, r.Output, *provider_err);
  const TokenUsage u = client->Usage();
  if (u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0) {
    std::string key = dialect.hermes ? effective_model : opts.Model;
    if (key.empty()) key = "unknown";
    r.Usage[key] = TokenUsage{u.InputTokens, u.OutputTokens, u.CacheReadTokens, 0};
  }
  r.DurationMs = duration_ms;
  r.SessionID = std::move(session_id);
  deliver(std::move(r));
}

}  // namespace

std::string KimiToolNameFromTitle(std::string_view name) { return mappedToolName(name, false); }

std::string KiroToolNameFromTitle(std::string_view name) { return mappedToolName(name, true); }

BackendPtr NewHermesBackend(Config cfg) { return std::make_shared<ACPBackend>(std::move(cfg), kHermesDialect); }
BackendPtr NewKimiBackend(Config cfg) { return std::make_shared<ACPBackend>(std::move(cfg), kKimiDialect); }
BackendPtr NewKiroBackend(Config cfg) { return std::make_shared<ACPBackend>(std::move(cfg), kKiroDialect); }

base::Result<Session> ACPBackend::Execute(const base::Context& ctx, const std::string& prompt, ExecOptions opts) {
  const ACPDialect& d = dialect_;
  const std::string label(d.label);
  const base::Logger& logger = cfg_.Logger;
  auto program = ResolveProgram(cfg_, d.program, d.label);
  if (!program) return base::Fail(program.error());
  auto servers = BuildACPMcpServers(opts.McpConfig, &logger);
  if (!servers) {
    return base::Fail(base::Error::Wrapped(fmt::format("{}: invalid mcp_config: {}", label, servers.error().text()),
                                           servers.error()));
  }

  auto run = std::make_shared<ACPRun>(d, cfg_, std::move(opts), prompt);
  const ExecOptions& o = run->opts;
  run->mcp_servers = std::move(*servers);
  std::tie(run->ctx, run->cancel) = RunContext(ctx, o.Timeout);

  std::vector<std::string> args = d.fixed_args;
  for (std::string& a : FilterCustomArgs(o.CustomArgs, *d.blocked, logger)) args.push_back(std::move(a));
  logger.Info("agent command", {{"exec", *program}, {"args", args}});
  if (d.hermes) {
    std::error_code ec;
    const bool agents_md = !o.Cwd.empty() && std::filesystem::exists(std::filesystem::path(o.Cwd) / "AGENTS.md", ec);
    logger.Info("hermes acp starting", {{"cwd", o.Cwd}, {"agents_md_present", agents_md}});
    if (!o.SystemPrompt.empty()) {
      logger.Debug("hermes ignoring ExecOptions.SystemPrompt; using cwd-scoped context files", {{"cwd", o.Cwd}});
    }
  }
  std::vector<std::string> env = BuildEnv(cfg_.Env);
  // Last, so that it wins over an inherited or configured value.
  if (d.hermes) env.emplace_back("HERMES_YOLO_MODE=1");

  Command cmd;
  cmd.program = *program;
  cmd.args = std::move(args);
  cmd.dir = o.Cwd;
  cmd.env = std::move(env);
  run->child = Child(std::move(cmd));

  auto fail = [&](std::string text, const base::Error& cause) {
    run->child = Child();
    run->cancel();
    return base::Fail(base::Error::Wrapped(std::move(text), cause));
  };
  if (auto r = run->child.StdoutPipe(); !r) {
    return fail(fmt::format("{} stdout pipe: {}", label, r.error().text()), r.error());
  }
  if (auto r = run->child.StdinPipe(); !r) {
    return fail(fmt::format("{} stdin pipe: {}", label, r.error().text()), r.error());
  }
  run->provider_err = std::make_shared<ACPProviderErrorSniffer>(label);
  auto stderr_sink = std::make_shared<fanOutWriter>(std::vector<std::shared_ptr<Writer>>{
      NewLogWriter(logger, fmt::format("[{}:stderr] ", label)), run->provider_err});
  if (auto r = run->child.SetStderr(std::move(stderr_sink)); !r) {
    return fail(fmt::format("{} stderr pipe: {}", label, r.error().text()), r.error());
  }
  if (auto r = run->child.Start(run->ctx, cfg_.Stop); !r) {
    return fail(fmt::format("start {}: {}", label, r.error().text()), r.error());
  }
  run->pid = run->child.Pid();
  logger.Info(fmt::format("{} acp started", label), {{"pid", run->pid}, {"cwd", o.Cwd}});

  run->client = std::make_unique<HermesClient>(cfg_, std::make_shared<childStdin>(run->child));
  ACPRun* r = run.get();
  run->client->OnMessage = [r](Message m) { r->offer(std::move(m)); };
  run->client->OnPromptDone = [r](HermesPromptResult p) {
    if (r->gateOpen()) (void)r->prompt_done.TrySend(std::move(p));
  };
  if (d.gate) run->client->AcceptNotification = [r](std::string_view) { return r->streaming.load(); };
  std::tie(run->reader_done, run->signal_reader_done) = base::WithCancel(base::Context::Background());

  if (auto started = base::Go([run] { run->read(); }); !started) {
    return fail(fmt::format("start {}: {}", label, started.error().text()), started.error());
  }
  Session session = run->session;
  if (auto started = base::Go([run] { run->run(); }); !started) {
    run->child.Kill();
    run->reader_done.Wait();
    return fail(fmt::format("start {}: {}", label, started.error().text()), started.error());
  }
  return session;
}

}  // namespace corvane::agent
