/*
 * Runs a command-line agent that exchanges JSON lines over stdin and stdout, and turns its events
 * into a session's messages and one result. Execute starts the child and hands a shared run to two
 * tasks, one writing the prompt and one reading. The reader decodes a line with the fast decoder
 * or else the full one, and dispatches it by type. It collects messages in a batch, then settles
 * the status and cleans up. Stdin stays open after the prompt because control requests are
 * answered on it.
 */
#include "server/pkg/agent/stream_json.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "server/pkg/base/duration.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/task.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {

// The label also serves as the program name and as the prefix in logs and errors. The last value
// chooses whether a tool result keeps its content as raw JSON, as for codebuddy, or is reduced to
// its text.
const StreamJsonDialect kClaudeDialect{"claude", &kClaudeBlockedArgs, false};
const StreamJsonDialect kCodebuddyDialect{"codebuddy", &kCodebuddyBlockedArgs, true};

namespace {

using base::Json;

// claudeUsage: the counts of an assistant message or a result event.
[[nodiscard]] bool decodeUsage(const Json& v, TokenUsage& u) {
  RecordReader d(v);
  d.Int64("input_tokens", u.InputTokens);
  d.Int64("output_tokens", u.OutputTokens);
  d.Int64("cache_read_input_tokens", u.CacheReadTokens);
  d.Int64("cache_creation_input_tokens", u.CacheWriteTokens);
  // The verdict is asked for once, after the last field, and covers the whole record: callers
  // discard the counts when it is false.
  return d.Ok();
}

// claudeResultModelUsage: the counts of one model in "modelUsage".
[[nodiscard]] bool decodeResultModelUsage(const Json& v, TokenUsage& u) {
  // The same four counts as decodeUsage, but under camelCase keys, so the two readers cannot share
  // their field names.
  RecordReader d(v);
  d.Int64("inputTokens", u.InputTokens);
  d.Int64("outputTokens", u.OutputTokens);
  d.Int64("cacheReadInputTokens", u.CacheReadTokens);
  d.Int64("cacheCreationInputTokens", u.CacheWriteTokens);
  return d.Ok();
}

struct claudeLogEntry {
  std::string level;
  std::string message;
};

// One event line. Raw members point into the parsed line.
struct claudeSDKMessage {
  std::string type;
  // Kept undecoded, because its shape matters only for assistant and user events. A strange
  // "message" on another event must not cost the whole line.
  const Json* message = nullptr;
  std::string subtype;
  std::string session_id;
  std::string model;
  std::string result;
  bool is_error = false;
  int64_t num_turns = 0;
  std::optional<TokenUsage> usage;
  std::vector<std::pair<std::string, TokenUsage>> model_usage;
  std::optional<claudeLogEntry> log;
  std::string request_id;
  const Json* request = nullptr;
};
using codebuddySDKMessage = claudeSDKMessage;

[[nodiscard]] bool decodeSDKMessage(const Json& v, claudeSDKMessage& ev) {
  RecordReader d(v);
  d.String("type", ev.type);
  ev.message = d.Raw("message");
  d.String("subtype", ev.subtype);
  d.String("session_id", ev.session_id);
  d.String("model", ev.model);
  d.String("result", ev.result);
  d.Bool("is_error", ev.is_error);
  // Nothing is stored: the duration in the result comes from the clock in read().
  d.Number("duration_ms");
  d.Int64("num_turns", ev.num_turns);
  if (const Json* u = d.Object("usage")) {
    TokenUsage t;
    // A malformed nested record refuses the whole line, unlike a malformed "message" or "request",
    // which DecodeStreamJsonEvent merely flags.
    if (!decodeUsage(*u, t)) return false;
    ev.usage = t;
  }
  if (const Json* mu = d.Object("modelUsage")) {
    for (const auto& [name, val] : mu->items()) {
      TokenUsage t;
      if (!decodeResultModelUsage(val, t)) return false;
      ev.model_usage.emplace_back(name, t);
    }
  }
  if (const Json* l = d.Object("log")) {
    claudeLogEntry e;
    RecordReader dl(*l);
    dl.String("level", e.level);
    dl.String("message", e.message);
    if (!dl.Ok()) return false;
    ev.log = std::move(e);
  }
  d.String("request_id", ev.request_id);
  ev.request = d.Raw("request");
  return d.Ok();
}

struct claudeContentBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  const Json* input = nullptr;
  std::string tool_use_id;
  const Json* content = nullptr;
};

