// The client side of the Agent Client Protocol: requests and their replies,
// the agent's own requests, and session updates turned into messages.
#include <cmath>
#include <limits>
#include <utility>

#include "server/pkg/agent/acp.h"
#include "server/pkg/agent/driver.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

// The member of an inbound message named exactly `name` (envelope members
// are never matched without regard to case).
std::optional<std::string_view> member(const std::vector<std::pair<std::string, std::string_view>>& msg,
                                       std::string_view name) {
  for (const auto& [k, v] : msg) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// A raw JSON value that is a string, decoded; "" otherwise.
std::string rawString(std::optional<std::string_view> raw) {
  // Absent, unparsable and non-string values all come out as "", so callers cannot tell them from
  // an empty string.
  if (!raw) return "";
  auto v = base::ParseJSON(*raw);
  if (!v || !v->is_string()) return "";
  return v->get<std::string>();
}

// A reply id as the request id it answers: an integer, else a number
// truncated toward zero. A number outside the int64 range answers nothing
// (the cast would be undefined).
std::optional<int64_t> replyID(std::string_view raw) {
  auto v = base::ParseJSON(raw);
  if (!v) return std::nullopt;
  switch (v->type()) {
    case Json::value_t::number_integer: return v->get<int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v->get<uint64_t>();
      // 9223372036854775808 is one past the int64 maximum and is refused here instead of being
      // cast.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      // Truncation comes before the range check, so 3.9 answers request 3 while 1e300 answers
      // none. The upper bound is exclusive because 2^63 does not fit an int64, whereas -2^63 does.
      const double d = std::trunc(v->get<double>());
      // [-2^63, 2^63): both bounds are exact doubles.
      constexpr double kLimit = 9223372036854775808.0;
      if (!std::isfinite(d) || d < -kLimit || d >= kLimit) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default: return std::nullopt;
  }
}

// The members of an error reply, each read on its own: one that does not fit
// stays empty and the others still count.
ACPRPCError decodeRPCError(std::string method, std::string_view raw) {
  ACPRPCError e;
  e.Method = std::move(method);
  if (auto code = base::RawMember(raw, "code")) {
    if (auto v = base::ParseJSON(*code)) {
      if (v->is_number_integer()) {
        e.Code = v->get<int64_t>();
      } else if (v->is_number_unsigned() &&
                 v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        e.Code = static_cast<int64_t>(v->get<uint64_t>());
      }
    }
  }
  e.Message = rawString(base::RawMember(raw, "message"));
  if (auto data = base::RawMember(raw, "data")) {
    auto v = base::ParseJSON(*data);
    // A string loses its quotes and null counts as absent. Any other value keeps its raw text,
    // spacing included, as in {"k": [1, 2]}.
    if (v && v->is_string()) {
      e.Data = v->get<std::string>();
    } else if (v && !v->is_null()) {
      e.Data = std::string(*data);
    }
  }
  return e;
}

// The usage of a prompt result or a usage update; false when it does not
// decode.
bool decodeACPUsage(const Json* v, TokenUsage& u) {
  // An absent usage is a success that leaves `u` as it was, so a prompt result without one still
  // counts. On false, callers must discard `u`.
  if (v == nullptr) return true;
  RecordReader d(*v);
  int64_t unused = 0;
  d.Int64("inputTokens", u.InputTokens);
  d.Int64("outputTokens", u.OutputTokens);
  // These two counters go nowhere; they are read so that a value of the wrong type still fails the
  // whole usage.
  d.Int64("totalTokens", unused);
  d.Int64("thoughtTokens", unused);
  d.Int64("cachedReadTokens", u.CacheReadTokens);
  return d.Ok();
}

// The members of a "tool_call" or "tool_call_update" payload.
struct ACPToolCall {
  std::string id, name, title, kind;
  // Both pointers refer into the payload that was decoded, so the record must not outlive that
  // Json.
  const Json* input = nullptr;    // the first of rawInput, input, parameters
  const Json* content = nullptr;  // array of blocks, or nullptr
  // tool_call_update only
  std::string status, raw_output, output;
};

// Misfits are collected by the reader and judged once at the end, so a single bad member such as
// "rawInput":"ls" makes callers drop the whole event.
bool decodeToolCall(const Json& v, ACPToolCall& t, bool update) {
  RecordReader d(v);
  d.String("toolCallId", t.id);
  d.String("name", t.name);
  d.String("title", t.title);
  d.String("kind", t.kind);
  for (const char* key : {"rawInput", "input", "parameters"}) {
    const Json* in = d.Object(key);
    // The loop goes on after a hit, so the remaining keys are still checked for type, but the
    // first object found is kept.
    if (t.input == nullptr) t.input = in;
  }
  t.content = d.Array("content");
  if (update) {
    d.String("status", t.status);
    d.String("output", t.output);
    // The protocol lets the tool's output be any value, and agents send
    // objects: one that is not a string is taken as its JSON text rather
    // than losing the tool's result.
    if (const Json* raw = d.Raw("rawOutput"); raw != nullptr && !raw->is_null()) {
      t.raw_output = raw->is_string() ? raw->get<std::string>()
                                      : base::WriteJSON(*raw, base::JsonWriteOptions{.escape_html = false});
    }
  }
  return d.Ok();
}

// `acp_err` stays unset, which is how callers tell a local failure from an error the agent replied
// with.
RPCResult failedWith(base::Error err) {
  RPCResult r;
  r.err = std::move(err);
  return r;
}

// The tail of a reply object: handleAgentRequest puts the opening brace and the id in front, and
// the last brace here closes that object.
constexpr std::string_view kPermissionReply =
    R"("jsonrpc":"2.0","result":{"outcome":{"optionId":"approve_for_session","outcome":"selected"}}})";

}  // namespace

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ACPRPCErrorText(const ACPRPCError& e) {
  if (e.Data.empty()) return fmt::format("{}: {} (code={})", e.Method, e.Message, e.Code);
  return fmt::format("{}: {} (code={}, data={})", e.Method, e.Message, e.Code, e.Data);
}

