/*
 * Serves HTTP debug endpoints that list the agent backends, report the runtime's identity, run an
 * agent and cancel a run. RegisterRoutes binds the handlers to a mux; execute and cancel then look
 * up a backend through the router and call it with the run id attached to the request context. An
 * execute body is decoded, checked and handed to the backend, whose messages are streamed back as
 * server-sent events, followed by one result event. JSON output is put together by hand in a
 * string, so the order of the appends is the order of the members.
 */
#include "server/internal/gateway/debugapi/debugapi.h"

#include <chrono>

#include <fmt/format.h>

#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/proto/runtime/codec.h"

namespace corvane::debugapi {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Appends `"key":"value"` (with a leading comma unless first).
void member(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  base::AppendJSONString(out, key);
  out += ':';
  base::AppendJSONString(out, value);
}

// The value is inserted without quoting or escaping, so it must already be valid JSON: a number,
// true, false, null or a finished object.
void memberRaw(std::string& out, std::string_view key, std::string_view raw, bool first = false) {
  if (!first) out += ',';
  base::AppendJSONString(out, key);
  out += ':';
  out += raw;
}

void writeJSON(ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body + "\n");
}

// The text goes through member(), which escapes it, so backend messages with quotes in them still
// give valid JSON.
void writeError(ResponseWriter& w, int status, std::string_view text) {
  std::string body = "{";
  member(body, "error", text, true);
  body += '}';
  httpserver::Error(w, body, status);
}

// The first JSON value of `text` (leading white space skipped), as a JSON
// decoder reading one value from a stream takes it; empty when the text
// holds no complete value.
std::string_view firstValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  if (i == text.size()) return {};
  const std::size_t start = i;
  const char c = text[i];
  if (c != '{' && c != '[' && c != '"') {
    // A scalar runs to the next delimiter.
    while (i < text.size() && std::string_view(" \t\r\n,]}").find(text[i]) == std::string_view::npos) i++;
    // Text that starts with a delimiter, such as ",", gives an empty result here, which the caller
    // treats as no value.
    return text.substr(start, i - start);
  }
  // Only nesting depth is tracked, and brackets inside strings do not count: `{"a":"}"} x` yields
  // `{"a":"}"}`. Whether the brackets match in kind is left to the JSON parser that reads the
  // result.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); i++) {
    char ch = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (ch == '\\')
        i++;
      else if (ch == '"') {
        in_string = false;
        // Depth is zero here only when the value itself is a string, not a string inside an object
        // or array.
        if (depth == 0) return text.substr(start, i + 1 - start);
      }
      continue;
    }
    if (ch == '"')
      in_string = true;
    else if (ch == '{' || ch == '[')
      depth++;
    else if (ch == '}' || ch == ']') {
      if (--depth == 0) return text.substr(start, i + 1 - start);
    }
  }
  // The text ended inside a string or an open bracket.
  return {};
}

struct ExecuteRequest {
  std::string agent_type;
  std::string run_id;
  std::string params;  // raw JSON, empty when absent
};

// A string member matched as a JSON decoder matches struct fields; a member
// of another JSON type (null aside) fails the decode.
bool stringMember(std::string_view object, std::string_view key, std::string& out) {
  auto raw = base::RawMember(object, key);
  // A missing member, like a null one, counts as success and leaves out unchanged, so the caller
  // sees an empty string and decides what that means.
  if (!raw) return true;
  auto v = base::ParseJSON(*raw);
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<ExecuteRequest> decodeExecuteRequest(std::string_view body) {
  // Only the first value is decoded; whatever follows it in the body is ignored.
  std::string_view value = firstValue(body);
  if (value.empty()) return std::nullopt;
  auto parsed = base::ParseJSON(value);
  if (!parsed) return std::nullopt;
  ExecuteRequest req;
  // A body of null is valid and gives an empty request, so the client is told that agent_type is
  // required and not that the JSON is invalid.
  if (parsed->is_null()) return req;
  if (!parsed->is_object()) return std::nullopt;
  if (!stringMember(value, "agent_type", req.agent_type)) return std::nullopt;
  if (!stringMember(value, "run_id", req.run_id)) return std::nullopt;
  // Kept as raw JSON because handleExecute decodes it into a protobuf message, with its own error
  // text.
  if (auto raw = base::RawMember(value, "params")) req.params = std::string(*raw);
  return req;
}

// Writes every member even when it is empty, so clients see the same shape for each message type.
std::string messageEvent(int64_t seq, const agent::Message& m) {
  std::string out = "{";
  member(out, "type", "message", true);
  memberRaw(out, "seq", std::to_string(seq));
  member(out, "msg_type", m.Type);
  member(out, "content", m.Content);
  member(out, "tool", m.Tool);
  member(out, "call_id", m.CallID);
  member(out, "output", m.Output);
  member(out, "session_id", m.SessionID);
  out += '}';
  return out;
}

std::string resultEvent(const agent::Result& r) {
  std::string out = "{";
  member(out, "type", "result", true);
  member(out, "status", r.Status);
  member(out, "output", r.Output);
  member(out, "error", r.Error);
  member(out, "session_id", r.SessionID);
  memberRaw(out, "duration_ms", std::to_string(r.DurationMs));
  // Without usage data the member is null and not an empty object; otherwise it is an object keyed
  // by model.
  if (r.Usage.empty()) {
    memberRaw(out, "usage", "null");
  } else {
    std::string usage = "{";
    bool first = true;
    for (const auto& [model, u] : r.Usage) {
      if (!first) usage += ',';
      first = false;
      base::AppendJSONString(usage, model);
      // The doubled braces are fmt's escape for single ones. The leading colon follows the model
      // name appended just before.
      usage += fmt::format(R"(:{{"InputTokens":{},"OutputTokens":{},"CacheReadTokens":{},"CacheWriteTokens":{}}})",
                           u.InputTokens, u.OutputTokens, u.CacheReadTokens, u.CacheWriteTokens);
    }
    usage += '}';
    memberRaw(out, "usage", usage);
  }
  out += '}';
  return out;
}

}  // namespace