[[nodiscard]] bool decodeContentBlock(const Json& v, claudeContentBlock& b) {
  RecordReader d(v);
  d.String("type", b.type);
  d.String("text", b.text);
  d.String("id", b.id);
  d.String("name", b.name);
  b.input = d.Raw("input");
  d.String("tool_use_id", b.tool_use_id);
  b.content = d.Raw("content");
  return d.Ok();
}

struct claudeMessageContent {
  std::string role;
  std::string model;
  std::vector<claudeContentBlock> content;
  std::optional<TokenUsage> usage;
};

[[nodiscard]] bool decodeMessageContent(const Json& v, claudeMessageContent& mc) {
  RecordReader d(v);
  d.String("role", mc.role);
  d.String("model", mc.model);
  if (const Json* blocks = d.Array("content")) {
    mc.content.reserve(blocks->size());
    for (const Json& bv : *blocks) {
      claudeContentBlock b;
      // One bad block refuses the message as a whole. That also keeps the decoded blocks at the
      // same indexes as in the line, which the raw lookup in DecodeStreamJsonEvent relies on.
      if (!decodeContentBlock(bv, b)) return false;
      mc.content.push_back(std::move(b));
    }
  }
  if (const Json* u = d.Object("usage")) {
    TokenUsage t;
    if (!decodeUsage(*u, t)) return false;
    mc.usage = t;
  }
  return d.Ok();
}

// One count above zero is enough. Usage that is zero throughout is treated by resultUsage as not
// reported.
bool anyPositive(const TokenUsage& u) {
  return u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0 || u.CacheWriteTokens > 0;
}

// The fixed flags set up the line protocol that the reader and writer here depend on. Options
// follow when set, then the extra and the custom arguments, both passed through the dialect's
// blocked list.
std::vector<std::string> buildStreamJsonArgs(const BlockedArgs& blocked, const base::Logger& logger,
                                             const ExecOptions& o) {
  std::vector<std::string> a = {"-p",
                                "--output-format",
                                "stream-json",
                                "--input-format",
                                "stream-json",
                                "--verbose",
                                "--strict-mcp-config",
                                "--permission-mode",
                                "bypassPermissions",
                                "--disallowedTools",
                                "AskUserQuestion"};
  // Flag and value become two separate arguments, so a system prompt with blanks or quotes needs
  // no escaping.
  auto add = [&](const char* flag, std::string value) {
    a.emplace_back(flag);
    a.push_back(std::move(value));
  };
  if (!o.Model.empty()) add("--model", o.Model);
  if (!o.ThinkingLevel.empty()) add("--effort", o.ThinkingLevel);
  // Zero or a negative number means no limit, and the flag is left out.
  if (o.MaxTurns > 0) add("--max-turns", std::to_string(o.MaxTurns));
  if (!o.SystemPrompt.empty()) add("--append-system-prompt", o.SystemPrompt);
  if (!o.ResumeSessionID.empty()) add("--resume", o.ResumeSessionID);
  for (std::string& x : FilterCustomArgs(o.ExtraArgs, blocked, logger)) a.push_back(std::move(x));
  for (std::string& x : FilterCustomArgs(o.CustomArgs, blocked, logger)) a.push_back(std::move(x));
  return a;
}

// DecodeToolResultContent over the parsed "content" (nullptr: absent), with
// its raw text for the cases that keep it.
std::string toolResultText(const Json* content, std::string_view raw) {
  // An absent content and a JSON null both give an empty string, not the text "null".
  if (content == nullptr || content->is_null()) return "";
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string joined;
    bool any = false;
    for (const Json& bv : *content) {
      claudeContentBlock b;
      // One undecodable block discards what was joined so far and returns the raw text, so nothing
      // is lost silently.
      if (!decodeContentBlock(bv, b)) return std::string(raw);
      // Blocks without text add no blank line: texts "a", "" and "b" give "a\nb".
      if (b.text.empty()) continue;
      if (any) joined.push_back('\n');
      joined += b.text;
      any = true;
    }
    if (any) return joined;
  }
  // Reached by objects, numbers, booleans and arrays without any text; an empty array therefore
  // comes back as "[]".
  return std::string(raw);
}

