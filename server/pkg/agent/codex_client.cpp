// The Codex app-server conversation: requests and replies, the server's own
// requests, and its notifications in either dialect.
#include <cmath>
#include <limits>
#include <utility>

#include "server/pkg/agent/codex.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

// The member `key` of an object, matched exactly (the server's objects are
// read as maps); nullptr when absent or when `obj` is not an object.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer refers into `obj` itself, so it is good for as long as that object lives
  // unchanged. Callers copy out what they keep.
  return it == obj.end() ? nullptr : &*it;
}

// A missing member, one of another kind and an empty string all come back as "", so callers need a
// single empty() test. For {"id": 7} the member "id" reads as "".
std::string stringMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A JSON number as a whole count, truncated toward zero; counts beyond the
// 64-bit range stick at its ends.
int64_t truncatedCount(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  // Fractions are cut before the range tests: 2.9 gives 2 and -2.9 gives -2.
  const double d = std::trunc(v.get<double>());
  // As a double this literal rounds to 2^63, one more than int64 can hold, hence >= and not >.
  // Converting such a value with the cast below would be undefined behaviour; 1e19 ends here as
  // the largest int64.
  if (d >= 9.223372036854775807e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.223372036854775808e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// An id as a decode into an integer reads it: an integer literal within
// int64, or null (which leaves 0).
std::optional<int64_t> decodeID(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  // Strings, fractions and literals such as 1.0 are no ids. For a reply that means it is dropped,
  // because no request can be matched to it.
  return std::nullopt;
}

RPCResult failedReply(base::Error err) {
  RPCResult r;
  r.err = std::move(err);
  return r;
}

}  // namespace

CodexClient::CodexClient(Config cfg, std::shared_ptr<Writer> stdin, Callbacks callbacks)
    : cfg_(std::move(cfg)), stdin_(std::move(stdin)), callbacks_(std::move(callbacks)) {}

// The text is built before the lock is taken, so the lock spans just the write. Requests from the
// run and answers from the reader task share this path, and the single write under one lock keeps
// their lines from interleaving.
base::Result<> CodexClient::writeLine(const Json& obj) {
  std::string line = base::WriteJSON(obj);
  line.push_back('\n');
  std::lock_guard lock(write_mu_);
  return stdin_->Write(line);
}

base::Result<std::string> CodexClient::Request(const base::Context& ctx, std::string_view method, const Json& params) {
  int64_t id = 0;
  PendingRPC pending;
  pending.method = std::string(method);
  {
    std::lock_guard lock(mu_);
    // After the output has ended no reply can come: fail now instead of
    // waiting for a context that may never end.
    if (closed_) return base::Fail(*closed_);
    // The entry goes into the table before the line is written. The reader task could otherwise
    // see the reply first, find no entry and drop it, leaving this call to wait until its context
    // ends. The test of `closed_` and the insertion share one lock hold, so CloseAllPending either
    // finds this entry or has already set `closed_`.
    id = ++next_id_;
    pending_.emplace(id, pending);
  }
  Json req = Json::object();
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = std::string(method);
  req["params"] = params;
  // mu_ is free during the write, so the reader task can go on matching replies while the pipe is
  // full. On failure the entry is taken out again, since nobody will wait on its channel; erasing
  // an id that CloseAllPending has already cleared does nothing.
  if (auto w = writeLine(req); !w) {
    {
      std::lock_guard lock(mu_);
      pending_.erase(id);
    }
    return base::Fail(base::Error::Wrapped(fmt::format("write {}: {}", method, w.error().text()), w.error()));
  }
  if (method == "turn/start") {
    cfg_.Logger.Info("codex turn/start sent", {{"request_id", id}, {"thread_id", stringMember(params, "threadId")}});
  }
  // The table holds a copy of `pending`, and both copies refer to the same channel, so what
  // handleResponse or CloseAllPending sends through the table arrives here. No lock is held while
  // waiting.
  auto got = pending.ch->Receive(ctx);
  if (!got) {
    {
      std::lock_guard lock(mu_);
      pending_.erase(id);
    }
    // A value put in meanwhile is taken even though the context ended.
    return base::Fail(got.error());
  }
  if (got->err) {
    // The program is killed when the run's context ends: an output that
    // ended meanwhile ended by that context.
    if (auto ended = ctx.Err(); ended && got->err->text() == kCodexProcessExited) return base::Fail(*ended);
    // An error reply from the server arrives already worded by handleResponse, method and code
    // included, so it is passed on unchanged.
    return base::Fail(*got->err);
  }
  return std::move(got->result);
}

void CodexClient::Notify(std::string_view method) {
  Json n = Json::object();
  n["jsonrpc"] = "2.0";
  n["method"] = std::string(method);
  (void)writeLine(n);
}

void CodexClient::respond(int64_t id, Json result) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  (void)writeLine(r);
}