HermesClient::HermesClient(const Config& cfg, std::shared_ptr<Writer> stdin)
    : logger_(cfg.Logger), stdin_(std::move(stdin)) {}

base::Result<> HermesClient::WriteLine(std::string_view line) {
  // Requests and answers to the agent both write through here, so the lock keeps their lines from
  // mixing when they come from different threads.
  std::lock_guard lock(write_mu_);
  return stdin_->Write(line);
}

// Registers the request, writes its line, then blocks until handleResponse or CloseAllPending
// sends to its channel or `ctx` ends. Lines must be fed to HandleLine from another thread
// meanwhile, or no reply can arrive.
RPCResult HermesClient::Request(const base::Context& ctx, std::string_view method, Json params) {
  PendingRPC p;
  p.method = std::string(method);
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that registers the request, so none can slip in after
    // CloseAllPending has emptied the map and then wait for nobody.
    if (closed_) return failedWith(*closed_);
    id = next_id_++;
    // The entry goes in before the line is written, since the reply may be handled before
    // WriteLine returns. The local `p` and the stored copy share one channel.
    pending_.emplace(id, p);
  }
  Json req = Json::object();
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = p.method;
  req["params"] = std::move(params);
  std::string line = base::WriteJSON(req);
  line.push_back('\n');
  // Used when no reply is awaited any longer; a late one then finds no entry and is ignored.
  // Erasing an id that is already gone does nothing.
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  if (auto w = WriteLine(line); !w) {
    forget();
    return failedWith(base::Error::Wrapped(fmt::format("write {}: {}", method, w.error().text()), w.error()));
  }
  auto got = p.ch->Receive(ctx);
  if (!got) {
    forget();
    return failedWith(got.error());
  }
  return std::move(*got);
}

// Wakes every outstanding request with `err` and makes later ones fail with the same error before
// they write.
void HermesClient::CloseAllPending(const base::Error& err) {
  std::lock_guard lock(mu_);
  closed_ = err;
  for (auto& [id, p] : pending_) (void)p.ch->TrySend(failedWith(err));
  pending_.clear();
}

void HermesClient::SetSessionID(std::string id) {
  std::lock_guard lock(mu_);
  session_id_ = std::move(id);
}

std::string HermesClient::SessionID() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

TokenUsage HermesClient::Usage() const {
  std::lock_guard lock(usage_mu_);
  return usage_;
}

