/*
 * Turns request text into typed requests, drives one agent run or one model listing from them, and
 * renders the answers as JSON lines. Run and Models share a shape: parse, call the agent package,
 * and pass finished lines to the output callback; a failure on the way prints one error line and
 * returns 1. Parsing keeps just the first misfit, so the caller sees one message however many
 * members are wrong. The builders for messages and results drop empty strings, zero counts and
 * null JSON.
 */
#include "server/cmd/agentrun/run.h"

#include <limits>
#include <utility>

#include "server/pkg/base/json.h"
#include "server/pkg/base/quote.h"

namespace corvane::agentrun {
namespace {

using base::Json;

// Reads the members of one object of the request; the first that does not
// fit is the error.
class reader {
 public:
  // Keeps a reference to the object, which must outlive the reader. The prefix serves error text
  // alone: with "options." a bad cwd is reported as options.cwd.
  reader(const Json& obj, std::string prefix) : obj_(obj), prefix_(std::move(prefix)) {}

  void str(const char* key, std::string& out) {
    if (const Json* m = find(key); m != nullptr) {
      if (m->is_string()) {
        out = m->get<std::string>();
      } else {
        fail(key, "a string");
      }
    }
  }
  void integer(const char* key, int64_t& out) {
    if (const Json* m = find(key); m != nullptr) {
      // Values above INT64_MAX are refused here, since get<int64_t> would turn 9223372036854775808
      // into a negative number. A number with a fraction part is refused too.
      if (m->is_number_integer() && !(m->is_number_unsigned() && m->get<uint64_t>() > uint64_t{INT64_MAX})) {
        out = m->get<int64_t>();
      } else {
        fail(key, "an integer");
      }
    }
  }
  void strings(const char* key, std::vector<std::string>& out) {
    const Json* m = find(key);
    if (m == nullptr) return;
    if (!m->is_array()) return fail(key, "an array of strings");
    for (const Json& x : *m) {
      if (!x.is_string()) return fail(key, "an array of strings");
      // Strings ahead of a bad element stay in `out`; the parse functions return the error instead
      // of the request, so that partial list goes no further.
      out.push_back(x.get<std::string>());
    }
  }
  void stringMap(const char* key, std::map<std::string, std::string>& out) {
    const Json* m = find(key);
    if (m == nullptr) return;
    if (!m->is_object()) return fail(key, "an object of strings");
    for (const auto& [k, v] : m->items()) {
      if (!v.is_string()) return fail(key, "an object of strings");
      out[k] = v.get<std::string>();
    }
  }
  // An object member, or nullptr when it is absent or null.
  const Json* object(const char* key) {
    // A null return does not tell an absent member from one of the wrong kind; callers have to
    // look at error() for that.
    const Json* m = find(key);
    if (m != nullptr && !m->is_object()) {
      fail(key, "an object");
      return nullptr;
    }
    return m;
  }

  [[nodiscard]] const std::optional<base::Error>& error() const { return err_; }

 private:
  // Absent and null members count as empty.
  const Json* find(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }
  void fail(const char* key, const char* kind) {
    // Later misfits are ignored, so the order of the calls decides which one is reported.
    if (!err_) {
      err_ = base::Errorf(base::ErrorCode::kInvalidArgument, "parse input: {} must be {}", base::Quote(prefix_ + key),
                          kind);
    }
  }