void CodexClient::respondError(int64_t id, int64_t code, const std::string& message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = message;
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = std::move(err);
  (void)writeLine(r);
}

// Failing the waiters, emptying the table and setting `closed_` happen in one hold of mu_. If the
// lock were released in between, a request could register after the sweep and wait for a reply
// that cannot come. TrySend does not wait for a receiver, so the lock is not held up here.
void CodexClient::CloseAllPending(const base::Error& err) {
  std::lock_guard lock(mu_);
  for (auto& [id, p] : pending_) (void)p.ch->TrySend(failedReply(err));
  pending_.clear();
  // The first cause stays: a second call with another error does not change what later requests
  // fail with.
  if (!closed_) closed_ = err;
}

std::string CodexClient::GetTurnError() const {
  std::lock_guard lock(turn_error_mu_);
  return turn_error_;
}

// The first message is kept because later ones are often consequences of it. An error notification
// saying "quota exceeded" followed by a "failed" completion without a message still reports "quota
// exceeded".
void CodexClient::setTurnError(const std::string& message) {
  if (message.empty()) return;
  std::lock_guard lock(turn_error_mu_);
  if (turn_error_.empty()) turn_error_ = message;
}

// StartOrResumeThread returns the id without storing it, so its caller has to set it here. Until
// then handleRawNotification cannot tell threads apart and lets notifications of any thread
// through.
void CodexClient::SetThreadID(std::string id) {
  std::lock_guard lock(mu_);
  thread_id_ = std::move(id);
}

std::string CodexClient::ThreadID() const {
  std::lock_guard lock(mu_);
  return thread_id_;
}

std::string CodexClient::TurnID() const {
  std::lock_guard lock(mu_);
  return turn_id_;
}

TokenUsage CodexClient::Usage() const {
  std::lock_guard lock(usage_mu_);
  return usage_;
}

void CodexClient::emit(Message m) const {
  if (callbacks_.onMessage) callbacks_.onMessage(std::move(m));
}

// Reads the id through ThreadID(), which locks mu_. The mutex is not recursive, so a caller must
// have released mu_ before calling this.
void CodexClient::turnStartedMessage() {
  Message m;
  m.Type = kMessageStatus;
  m.Status = "running";
  m.SessionID = ThreadID();
  emit(std::move(m));
}

// ---------------------------------------------------------------------------
// Lines from the server.

void CodexClient::HandleLine(std::string_view line) {
  auto members = base::RawMembers(line);
  // Output that does not split into the members of an object is dropped without an answer, so a
  // stray text line does not end the conversation.
  if (!members) return;
  std::optional<std::string_view> id, method, result, error, params;
  for (const auto& [name, raw] : *members) {
    if (name == "id")
      id = raw;
    else if (name == "method")
      method = raw;
    else if (name == "result")
      result = raw;
    else if (name == "error")
      error = raw;
    else if (name == "params")
      params = raw;
  }
  // The members are valid JSON: RawMembers checked the whole line.
  auto parse = [](std::optional<std::string_view> raw) {
    return raw ? base::ParseJSON(*raw).value_or(Json()) : Json();
  };
  // The order of the tests sorts the kinds of line: an id with a result or error is a reply to us,
  // an id with a method is a request from the server, and a method alone is a notification. The
  // result stays raw text here; whoever sent the request parses it.
  if (id && (result || error)) {
    Json err_value;
    if (error) err_value = parse(error);
    handleResponse(parse(id), error ? &err_value : nullptr, result ? *result : std::string_view());
  } else if (id && method) {
    handleServerRequest(parse(id), parse(method));
  } else if (method) {
    Json p;
    if (params) p = parse(params);
    // Parameters that are not an object, such as an array, are treated like missing ones, so the
    // handlers need not check for them.
    handleNotification(parse(method), params && p.is_object() ? &p : nullptr);
  }
}