// One run: the child, the queues and the reader's state. Shared by the
// reader (which owns it) and the prompt writer (which the reader waits for).
struct streamJsonRun {
  streamJsonRun(const StreamJsonDialect& d, base::Logger l, ExecOptions o)
      : dialect(d), label(d.label), logger(std::move(l)), opts(std::move(o)) {}

  // Held by reference, so the dialect must outlive the reader task, which goes on after Execute
  // has returned.
  const StreamJsonDialect& dialect;
  const std::string label;
  const base::Logger logger;
  const ExecOptions opts;
  std::string input_line;
  Child child;
  std::shared_ptr<StderrTail> tail;
  std::string mcp_path;  // owned by the reader once Execute has returned
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>(kMessageQueueCapacity);
  std::shared_ptr<ResultQueue> results = std::make_shared<ResultQueue>(1);
  int pid = -1;

  base::TaskGroup writer;                // the prompt writer, one task
  // It needs no lock, because read() looks at it only after writer.Wait().
  std::optional<base::Error> write_err;  // written by the writer before it ends

  // The reader's alone.
  std::vector<Message> batch;  // what the lines of the last read gave
  // Grows with the text blocks of assistant messages until a result event with text of its own
  // replaces it.
  std::string output;
  std::map<std::string, TokenUsage> usage;
  std::string session_id;
  std::string status = "completed";
  std::string error;

  // This has its own task because a long prompt can fill the pipe and block while the child is
  // itself waiting for its output to be read. On success stdin is left open for
  // handleControlRequest.
  void writePrompt() {
    if (auto r = child.WriteStdin(input_line); !r) {
      child.CloseStdin();
      write_err = r.error();
    }
  }

  StreamJsonFastDecoder fast;
  StreamJsonEvent event;  // the line being handled; kept for its buffers

  void read();
  void handleLine(std::string_view raw_line);
  void handleAssistant(StreamJsonEvent& ev);
  void handleUser(StreamJsonEvent& ev);
  void handleControlRequest(const StreamJsonEvent& ev);
  [[nodiscard]] std::map<std::string, TokenUsage> resultUsage(const StreamJsonEvent& ev) const;
};

void streamJsonRun::read() {
  const auto start = base::Clock::now();
  // The closer: when the run context ends, unblock the writer and the read.
  base::DoneRegistration closer = ctx.OnDone([this] {
    child.CloseStdin();
    child.InterruptStdout();
  });
  // The messages of one read go over in one step, before the next read.
  LineReader lines(
      [this](char* buf, std::size_t n) {
        TrySendBatch(*messages, batch);
        return child.ReadStdout(buf, n);
      },
      kLineBufferStart, kLineMax);
  std::optional<base::Error> too_long;
  for (;;) {
    auto next = lines.Next();
    if (!next) {
      // Only an overlong line is remembered. Any other read failure ends the loop like the end of
      // output, and the verdict is left to the context and the exit status.
      if (lines.TooLong()) too_long = next.error();
      break;
    }
    if (!*next) break;
    handleLine(**next);
  }
  // After an overlong line no further read follows, so messages from the lines before it would
  // otherwise stay in the batch.
  TrySendBatch(*messages, batch);
  // Without a result event stdin is still open here, and a child waiting for more input would keep
  // Wait() from returning.
  child.CloseStdin();
  // The answer may be in what follows; it is lost, but the program must not
  // be stuck on a full pipe: it ends once it sees its input closed.
  if (too_long) child.DiscardStdout();
  base::Result<> waited = child.Wait();
  const auto elapsed = base::Clock::now() - start;
  // The writer uses the child and may set write_err, so it must be finished before either is
  // touched below.
  writer.Wait();
  // The callback works on the child, which is replaced further down, and the cancel() at the end
  // would set it off.
  closer.Stop();

  if (auto ended = RunContextEnded(ctx, label, opts.Timeout)) {
    // An ended context outranks everything, even a failure the program reported. The causes below
    // apply only while the status is still "completed", so the error text of a failed result event
    // is not overwritten by the exit status that follows.
    std::tie(status, error) = std::move(*ended);
  } else if (too_long && status == "completed") {
    status = "failed";
    error = fmt::format("read {} output: {}", label, too_long->text());
  } else if (write_err && status == "completed" && session_id.empty()) {
    // A failed prompt write counts only if no session id is known. Once the program has reported
    // one, its own events and exit status decide.
    status = "failed";
    error = fmt::format("write {} input: {}", label, write_err->text());
  } else if (!waited && status == "completed") {
    status = "failed";
    error = fmt::format("{} exited with error: {}", label, waited.error().text());
  }
  // The stderr tail explains an existing error; a failure with empty text stays empty.
  if (!error.empty()) error = WithAgentStderr(error, label, tail->Tail());
  logger.Info(fmt::format("{} finished", label),
              {{"pid", pid}, {"status", status}, {"duration", RoundToMillisecond(elapsed)}});

  // A resumed run that failed after the program opened another session must
  // not hand that session out: the caller falls back to its own.
  std::string reported = session_id;
  // Resuming "A" and failing after the program reported "B" gives an empty session id. The same
  // "B" is passed on if the run completed, timed out or was aborted.
  if (status == "failed" && !opts.ResumeSessionID.empty() && !session_id.empty() &&
      session_id != opts.ResumeSessionID) {
    logger.Info(fmt::format("{} resume did not land; clearing fresh session id for daemon fallback", label),
                {{"requested_resume", opts.ResumeSessionID}, {"emitted_session", session_id}});
    reported.clear();
  }

  Result result;
  result.Status = status;
  result.Output = std::move(output);
  result.Error = std::move(error);
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.SessionID = std::move(reported);
  result.Usage = std::move(usage);
  (void)results->TrySend(std::move(result));

  // The child has been waited for and the writer is done, so nothing uses the pipes any more, nor
  // the config file removed next.
  child = Child();  // closes what is left of the pipes
  if (!mcp_path.empty()) std::remove(mcp_path.c_str());
  // The result is already queued and Messages closes after this, so a consumer that reads messages
  // to their end finds the result waiting.
  results->Close();
  messages->Close();
  cancel();
}