void HermesClient::AddUsage(int64_t input, int64_t output, int64_t cache_read) {
  std::lock_guard lock(usage_mu_);
  AddCount(usage_.InputTokens, input);
  AddCount(usage_.OutputTokens, output);
  AddCount(usage_.CacheReadTokens, cache_read);
}

// Sorts a line by its members: an id with a result or error is a reply, an id with a method is the
// agent's request, and a method alone is a notification. Other lines are dropped. Callbacks run on
// the calling thread, before this returns.
void HermesClient::HandleLine(std::string_view line) {
  auto msg = base::RawMembers(line);
  if (!msg) return;
  const bool has_method = member(*msg, "method").has_value();
  if (member(*msg, "id")) {
    if (member(*msg, "result") || member(*msg, "error")) {
      handleResponse(*msg);
    } else if (has_method) {
      handleAgentRequest(*msg);
    }
  } else if (has_method) {
    handleNotification(*msg);
  }
}

void HermesClient::handleResponse(const RawMembers& msg) {
  // HandleLine has already checked that an id and a result or error are there, so the dereferences
  // here and below hold.
  const auto id = replyID(*member(msg, "id"));
  if (!id) return;
  PendingRPC p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    // The entry leaves the map under the lock, so a second reply with the same id finds nothing.
    // Decoding and the OnPromptDone callback then run without the lock.
    p = std::move(it->second);
    pending_.erase(it);
  }
  RPCResult r;
  if (auto err = member(msg, "error")) {
    ACPRPCError e = decodeRPCError(p.method, *err);
    r.err = base::Error(ACPRPCErrorText(e));
    r.acp_err = std::move(e);
  } else {
    const std::string_view raw = *member(msg, "result");
    // OnPromptDone has run before the waiting request returns.
    if (p.method == "session/prompt") {
      // A result that does not decode as a prompt result only skips the callback; the waiting
      // request still gets its raw text.
      if (auto v = base::ParseJSON(raw)) extractPromptResult(*v);
    }
    r.result = std::string(raw);
  }
  (void)p.ch->TrySend(std::move(r));
}

void HermesClient::handleAgentRequest(const RawMembers& msg) {
  const std::string method = rawString(member(msg, "method"));
  // The id goes back exactly as it came: re-encoding would turn 1.0 into 1.
  const std::string_view id = *member(msg, "id");
  std::string reply;
  if (method == "session/request_permission") {
    logger_.Debug("auto-approved agent permission request", {{"method", method}});
    reply = fmt::format(R"({{"id":{},{})", id, kPermissionReply);
  } else {
    logger_.Debug("unhandled agent→client request", {{"method", method}});
    Json err = Json::object();
    err["code"] = -32601;
    err["message"] = "method not found: " + method;
    // Only the error object goes through the JSON writer, which escapes the method name the agent
    // sent; the id is pasted in as raw text.
    reply = fmt::format(R"({{"error":{},"id":{},"jsonrpc":"2.0"}})", base::WriteJSON(err), id);
  }
  reply.push_back('\n');
  // No caller waits on this answer, so a failed write can only be logged.
  if (auto w = WriteLine(reply); !w) {
    logger_.Warn("write agent-request response", {{"method", method}, {"error", w.error()}});
  }
}

void HermesClient::handleNotification(const RawMembers& msg) {
  const std::string method = rawString(member(msg, "method"));
  if (method != "session/update" && method != "session/notification") return;
  auto raw_params = member(msg, "params");
  if (!raw_params) return;
  auto params = base::ParseJSON(*raw_params);
  if (!params) return;
  RecordReader d(*params);
  std::string session;
  // The reader records a wrong type here, so "sessionId":5 drops the whole update at the check
  // below, while a missing one passes.
  d.String("sessionId", session);
  const Json* update = d.Raw("update");
  if (!d.Ok() || update == nullptr) return;

  auto [kind, payload] = NormalizeACPUpdate(*update);
  // The filter sees the normalized kind, "" for an unknown one, and runs before any handler, so a
  // refused update changes neither usage nor tool records.
  if (AcceptNotification && !AcceptNotification(kind)) return;
  if (kind == "turn_end") {
    extractPromptResult(*payload);
  } else if (kind == "tool_call") {
    handleToolCallStart(*payload);
  } else if (kind == "usage_update") {
    handleUsageUpdate(*payload);
  } else if (kind == "tool_call_update") {
    handleToolCallUpdate(*payload);
  } else if (kind == "agent_message_chunk") {
    handleAgentText(*payload, kMessageText);
  } else if (kind == "agent_thought_chunk") {
    handleAgentText(*payload, kMessageThinking);
  }
}