  const Json& obj_;
  const std::string prefix_;
  std::optional<base::Error> err_;
};

// Milliseconds as a duration, saturating.
base::Duration millis(int64_t ms) {
  // The bound is the largest number of milliseconds whose nanoseconds fit in 64 bits,
  // 9223372036854. Beyond it the result is the longest duration instead of an overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (ms > kMax) return base::Duration::max();
  if (ms < -kMax) return base::Duration::min();
  return std::chrono::milliseconds(ms);
}

void putString(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
void putCount(Json& obj, const char* key, int64_t v) {
  if (v != 0) obj[key] = v;
}
void putJSON(Json& obj, const char* key, const Json& v) {
  if (!v.is_null()) obj[key] = v;
}

// The request text as a JSON object.
base::Result<Json> parseObject(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail(parsed.error().Wrap("parse input"));
  if (!parsed->is_object()) {
    return base::Fail(base::ErrorCode::kInvalidArgument, "parse input: want a JSON object, not {}",
                      base::JSONKind(text));
  }
  return parsed;
}

void printLine(const std::function<void(std::string_view)>& out, std::string line) {
  // The line feed joins the text before the call, so the callback receives a whole line at once.
  line.push_back('\n');
  out(line);
}

}  // namespace

base::Result<Request> ParseRequest(std::string_view text) {
  auto parsed = parseObject(text);
  if (!parsed) return base::Fail(parsed.error());
  Request req;
  reader top(*parsed, "");
  top.str("agent_type", req.agent_type);
  top.str("executable_path", req.cfg.ExecutablePath);
  top.stringMap("env", req.cfg.Env);
  top.str("prompt", req.prompt);
  // An earlier misfit skips the options, which keeps it the one reported. If options itself is of
  // the wrong kind, the block is skipped as well and the check below returns that error.
  if (const Json* options = top.object("options"); options != nullptr && !top.error()) {
    reader o(*options, "options.");
    agent::ExecOptions& x = req.opts;
    // The request counts milliseconds while ExecOptions holds durations. Once options is present,
    // an absent timeout is written as a zero duration, over whatever default the field had.
    int64_t timeout_ms = 0, inactivity_ms = 0;
    o.str("cwd", x.Cwd);
    o.str("model", x.Model);
    o.str("system_prompt", x.SystemPrompt);
    o.str("thread_name", x.ThreadName);
    o.integer("max_turns", x.MaxTurns);
    o.integer("timeout_ms", timeout_ms);
    o.integer("semantic_inactivity_timeout_ms", inactivity_ms);
    o.str("resume_session_id", x.ResumeSessionID);
    o.strings("extra_args", x.ExtraArgs);
    o.strings("custom_args", x.CustomArgs);
    o.str("mcp_config", x.McpConfig);
    o.str("thinking_level", x.ThinkingLevel);
    o.str("openclaw_mode", x.OpenclawMode);
    if (o.error()) return base::Fail(*o.error());
    x.Timeout = millis(timeout_ms);
    x.SemanticInactivityTimeout = millis(inactivity_ms);
  }
  if (top.error()) return base::Fail(*top.error());
  return req;
}

base::Result<ModelsRequest> ParseModelsRequest(std::string_view text) {
  auto parsed = parseObject(text);
  if (!parsed) return base::Fail(parsed.error());
  ModelsRequest req;
  reader top(*parsed, "");
  top.str("agent_type", req.agent_type);
  top.str("executable_path", req.executable_path);
  if (top.error()) return base::Fail(*top.error());
  return req;
}

std::string MessageLine(const agent::Message& m) {
  Json v = Json::object();
  putString(v, "type", m.Type);
  putString(v, "content", m.Content);
  putString(v, "tool", m.Tool);
  putString(v, "call_id", m.CallID);
  putJSON(v, "input", m.Input);
  putString(v, "output", m.Output);
  putString(v, "status", m.Status);
  putString(v, "level", m.Level);
  putString(v, "session_id", m.SessionID);
  putJSON(v, "extra", m.Extra);
  // The inner braces are one key and value pair, so this builds an object with a single member.
  return base::WriteJSON(Json{{"message", std::move(v)}});
}

std::string ResultLine(const agent::Result& r) {
  Json v = Json::object();
  putString(v, "status", r.Status);
  putString(v, "output", r.Output);
  putString(v, "error", r.Error);
  putCount(v, "duration_ms", r.DurationMs);
  putString(v, "session_id", r.SessionID);
  if (!r.Usage.empty()) {
    Json usage = Json::object();
    for (const auto& [model, u] : r.Usage) {
      // A model whose counts are all zero still appears under usage, as an empty object.
      Json counts = Json::object();
      putCount(counts, "input_tokens", u.InputTokens);
      putCount(counts, "output_tokens", u.OutputTokens);
      putCount(counts, "cache_read_tokens", u.CacheReadTokens);
      putCount(counts, "cache_write_tokens", u.CacheWriteTokens);
      usage[model] = std::move(counts);
    }
    v["usage"] = std::move(usage);
  }
  putJSON(v, "extra", r.Extra);
  return base::WriteJSON(Json{{"result", std::move(v)}});
}

std::string ErrorLine(std::string_view text) { return base::WriteJSON(Json{{"error", std::string(text)}}); }

std::string ModelsLine(const std::vector<agent::Model>& models) { return base::WriteJSON(agent::ToJSON(models)); }

int Run(const base::Context& ctx, std::string_view input, const std::function<void(std::string_view)>& out) {
  auto print = [&out](std::string line) { printLine(out, std::move(line)); };
  auto req = ParseRequest(input);
  if (!req) {
    print(ErrorLine(req.error().text()));
    return 1;
  }
  // The config is moved away here; of the request, just the prompt and the options are used
  // afterwards.
  auto driver = agent::New(req->agent_type, std::move(req->cfg));
  if (!driver) {
    print(ErrorLine(driver.error().text()));
    return 1;
  }
  auto session = (*driver)->Execute(ctx, req->prompt, std::move(req->opts));
  if (!session) {
    print(ErrorLine(session.error().text()));
    return 1;
  }
  while (auto m = session->Messages->Receive()) print(MessageLine(*m));
  // The messages are read to their end first, which keeps the result line last. If no result
  // arrives, a default one is printed, so readers still get a final line.
  print(ResultLine(session->Result->Receive().value_or(agent::Result{})));
  // Status 0 says that a result line was printed, even when the result itself reports a failed or
  // cancelled run.
  return 0;
}

int Models(const base::Context& ctx, std::string_view input, const std::function<void(std::string_view)>& out) {
  auto print = [&out](std::string line) { printLine(out, std::move(line)); };
  auto req = ParseModelsRequest(input);
  if (!req) {
    print(ErrorLine(req.error().text()));
    return 1;
  }
  auto models = agent::ListModels(ctx, req->agent_type, req->executable_path);
  if (!models) {
    print(ErrorLine(models.error().text()));
    return 1;
  }
  print(ModelsLine(*models));
  return 0;
}

}  // namespace corvane::agentrun