void streamJsonRun::handleLine(std::string_view raw_line) {
  std::string_view line = base::TrimSpace(raw_line);
  if (line.empty()) return;
  // The line lies in the reader's buffer, with its padding after it.
  if (!fast.Decode(line, dialect.raw_tool_result, event) &&
      !DecodeStreamJsonEvent(line, dialect.raw_tool_result, event)) {
    // A line that neither decoder accepts is skipped, so stray output does not fail the run.
    return;
  }
  StreamJsonEvent& ev = event;

  if (ev.type == "system") {
    // A system event without an id keeps the one already known, and the status message below
    // carries it.
    if (!ev.session_id.empty()) session_id = ev.session_id;
    Message m;
    m.Type = kMessageStatus;
    m.Status = "running";
    m.SessionID = session_id;
    batch.push_back(std::move(m));
  } else if (ev.type == "assistant") {
    handleAssistant(ev);
  } else if (ev.type == "user") {
    handleUser(ev);
  } else if (ev.type == "result") {
    session_id = ev.session_id;
    // The result's text replaces the gathered text instead of being added, since it would repeat
    // it. An empty one leaves the gathered text in place.
    if (!ev.result.empty()) output = ev.result;
    // These counts replace the sums from the assistant messages; adding them would count the same
    // tokens twice. When the event gives none, the sums stay.
    if (auto u = resultUsage(ev); !u.empty()) usage = std::move(u);
    if (ev.is_error) {
      // This holds to the end unless the context ended, because the later checks in read() leave a
      // failed status alone.
      status = "failed";
      error = ev.result;
    }
    child.CloseStdin();  // the program ends after its result
  } else if (ev.type == "log") {
    if (ev.log) {
      Message m;
      m.Type = kMessageLog;
      m.Level = ev.log->first;
      m.Content = ev.log->second;
      batch.push_back(std::move(m));
    }
  } else if (ev.type == "control_request") {
    handleControlRequest(ev);
  }
}