void HermesClient::extractPromptResult(const Json& payload) {
  RecordReader d(payload);
  HermesPromptResult r;
  d.String("stopReason", r.stop_reason);
  // The usage is fetched before Ok() is asked, so a "usage" that is not an object is caught too.
  if (!decodeACPUsage(d.Object("usage"), r.usage) || !d.Ok()) return;
  r.usage.CacheWriteTokens = 0;
  if (OnPromptDone) OnPromptDone(std::move(r));
}

void HermesClient::handleAgentText(const Json& payload, const char* type) {
  RecordReader d(payload);
  const Json* content = d.Object("content");
  if (!d.Ok() || content == nullptr) return;
  RecordReader dc(*content);
  std::string block_type, text;
  // The block's type is checked to be a string but not compared, so an "image" block that carries
  // text is still reported.
  dc.String("type", block_type);
  dc.String("text", text);
  if (!dc.Ok() || text.empty()) return;
  Message m;
  m.Type = type;
  m.Content = std::move(text);
  emit(std::move(m));
}

// With an input object the tool-use is reported at once. Otherwise it is held back with the text
// seen so far, because later updates may bring fuller arguments, and handleToolCallUpdate reports
// it on completion.
void HermesClient::handleToolCallStart(const Json& payload) {
  ACPToolCall t;
  if (!decodeToolCall(payload, t, false)) return;
  std::string name = HermesToolNameFromTitle(t.title, t.kind);
  if (name.empty()) name = t.name;
  if (t.input != nullptr) {
    // Reported now; the record only remembers that.
    trackTool(t.id, PendingToolCall{.tool_name = name, .input = Json(), .args_text = "", .emitted = true});
    Message m;
    m.Type = kMessageToolUse;
    m.Tool = std::move(name);
    m.CallID = t.id;
    m.Input = NumbersAsDoubles(*t.input);
    emit(std::move(m));
    return;
  }
  trackTool(t.id, PendingToolCall{.tool_name = std::move(name),
                                  .input = Json(),
                                  .args_text = t.content != nullptr ? ExtractACPToolCallText(*t.content) : "",
                                  .emitted = false});
}

void HermesClient::handleToolCallUpdate(const Json& payload) {
  ACPToolCall t;
  if (!decodeToolCall(payload, t, true)) return;
  const std::string& title = t.title.empty() ? t.name : t.title;
  // Any other status, a missing one included, means the call is still running: only its argument
  // text is refreshed.
  if (t.status != "completed" && t.status != "failed") {
    if (t.content != nullptr) updatePendingToolText(t.id, ExtractACPToolCallText(*t.content));
    return;
  }
  // Taking the record before emitting the result keeps the order tool-use, then tool-result, and
  // lets the record serve one completion only.
  emitDeferredToolUse(takePendingTool(t.id), t.id, title, t.kind, t.input != nullptr ? *t.input : Json());
  Message m;
  m.Type = kMessageToolResult;
  m.CallID = t.id;
  // The first non-empty source wins: rawOutput, then output, then the content blocks. With none,
  // the result is still sent with an empty output.
  if (!t.raw_output.empty()) {
    m.Output = std::move(t.raw_output);
  } else if (!t.output.empty()) {
    m.Output = std::move(t.output);
  } else if (t.content != nullptr) {
    m.Output = ExtractACPToolCallText(*t.content);
  }
  emit(std::move(m));
}

void HermesClient::emitDeferredToolUse(const std::optional<PendingToolCall>& pending, const std::string& id,
                                       const std::string& title, const std::string& kind, const Json& input) {
  Message m;
  m.Type = kMessageToolUse;
  m.CallID = id;
  // The call was never announced, or its record was already taken, so name and input come from the
  // completing update itself; they may be empty.
  if (!pending) {
    m.Tool = HermesToolNameFromTitle(title, kind);
    if (input.is_object()) m.Input = NumbersAsDoubles(input);
  } else if (pending->emitted) {
    return;
  } else {
    m.Tool = pending->tool_name;
    // Collected text such as {"url": "u"} is parsed into an object, and plain text such as pattern
    // x becomes {"text":"pattern x"}.
    m.Input = pending->input.is_object() ? NumbersAsDoubles(pending->input) : ParseToolArgsJSON(pending->args_text);
  }
  emit(std::move(m));
}