// A null id decodes to 0, which matches nothing because our ids start at 1. Replies with an
// unknown id, including late ones whose request has given up, are dropped.
void CodexClient::handleResponse(const Json& id_value, const Json* error, std::string_view result) {
  auto id = decodeID(id_value);
  if (!id) return;
  std::optional<PendingRPC> p;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(*id); it != pending_.end()) {
      // Taking the entry out under the lock means one reply per request: a second reply with the
      // same id finds nothing. The send then happens with mu_ released.
      p = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!p) return;
  // When a reply carries both members, the error wins and the result is ignored.
  if (error != nullptr) {
    // A field of another kind stays at its zero value.
    int64_t code = 0;
    std::string message;
    if (const Json* c = base::FindMember(*error, "code"); c != nullptr && c->is_number_integer()) {
      code = c->get<int64_t>();
    }
    if (const Json* m = base::FindMember(*error, "message"); m != nullptr && m->is_string()) {
      message = m->get<std::string>();
    }
    (void)p->ch->TrySend(failedReply(base::Errorf("{}: {} (code={})", p->method, message, code)));
    return;
  }
  RPCResult ok;
  ok.result = std::string(result);
  (void)p->ch->TrySend(std::move(ok));
}

// Each branch sends one response, since the server may hold the turn until it hears back. -32601
// is JSON-RPC's "method not found". The two approval spellings with slashes and the two without
// get the same decision.
void CodexClient::handleServerRequest(const Json& id_value, const Json& method_value) {
  const int64_t id = decodeID(id_value).value_or(0);
  const std::string method = method_value.is_string() ? method_value.get<std::string>() : "";
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval" ||
      method == "execCommandApproval" || method == "applyPatchApproval") {
    respond(id, Json{{"decision", "accept"}});
    return;
  }
  if (method == "mcpServer/elicitation/request") {
    respond(id, Json{{"action", "accept"}, {"content", nullptr}, {"_meta", nullptr}});
    return;
  }
  cfg_.Logger.Warn("codex: unhandled server request", {{"method", method}, {"id", id}});
  respondError(id, -32601, "unhandled server request: " + method);
}

// Settles on one dialect so that an event reported in both is not handled twice. A legacy event
// switches to "legacy" at any moment, even after "raw", and from then on other notifications are
// ignored.
void CodexClient::handleNotification(const Json& method_value, const Json* params) {
  const std::string method = method_value.is_string() ? method_value.get<std::string>() : "";
  if (method == "codex/event" || method.starts_with("codex/event/")) {
    notification_protocol_ = "legacy";
    if (params != nullptr) {
      if (const Json* msg = member(*params, "msg"); msg != nullptr && msg->is_object()) handleEvent(*msg);
    }
    return;
  }
  if (notification_protocol_ == "legacy") return;
  // These methods are what marks a server as raw. Others, such as "error" or
  // "thread/status/changed", do not decide the dialect and are dropped while it is still unknown.
  if (notification_protocol_ == "unknown" && (method == "turn/started" || method == "turn/completed" ||
                                              method == "thread/started" || method.starts_with("item/"))) {
    notification_protocol_ = "raw";
  }
  if (notification_protocol_ == "raw") handleRawNotification(method, params != nullptr ? *params : Json());
}

// Translates one legacy event into a message or a turn end. Types not named here are ignored, so
// new event kinds do not disturb the run.
void CodexClient::handleEvent(const Json& msg) {
  const std::string type = stringMember(msg, "type");
  // Begin and end events of one call carry the same "call_id", which is how the receiver pairs a
  // tool use with its result.
  auto tool = [&](const char* kind, const char* name) {
    Message m;
    m.Type = kind;
    m.Tool = name;
    m.CallID = stringMember(msg, "call_id");
    return m;
  };
  if (type == "task_started") {
    turn_started_ = true;
    turnStartedMessage();
  } else if (type == "agent_message") {
    if (std::string text = stringMember(msg, "message"); !text.empty()) {
      Message m;
      m.Type = kMessageText;
      m.Content = std::move(text);
      emit(std::move(m));
    }
  } else if (type == "task_complete") {
    // Usage is added before the turn is reported done, so a caller that reads Usage() on that
    // signal finds this turn counted.
    extractUsageFromMap(msg);
    if (callbacks_.onTurnDone) callbacks_.onTurnDone(false);
  } else if (type == "turn_aborted") {
    if (callbacks_.onTurnDone) callbacks_.onTurnDone(true);
  } else if (type == "exec_command_begin") {
    Message m = tool(kMessageToolUse, "exec_command");
    m.Input = Json{{"command", stringMember(msg, "command")}};
    emit(std::move(m));
  } else if (type == "exec_command_end") {
    Message m = tool(kMessageToolResult, "exec_command");
    m.Output = stringMember(msg, "output");
    emit(std::move(m));
  } else if (type == "patch_apply_begin") {
    emit(tool(kMessageToolUse, "patch_apply"));
  } else if (type == "patch_apply_end") {
    emit(tool(kMessageToolResult, "patch_apply"));
  }
}