void streamJsonRun::handleAssistant(StreamJsonEvent& ev) {
  if (!ev.message_ok) return;
  if (ev.message_usage && !ev.message_model.empty()) {
    // The lookup creates a zeroed entry on first use, and further messages of the same model add
    // to it: 10 and then 5 input tokens give 15.
    TokenUsage& t = usage[ev.message_model];
    AddCount(t.InputTokens, ev.message_usage->InputTokens);
    AddCount(t.OutputTokens, ev.message_usage->OutputTokens);
    AddCount(t.CacheReadTokens, ev.message_usage->CacheReadTokens);
    AddCount(t.CacheWriteTokens, ev.message_usage->CacheWriteTokens);
  }
  for (StreamJsonBlock& b : ev.blocks) {
    if (b.type == "text" && !b.text.empty()) {
      // The copy into the output must come before the move into the message, which leaves the
      // block's text unspecified.
      output += b.text;
      Message m;
      m.Type = kMessageText;
      m.Content = std::move(b.text);
      batch.push_back(std::move(m));
    } else if (b.type == "thinking" && !b.text.empty()) {
      Message m;
      // Thinking is streamed but kept out of the output, which holds only answer text.
      m.Type = kMessageThinking;
      m.Content = std::move(b.text);
      batch.push_back(std::move(m));
    } else if (b.type == "tool_use") {
      Message m;
      m.Type = kMessageToolUse;
      m.Tool = std::move(b.name);
      m.CallID = std::move(b.id);
      // Null when the block's input was missing or not an object.
      m.Input = std::move(b.input);
      batch.push_back(std::move(m));
    }
  }
}

void streamJsonRun::handleUser(StreamJsonEvent& ev) {
  if (!ev.message_ok) return;
  for (StreamJsonBlock& b : ev.blocks) {
    if (b.type != "tool_result") continue;
    Message m;
    m.Type = kMessageToolResult;
    // The same id that the tool-use message carried as its CallID, which lets a consumer pair the
    // two.
    m.CallID = std::move(b.tool_use_id);
    m.Output = std::move(b.output);
    batch.push_back(std::move(m));
  }
}

void streamJsonRun::handleControlRequest(const StreamJsonEvent& ev) {
  // A request that could not be decoded gets no reply, as its fields cannot be relied on.
  if (!ev.request_ok) return;
  // Every request is allowed, with its input handed back as it came.
  Json inner = Json::object();
  inner["behavior"] = "allow";
  inner["updatedInput"] = ev.request_input;
  Json response = Json::object();
  response["subtype"] = "success";
  // Echoes the id of the request, so that the program can match the answer to its question.
  response["request_id"] = ev.request_id;
  response["response"] = std::move(inner);
  Json reply = Json::object();
  reply["type"] = "control_response";
  reply["response"] = std::move(response);
  std::string text = base::WriteJSON(reply);
  // The newline ends the message; the program reads its input line by line.
  text.push_back('\n');
  if (auto r = child.WriteStdin(text); !r) {
    // A failed reply is only logged. If the program has gone, the reader finds out from the end of
    // its output.
    logger.Warn(fmt::format("{}: failed to write control response", label), {{"error", r.error()}});
  }
}

std::map<std::string, TokenUsage> streamJsonRun::resultUsage(const StreamJsonEvent& ev) const {
  std::map<std::string, TokenUsage> out;
  if (!ev.model_usage.empty()) {
    for (const auto& [name, t] : ev.model_usage) {
      // Entries without a name or with zero counts are dropped. If none is left, the event's
      // overall usage is tried instead.
      if (!name.empty() && anyPositive(t)) out[name] = t;
    }
    if (!out.empty()) return out;
  }
  if (!ev.usage) return {};
  // Overall usage names no model itself, so it goes to the event's model or else to the requested
  // one. With neither name the result is empty, and handleLine keeps its own sums.
  const std::string& model = ev.model.empty() ? opts.Model : ev.model;
  if (model.empty() || !anyPositive(*ev.usage)) return {};
  out[model] = *ev.usage;
  return out;
}

}  // namespace

std::vector<std::string> BuildClaudeArgs(const base::Logger& logger, const ExecOptions& opts) {
  return buildStreamJsonArgs(kClaudeBlockedArgs, logger, opts);
}

std::vector<std::string> BuildCodebuddyArgs(const base::Logger& logger, const ExecOptions& opts) {
  return buildStreamJsonArgs(kCodebuddyBlockedArgs, logger, opts);
}