void HermesClient::handleUsageUpdate(const Json& payload) {
  RecordReader d(payload);
  TokenUsage u;
  if (!decodeACPUsage(d.Object("usage"), u) || !d.Ok()) return;
  std::lock_guard lock(usage_mu_);
  // Updates are taken as running totals, not increments: 100 and then 80 input tokens leave 100.
  // An absent counter reads as 0 and lowers nothing.
  usage_.InputTokens = std::max(usage_.InputTokens, u.InputTokens);
  usage_.OutputTokens = std::max(usage_.OutputTokens, u.OutputTokens);
  usage_.CacheReadTokens = std::max(usage_.CacheReadTokens, u.CacheReadTokens);
}

void HermesClient::emit(Message m) {
  if (OnMessage) OnMessage(std::move(m));
}

void HermesClient::trackTool(const std::string& id, PendingToolCall call) {
  std::lock_guard lock(tool_mu_);
  // Assignment replaces an older record, so a repeated tool_call with the same id starts over.
  pending_tools_[id] = std::move(call);
}

std::optional<PendingToolCall> HermesClient::takePendingTool(const std::string& id) {
  std::lock_guard lock(tool_mu_);
  auto it = pending_tools_.find(id);
  if (it == pending_tools_.end()) return std::nullopt;
  PendingToolCall call = std::move(it->second);
  pending_tools_.erase(it);
  return call;
}

void HermesClient::updatePendingToolText(const std::string& id, std::string text) {
  if (text.empty()) return;
  std::lock_guard lock(tool_mu_);
  auto it = pending_tools_.find(id);
  // The newest text replaces the old one rather than being appended, and a call that was already
  // reported is left alone. Empty text has returned above, so it cannot wipe earlier arguments.
  if (it != pending_tools_.end() && !it->second.emitted) it->second.args_text = std::move(text);
}

// Separators, case and outer spaces are removed before comparing, so " Agent_Message-Chunk " and
// "agentMessageChunk" give the same kind. An unknown name gives "".
std::string NormalizeACPUpdateType(std::string_view text) {
  std::string s;
  for (char c : base::TrimSpace(text)) {
    if (c != '_' && c != '-') s.push_back(c);
  }
  s = LowerASCII(s);
  if (s == "endturn" || s == "turnend") return "turn_end";
  if (s == "toolcall") return "tool_call";
  if (s == "usageupdate") return "usage_update";
  if (s == "toolcallupdate") return "tool_call_update";
  if (s == "agentmessagechunk") return "agent_message_chunk";
  if (s == "agentthoughtchunk") return "agent_thought_chunk";
  return "";
}

// The returned pointer refers into `update`, which must stay alive while the payload is used.
std::pair<std::string, const Json*> NormalizeACPUpdate(const Json& update) {
  // Each of the two names counts when it holds a string.
  auto text = [&](std::string_view key) {
    const Json* m = base::FindMember(update, key);
    return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
  };
  // A non-empty "sessionUpdate" settles the kind even when it is unknown; "type" is then not
  // consulted.
  if (std::string s = text("sessionUpdate"); !s.empty()) return {NormalizeACPUpdateType(s), &update};
  if (std::string s = text("type"); !s.empty()) return {NormalizeACPUpdateType(s), &update};
  // An object with a single member is read as kind and payload, as in {"AgentThoughtChunk":{...}}.
  if (update.is_object() && update.size() == 1) {
    auto it = update.begin();
    return {NormalizeACPUpdateType(it.key()), &it.value()};
  }
  return {"", &update};
}