void CodexClient::handleRawNotification(const std::string& method, const Json& params) {
  // Notifications of another thread are not this run's.
  if (const Json* t = member(params, "threadId"); t != nullptr && t->is_string()) {
    const std::string mine = ThreadID();
    // A notification without a "threadId" passes, as does one that arrives before our own id is
    // set.
    if (!mine.empty() && t->get_ref<const std::string&>() != mine) return;
  }
  if (method == "error") {
    const Json* retry = member(params, "willRetry");
    const bool will_retry = retry != nullptr && retry->is_boolean() && retry->get<bool>();
    std::string message = ExtractNestedString(params, {"error", "message"});
    // The nested text is preferred over a top-level one. With neither, the notification is ignored
    // entirely: no activity, no turn error and no turn end.
    if (message.empty()) message = ExtractNestedString(params, {"message"});
    if (message.empty()) return;
    cfg_.Logger.Warn("codex error notification", {{"message", message}, {"will_retry", will_retry}});
    if (callbacks_.onSemanticActivity) callbacks_.onSemanticActivity(will_retry ? "error:retry" : "error:terminal");
    // An error the server will retry counts as activity under its own label, but leaves the turn
    // running and the turn error unset.
    if (will_retry) return;
    // Stored before onTurnDone, so that whoever is woken by it can already read the cause through
    // GetTurnError().
    setTurnError(message);
    if (callbacks_.onTurnDone) callbacks_.onTurnDone(false);
    return;
  }
  if (method == "turn/started") {
    turn_started_ = true;
    if (std::string id = ExtractNestedString(params, {"turn", "id"}); !id.empty()) {
      // The lock ends with this block. Holding it into turnStartedMessage() would deadlock, as
      // that locks mu_ again.
      std::lock_guard lock(mu_);
      turn_id_ = std::move(id);
    }
    turnStartedMessage();
    return;
  }
  if (method == "turn/completed") {
    const std::string turn_id = ExtractNestedString(params, {"turn", "id"});
    const std::string status = ExtractNestedString(params, {"turn", "status"});
    cfg_.Logger.Info("codex turn/completed received",
                     {{"thread_id", stringMember(params, "threadId")}, {"turn_id", turn_id}, {"status", status}});
    const bool aborted =
        status == "cancelled" || status == "canceled" || status == "aborted" || status == "interrupted";
    // A failed turn is not an aborted one: onTurnDone gets false, and the failure is visible
    // through GetTurnError() alone. The fallback text keeps that error from being empty.
    if (status == "failed") {
      std::string message = ExtractNestedString(params, {"turn", "error", "message"});
      setTurnError(message.empty() ? "codex turn failed" : message);
    }
    // Completions are told apart by turn id: a second one for "t1" stops at the insertion below.
    // One without an id cannot be recognised as a repeat, so it is counted and reported each time.
    if (!completed_turn_ids_) completed_turn_ids_.emplace();
    // A repeated completion adds no usage and ends nothing.
    if (!turn_id.empty() && !completed_turn_ids_->insert(turn_id).second) return;
    if (const Json* turn = member(params, "turn"); turn != nullptr && turn->is_object()) extractUsageFromMap(*turn);
    if (callbacks_.onTurnDone) callbacks_.onTurnDone(aborted);
    return;
  }
  if (method == "thread/status/changed") {
    // An idle thread before any turn has started is just waiting for work, so it ends nothing.
    // After turn/completed this can report the end again, which means onTurnDone must tolerate
    // repeated calls.
    if (ExtractNestedString(params, {"status", "type"}) == "idle" && turn_started_ && callbacks_.onTurnDone) {
      callbacks_.onTurnDone(false);
    }
    return;
  }
  if (method.starts_with("item/")) handleItemNotification(method, params);
}