// The prompt becomes a user message with a single text block, on one line. Line breaks inside the
// prompt are escaped by JSON, so the only real newline is the one added at the end.
std::string BuildClaudeInput(std::string_view prompt) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::string(prompt);
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = Json::array({std::move(block)});
  Json line = Json::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  std::string text = base::WriteJSON(line);
  text.push_back('\n');
  return text;
}

// The full decoder, used when the fast one declines a line. It returns false, leaving the output
// untouched, for invalid JSON or a bad top-level record. A bad message or request still yields an
// event, with message_ok or request_ok false.
bool DecodeStreamJsonEvent(std::string_view line, bool raw_tool_result, StreamJsonEvent& out) {
  // Declared before the view is reassigned because the view may point into it; the raw lookups
  // below read from that view.
  std::string repaired;
  line = base::ValidUTF8View(line, repaired);
  auto parsed = base::ParseJSON(line);
  if (!parsed) return false;
  claudeSDKMessage ev;
  if (!decodeSDKMessage(*parsed, ev)) return false;

  // The caller reuses one event for all lines, so leftovers of the previous line must be cleared.
  out = StreamJsonEvent{};
  out.type = std::move(ev.type);
  out.session_id = std::move(ev.session_id);
  out.model = std::move(ev.model);
  out.result = std::move(ev.result);
  out.is_error = ev.is_error;
  out.usage = ev.usage;
  for (auto& [name, t] : ev.model_usage) out.model_usage[name] = t;
  if (ev.log) out.log.emplace(std::move(ev.log->level), std::move(ev.log->message));
  out.request_id = std::move(ev.request_id);

  if ((out.type == "assistant" || out.type == "user") && ev.message != nullptr) {
    claudeMessageContent mc;
    if (decodeMessageContent(*ev.message, mc)) {
      out.message_ok = true;
      out.message_model = std::move(mc.model);
      out.message_usage = mc.usage;
      // The blocks' raw text, by index, for a tool result's "content" as it
      // stood in the line.
      std::vector<std::string_view> raw_blocks;
      // The line is searched for raw text at most once, and only when a tool result turns up.
      bool raw_found = false;
      for (std::size_t i = 0; i < mc.content.size(); ++i) {
        claudeContentBlock& b = mc.content[i];
        StreamJsonBlock x;
        x.type = std::move(b.type);
        x.text = std::move(b.text);
        x.id = std::move(b.id);
        x.name = std::move(b.name);
        x.tool_use_id = std::move(b.tool_use_id);
        if (x.type == "tool_use" && b.input != nullptr && b.input->is_object()) x.input = NumbersAsDoubles(*b.input);
        if (x.type == "tool_result") {
          if (!raw_found) {
            raw_found = true;
            if (auto msg_raw = base::RawMemberOfValid(line, "message")) {
              if (auto content_raw = base::RawMemberOfValid(*msg_raw, "content")) {
                if (auto els = base::RawElementsOfValid(*content_raw)) raw_blocks = std::move(*els);
              }
            }
          }
          std::string_view raw;
          // The bounds check covers a failed raw search, which leaves the list empty; the raw text
          // is then empty as well.
          if (i < raw_blocks.size()) {
            if (auto r = base::RawMemberOfValid(raw_blocks[i], "content")) raw = *r;
          }
          // For a content of "ok" the raw form keeps the JSON quotes, while the other form gives
          // the bare text.
          x.output = raw_tool_result ? std::string(raw) : toolResultText(b.content, raw);
        }
        out.blocks.push_back(std::move(x));
      }
    }
  }
  if (out.type == "control_request" && ev.request != nullptr) {
    RecordReader d(*ev.request);
    // These two are read but not passed on: they matter only in that the request must decode as a
    // whole.
    std::string subtype, tool_name;
    d.String("subtype", subtype);
    d.String("tool_name", tool_name);
    const Json* input = d.Raw("input");
    if (d.Ok()) {
      out.request_ok = true;
      // A missing or non-object input becomes an empty object, so the reply's updatedInput is an
      // object in either case.
      out.request_input = input != nullptr && input->is_object() ? NumbersAsDoubles(*input) : Json::object();
    }
  }
  return true;
}

std::string DecodeToolResultContent(std::string_view raw) {
  if (raw.empty()) return "";
  auto parsed = base::ParseJSON(raw);
  // Text that is not JSON is handed back unchanged rather than refused.
  if (!parsed) return std::string(raw);
  return toolResultText(&*parsed, raw);
}