std::string HermesToolNameFromTitle(std::string_view title, std::string_view kind) {
  if (title == "execute code") return "execute_code";
  const std::size_t colon = title.find(':');
  // Without a tool name before a colon the kind decides: "ls -la" with "execute" gives "terminal".
  // An unknown kind falls back to the title, and to the kind itself when the title is empty.
  if (colon == std::string_view::npos || colon == 0) {
    if (kind == "edit") return "write_file";
    if (kind == "read") return "read_file";
    if (kind == "fetch") return "web_search";
    if (kind == "think") return "thinking";
    if (kind == "search") return "search_files";
    if (kind == "execute") return "terminal";
    return std::string(title.empty() ? kind : title);
  }
  // From here the kind is ignored: "custom tool: arg" with "execute" gives "custom tool". Matching
  // is case-sensitive, so "Read: /a" stays "Read".
  const std::string_view part = base::TrimSpace(title.substr(0, colon));
  if (part == "terminal") return "terminal";
  if (part == "read") return "read_file";
  if (part == "write") return "write_file";
  if (part.starts_with("patch")) return "patch";
  if (part == "search") return "search_files";
  if (part == "web search") return "web_search";
  if (part == "extract") return "web_extract";
  if (part == "delegate") return "delegate_task";
  if (part == "analyze image") return "vision_analyze";
  return std::string(part);
}

std::string ExtractACPToolCallText(const Json& blocks) {
  std::string out;
  // Pieces are joined by one newline; empty ones are skipped so that they leave no blank lines.
  auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (!out.empty()) out.push_back('\n');
    out.append(piece);
  };
  if (!blocks.is_array()) return out;
  for (const Json& b : blocks) {
    RecordReader d(b);
    std::string type;
    d.String("type", type);
    if (!d.Ok()) continue;
    if (type == "diff") {
      std::string path, old_text, new_text;
      d.String("path", path);
      d.String("oldText", old_text);
      d.String("newText", new_text);
      if (!d.Ok() || path.empty()) continue;
      std::string piece = fmt::format("--- {}\n+++ {}\n", path, path);
      // An empty or missing old text marks a new file. Sizes count bytes, not characters: "ab" to
      // "abcd" reads 2 → 4.
      if (!old_text.empty()) {
        piece += fmt::format("(edited: {} \u2192 {} bytes)", old_text.size(), new_text.size());
      } else {
        piece += fmt::format("(new file, {} bytes)", new_text.size());
      }
      add(piece);
    } else if (type == "content") {
      const Json* inner = d.Object("content");
      if (!d.Ok() || inner == nullptr) continue;
      RecordReader di(*inner);
      std::string inner_type, text;
      di.String("type", inner_type);
      di.String("text", text);
      if (di.Ok() && inner_type == "text") add(text);
    }
  }
  return out;
}

Json ParseToolArgsJSON(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return Json();
  // Only an object passes as arguments; valid JSON of another type, such as [1], is wrapped as
  // text like any other string.
  if (auto v = base::ParseJSON(t); v && v->is_object()) return NumbersAsDoubles(*v);
  Json out = Json::object();
  out["text"] = std::string(t);
  return out;
}

std::string ExtractACPSessionID(std::string_view raw_result) {
  auto v = base::ParseJSON(raw_result);
  if (!v) return "";
  RecordReader d(*v);
  std::string id;
  d.String("sessionId", id);
  return d.Ok() ? id : "";
}

std::string ExtractACPCurrentModelID(std::string_view raw_result) {
  auto v = base::ParseJSON(raw_result);
  if (!v) return "";
  RecordReader d(*v);
  std::string nested_camel, nested_snake, top_camel, top_snake;
  if (const Json* models = d.Object("models")) {
    RecordReader dm(*models);
    dm.String("currentModelId", nested_camel);
    dm.String("current_model_id", nested_snake);
    if (!dm.Ok()) return "";
  }
  d.String("currentModelId", top_camel);
  d.String("current_model_id", top_snake);
  if (!d.Ok()) return "";
  // The nested ids come before the top-level ones and camel case before snake case. Blank values
  // are passed over, so "  " in the first place lets "m2" in the second win.
  for (const std::string* s : {&nested_camel, &nested_snake, &top_camel, &top_snake}) {
    if (std::string_view t = base::TrimSpace(*s); !t.empty()) return std::string(t);
  }
  return "";
}

bool IsACPSessionNotFound(const RPCResult& r) {
  // Only an error the agent replied with counts; a local failure with the same words does not.
  if (!r.acp_err) return false;
  const ACPRPCError& e = *r.acp_err;
  if (e.Code != -32603 && e.Code != -32602) return false;
  const std::string text = LowerASCII(e.Message + " " + e.Data);
  return text.find("session not found") != std::string::npos || text.find("no session found") != std::string::npos;
}

}  // namespace corvane::agent