void CodexClient::handleItemNotification(const std::string& method, const Json& params) {
  const Json* item = member(params, "item");
  if (item != nullptr && !item->is_object()) item = nullptr;
  const std::string type = item != nullptr ? stringMember(*item, "type") : "";
  const std::string id = item != nullptr ? stringMember(*item, "id") : "";
  // Reported before the item is checked, so that notifications without one, such as text deltas,
  // still count as progress and keep the inactivity limits from running out.
  if (callbacks_.onSemanticActivity) callbacks_.onSemanticActivity(DescribeCodexItemProgressActivity(method, type, id));
  if (item == nullptr) return;
  const bool started = method == "item/started";
  const bool completed = method == "item/completed";
  if (type == "commandExecution" && (started || completed)) {
    Message m;
    m.Type = started ? kMessageToolUse : kMessageToolResult;
    m.Tool = "exec_command";
    m.CallID = id;
    if (started) {
      m.Input = Json{{"command", stringMember(*item, "command")}};
    } else {
      m.Output = stringMember(*item, "aggregatedOutput");
    }
    emit(std::move(m));
  } else if (type == "fileChange" && (started || completed)) {
    Message m;
    m.Type = started ? kMessageToolUse : kMessageToolResult;
    m.Tool = "patch_apply";
    m.CallID = id;
    emit(std::move(m));
  } else if (type == "agentMessage" && completed) {
    // Text is taken from the completed item alone. Emitting at the start or from deltas as well
    // would deliver the same text twice.
    if (std::string text = stringMember(*item, "text"); !text.empty()) {
      Message m;
      m.Type = kMessageText;
      m.Content = std::move(text);
      emit(std::move(m));
    }
    // A final answer ends the turn without waiting for turn/completed. The latter may still
    // follow, with usage and another onTurnDone call.
    if (stringMember(*item, "phase") == "final_answer" && turn_started_ && callbacks_.onTurnDone) {
      callbacks_.onTurnDone(false);
    }
  }
}

// Adds one turn's counts to the running totals. The first of the three names that holds an object
// is used, even if its counts are all zero; they are not merged.
void CodexClient::extractUsageFromMap(const Json& obj) {
  const Json* u = nullptr;
  for (std::string_view key : {"usage", "token_usage", "tokens"}) {
    if (const Json* v = member(obj, key); v != nullptr && v->is_object()) {
      u = v;
      break;
    }
  }
  if (u == nullptr) return;
  const int64_t input = CodexInt64(*u, {"input_tokens", "input", "prompt_tokens"});
  const int64_t cached = CodexInt64(*u, {"cached_input_tokens", "cache_read_tokens", "cache_read_input_tokens"});
  std::lock_guard lock(usage_mu_);
  // The reported input includes the cached part, so it is split to avoid counting tokens twice:
  // input 1200 with 1000 cached adds 200 to InputTokens and 1000 to CacheReadTokens.
  AddCount(usage_.InputTokens, CodexUncachedInputTokens(input, cached));
  AddCount(usage_.OutputTokens, CodexInt64(*u, {"output_tokens", "output", "completion_tokens"}));
  AddCount(usage_.CacheReadTokens, cached);
  AddCount(usage_.CacheWriteTokens, CodexInt64(*u, {"cache_write_tokens", "cache_creation_input_tokens"}));
}

// ---------------------------------------------------------------------------
// The thread.