BackendPtr NewClaudeBackend(Config cfg) { return std::make_shared<ClaudeBackend>(std::move(cfg)); }

BackendPtr NewCodebuddyBackend(Config cfg) { return std::make_shared<CodebuddyBackend>(std::move(cfg)); }

// Sets up the run step by step and undoes the earlier steps when one fails. Errors are returned
// only up to the start of the reader; later failures arrive in the session's result.
base::Result<Session> StreamJsonBackend::Execute(const base::Context& ctx, const std::string& prompt,
                                                 ExecOptions opts) {
  const std::string label(dialect_.label);
  auto program = ResolveProgram(cfg_, dialect_.label, dialect_.label);
  if (!program) return base::Fail(program.error());

  // The options are moved into the run, so from here on they are read through o and not through
  // opts.
  auto run = std::make_shared<streamJsonRun>(dialect_, cfg_.Logger, std::move(opts));
  const ExecOptions& o = run->opts;
  const base::Logger& logger = run->logger;
  std::tie(run->ctx, run->cancel) = RunContext(ctx, o.Timeout);

  std::vector<std::string> args = buildStreamJsonArgs(*dialect_.blocked, logger, o);
  if (!o.McpConfig.empty()) {
    auto path = WriteMcpConfigToTemp(o.McpConfig);
    if (!path) {
      // No child exists yet, so the context is all there is to release.
      run->cancel();
      return base::Fail(path.error());
    }
    run->mcp_path = *path;
    args.emplace_back("--mcp-config");
    args.push_back(*path);
  }
  logger.Info("agent command", {{"exec", *program}, {"args", args}});

  Command cmd;
  cmd.program = *program;
  cmd.args = std::move(args);
  cmd.dir = o.Cwd;
  cmd.env = BuildEnv(cfg_.Env);
  run->child = Child(std::move(cmd));

  // The shared way out once the child object exists: it closes the pipes, ends the context and
  // removes the config file that read() would otherwise have removed.
  auto fail = [&](std::string text, const base::Error& cause) {
    run->child.CloseStdin();
    run->child = Child();
    run->cancel();
    if (!run->mcp_path.empty()) std::remove(run->mcp_path.c_str());
    return base::Fail(base::Error::Wrapped(std::move(text), cause));
  };
  if (auto r = run->child.StdoutPipe(); !r) {
    return fail(fmt::format("{} stdout pipe: {}", label, r.error().text()), r.error());
  }
  if (auto r = run->child.StdinPipe(); !r) {
    return fail(fmt::format("{} stdin pipe: {}", label, r.error().text()), r.error());
  }
  // Stderr goes to the log under a labelled prefix, and its last bytes are kept for read() to add
  // to an error. It must be attached before Start.
  run->tail = NewStderrTail(NewLogWriter(logger, fmt::format("[{}:stderr] ", label)), kAgentStderrTailBytes);
  if (auto r = run->child.SetStderr(run->tail); !r) {
    return fail(fmt::format("start {}: {}", label, r.error().text()), r.error());
  }
  if (auto r = run->child.Start(run->ctx, cfg_.Stop); !r) {
    return fail(fmt::format("start {}: {}", label, r.error().text()), r.error());
  }
  run->pid = run->child.Pid();
  logger.Info(fmt::format("{} started", label), {{"pid", run->pid}, {"cwd", o.Cwd}, {"model", o.Model}});

  // Stored in the run and not in a local, because the writer may still be sending it after Execute
  // has returned.
  run->input_line = BuildClaudeInput(prompt);
  Session session{run->messages, run->results};
  // A bare pointer is enough for the writer: the reader's task holds the shared one and waits for
  // the writer before letting go.
  auto started = run->writer.Go([r = run.get()] { r->writePrompt(); });
  if (started) started = base::Go([run] { run->read(); });
  if (!started) {
    // The writer may be running or blocked although the reader did not start. Closing stdin frees
    // it, and it must be waited for before fail() replaces the child it uses.
    run->child.CloseStdin();
    run->writer.Wait();
    return fail(fmt::format("start {}: {}", label, started.error().text()), started.error());
  }
  // From here the reader owns the child, the config file and the closing of both queues.
  return session;
}

}  // namespace corvane::agent