// The routes capture this, so the handler must outlive the mux. Registration stops at the first
// failure and returns it; routes added before that stay in the mux.
base::Result<> Handler::RegisterRoutes(httpserver::Mux& mux) {
  struct Route {
    const char* pattern;
    void (Handler::*fn)(Request&, ResponseWriter&);
  } routes[] = {
      {"GET /debug/probe", &Handler::handleProbe},
      {"GET /debug/runtime-id", &Handler::handleRuntimeID},
      {"POST /debug/execute", &Handler::handleExecute},
      {"POST /debug/cancel/{runID}", &Handler::handleCancel},
  };
  for (const auto& r : routes) {
    // Copied so that the lambda holds the member pointer itself, since the routes array is gone
    // once this function returns.
    auto fn = r.fn;
    if (auto ok = mux.Handle(r.pattern, [this, fn](Request& req, ResponseWriter& w) { (this->*fn)(req, w); }); !ok) {
      return ok;
    }
  }
  return {};
}

void Handler::handleProbe(Request&, ResponseWriter& w) {
  std::string out = "{";
  bool first = true;
  for (const auto& [type, meta] : router_->Metas()) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, type);
    out += ":{";
    member(out, "Mode", meta.Mode, true);
    member(out, "Version", meta.Version);
    member(out, "Addr", meta.Addr);
    out += '}';
  }
  out += '}';
  writeJSON(w, out);
}

void Handler::handleRuntimeID(Request&, ResponseWriter& w) {
  std::string out = "{";
  member(out, "runtime_id", cfg_.RuntimeID, true);
  member(out, "version", cfg_.Version);
  out += '}';
  writeJSON(w, out);
}

void Handler::handleExecute(Request& req, ResponseWriter& w) {
  auto decoded = decodeExecuteRequest(req.body);
  if (!decoded) return writeError(w, 400, "invalid json");
  ExecuteRequest& body = *decoded;
  if (body.agent_type.empty()) return writeError(w, 400, "agent_type required");
  if (body.run_id.empty()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Built from the current time in milliseconds. The id appears in the log lines but not in the
    // event stream, so a client that wants to cancel its run should send its own.
    body.run_id = fmt::format("debug-{}", ms);
  }
  auto be = router_->Resolve(body.agent_type);
  if (!be) return writeError(w, 400, be.error().text());

  pb::ExecuteParams params;
  // Without params the backend gets a default message.
  if (!body.params.empty()) {
    if (auto ok = runtime::UnmarshalPayload(body.params, &params); !ok) {
      return writeError(w, 400, "params: " + ok.error().text());
    }
  }

  // The last step that can still answer with an error status. Once the 200 below is written, a
  // failing run can show only in the result event.
  auto session = (*be)->Execute(router::WithRunID(req.ctx, body.run_id), params);
  if (!session) return writeError(w, 500, "execute: " + session.error().text());

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  base::DefaultLogger().Info("debug: execute started", {{"run_id", body.run_id}, {"agent_type", body.agent_type}});

  // Write failures (the client went away) are ignored: the session is still
  // drained to its end, which its producer needs.
  auto send = [&w](const std::string& event) {
    // The blank line ends a server-sent event. JSON strings hold no raw line breaks, so each event
    // fits on one data line. The flush sends it at once, so the client can follow the run live.
    if (w.Write(fmt::format("data: {}\n\n", event))) (void)w.Flush();
  };
  // Numbering starts at 1, and the result event carries no number.
  int64_t seq = 0;
  while (auto msg = session->Messages->Receive()) send(messageEvent(++seq, *msg));
  // Read only after the message stream has ended. If no result arrives, a default one takes its
  // place, so the stream still closes with a result event.
  agent::Result result = session->Result->Receive().value_or(agent::Result{});
  send(resultEvent(result));
  base::DefaultLogger().Info("debug: execute completed",
                             {{"run_id", body.run_id}, {"status", result.Status}, {"duration_ms", result.DurationMs}});
}

void Handler::handleCancel(Request& req, ResponseWriter& w) {
  const std::string run_id = req.PathValue("runID");
  if (run_id.empty()) return writeError(w, 400, "runID required");
  std::string agent_type = req.Query("agent_type");
  if (agent_type.empty()) {
    // Without an agent_type the first type the router lists is used, which may not be the one that
    // runs this id when there are several backends.
    auto types = router_->Types();
    if (types.empty()) return writeError(w, 503, "no backends");
    agent_type = types.front();
  }
  auto be = router_->Resolve(agent_type);
  if (!be) return writeError(w, 400, be.error().text());
  auto cancelled = (*be)->Cancel(router::WithRunID(req.ctx, run_id),
                                 router::CancelOpts{req.Query("session_id"), req.Query("reason")});
  std::string out = "{";
  // A cancel that the backend refuses is still answered with 200, with accepted set to false and
  // the reason in error. The error statuses above are for requests that never reached a backend.
  if (cancelled) {
    memberRaw(out, "accepted", "true", true);
  } else {
    memberRaw(out, "accepted", "false", true);
    member(out, "error", cancelled.error().text());
  }
  out += '}';
  writeJSON(w, out);
}

}  // namespace corvane::debugapi