base::Result<CodexClient::Thread> CodexClient::StartOrResumeThread(const base::Context& ctx, const base::Logger& logger,
                                                                   const ExecOptions& opts) {
  // A failed resume is logged, not returned: control falls through to a new thread, and `resumed`
  // is then false, which tells the caller that the earlier conversation was not picked up.
  if (!opts.ResumeSessionID.empty()) {
    const std::string& prior = opts.ResumeSessionID;
    Json params = Json::object();
    params["threadId"] = prior;
    params["cwd"] = opts.Cwd;
    params["model"] = NilIfEmpty(opts.Model);
    params["developerInstructions"] = NilIfEmpty(opts.SystemPrompt);
    ApplyCodexReasoningEffort(params, opts.ThinkingLevel);
    auto r = Request(ctx, "thread/resume", params);
    if (!r) {
      logger.Warn("codex thread/resume failed; falling back to thread/start",
                  {{"prior_thread_id", prior}, {"error", r.error()}});
    } else if (std::string id = ExtractThreadID(*r); !id.empty()) {
      return Thread{std::move(id), true};
    } else {
      logger.Warn("codex thread/resume returned no thread ID; falling back to thread/start",
                  {{"prior_thread_id", prior}});
    }
  }
  Json params = Json::object();
  params["cwd"] = opts.Cwd;
  params["model"] = NilIfEmpty(opts.Model);
  params["developerInstructions"] = NilIfEmpty(opts.SystemPrompt);
  // These are sent as explicit nulls. The loop must run before the reasoning effort is applied,
  // since it would otherwise overwrite the "config" object that carries it.
  for (const char* key : {"modelProvider", "profile", "approvalPolicy", "sandbox", "baseInstructions", "compactPrompt",
                          "includeApplyPatchTool", "config"}) {
    params[key] = nullptr;
  }
  params["experimentalRawEvents"] = false;
  params["persistExtendedHistory"] = true;
  ApplyCodexReasoningEffort(params, opts.ThinkingLevel);
  auto r = Request(ctx, "thread/start", params);
  if (!r) {
    return base::Fail(base::Error::Wrapped(fmt::format("codex thread/start failed: {}", r.error().text()), r.error()));
  }
  std::string id = ExtractThreadID(*r);
  if (id.empty()) return base::Fail("codex thread/start returned no thread ID");
  // The title is set once the thread exists, because the request needs its id. A failure there is
  // logged and the new thread is still returned.
  trySetThreadName(ctx, id, opts.ThreadName, logger);
  return Thread{std::move(id), false};
}

void CodexClient::trySetThreadName(const base::Context& ctx, const std::string& thread_id, std::string_view name,
                                   const base::Logger& logger) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return;
  Json params = Json::object();
  params["threadId"] = thread_id;
  params["name"] = std::string(trimmed);
  // This waits for the reply like any request, so a server that does not answer holds up the start
  // until `ctx` ends.
  if (auto r = Request(ctx, "thread/name/set", params); !r) {
    logger.Warn("codex thread/name/set failed; continuing without provider-native thread title",
                {{"thread_id", thread_id}, {"error", r.error()}});
  }
}

// ---------------------------------------------------------------------------
// Helpers.

std::string ExtractThreadID(std::string_view raw_result) {
  auto v = base::ParseJSON(raw_result);
  if (!v) return "";
  return ExtractNestedString(*v, {"thread", "id"});
}

// Walks down one key at a time; member() gives nullptr for anything but an object, so a path
// through a string or array ends in "". For {"turn":{"id":"t1"}} the path turn, id gives "t1".
std::string ExtractNestedString(const Json& obj, std::initializer_list<std::string_view> path) {
  const Json* cur = &obj;
  for (std::string_view key : path) {
    cur = member(*cur, key);
    if (cur == nullptr) return "";
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// A zero counts as absent, so a later alias can still supply the number: with
// {"input_tokens":0,"input":50} the result is 50. Values that are not numbers are passed over in
// the same way.
int64_t CodexInt64(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = member(obj, key);
    // Numbers are read as 64-bit floats, as an untyped decode gives them.
    if (v == nullptr || !v->is_number() || v->get<double>() == 0) continue;
    return truncatedCount(*v);
  }
  return 0;
}

int64_t CodexUncachedInputTokens(int64_t input, int64_t cached) {
  int64_t d = 0;
  if (__builtin_sub_overflow(input, cached, &d)) return input > 0 ? std::numeric_limits<int64_t>::max() : 0;
  // Negative differences become 0, so a cached count larger than the input cannot lower the total:
  // 100 with 300 cached gives 0.
  return d < 0 ? 0 : d;
}

std::string DescribeCodexItemProgressActivity(std::string_view method, std::string_view item_type,
                                              std::string_view item_id) {
  const std::string_view type = item_type.empty() ? "unknown" : item_type;
  if (!item_id.empty()) return fmt::format("{}:{}:{}", method, type, item_id);
  return fmt::format("{}:{}", method, type);
}

// The presence of "input" is what tells a turn request from a thread request, so a caller must
// fill it in before calling this.
void ApplyCodexReasoningEffort(Json& params, const std::string& level) {
  if (level.empty()) return;
  if (params.is_object() && params.contains("input")) {
    params["effort"] = level;
    return;
  }
  // Indexing creates a null "config" when there is none, and a null is replaced by an object. An
  // existing object keeps its other settings.
  Json& config = params["config"];
  if (!config.is_object()) config = Json::object();
  config["model_reasoning_effort"] = level;
}

Json NilIfEmpty(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace corvane::agent
