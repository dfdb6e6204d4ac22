// The Cursor driver: `cursor-agent -p <prompt> --output-format stream-json
// --yolo ...`. The run is over at the "result" event: the driver then ends
// the child itself.
#include <re2/re2.h>

#include "server/pkg/agent/oneshot.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

// A leading stream marker: "stdout" or "stderr" in any case, then optional
// blanks, one ":" or "=", blanks.
const re2::RE2 cursorStreamPrefixRe(R"(^(?i)(stdout|stderr)\s*[:=]?\s*)");

// One flat record for all event types; members a type does not carry keep their zero values. The
// Json pointers lead into the parsed line and are valid only while HandleLine holds it.
struct cursorStreamEvent {
  std::string type;
  std::string subtype;
  std::string session_id;
  std::string model;
  const Json* message = nullptr;
  std::string tool_name;
  std::string tool_id;
  const Json* parameters = nullptr;
  std::string output;
  std::string result;
  bool is_error = false;
  int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
  const Json* usage = nullptr;
  std::string error;
  std::string detail;
  const Json* part = nullptr;

  // The first non-empty of "error", "detail" and "result".
  [[nodiscard]] const std::string& ErrorText() const {
    return !error.empty() ? error : !detail.empty() ? detail : result;
  }
};

// The members are checked whatever the event's type, so a wrong kind in one that the type never
// uses still rejects the event. A null line decodes to an event without a type, which HandleLine
// passes over.
bool decodeCursorEvent(const Json& v, cursorStreamEvent& ev) {
  RecordReader d(v);
  d.String("type", ev.type);
  d.String("subtype", ev.subtype);
  d.String("session_id", ev.session_id);
  d.String("model", ev.model);
  ev.message = d.Raw("message");
  d.String("tool_name", ev.tool_name);
  d.String("tool_id", ev.tool_id);
  ev.parameters = d.Raw("parameters");
  d.String("output", ev.output);
  d.String("result", ev.result);
  d.Bool("is_error", ev.is_error);
  d.Int64("inputTokens", ev.input_tokens);
  d.Int64("outputTokens", ev.output_tokens);
  d.Int64("cacheReadTokens", ev.cache_read_tokens);
  d.Int64("cacheWriteTokens", ev.cache_write_tokens);
  ev.usage = d.Object("usage");
  // Not stored; a cost that is present but no number rejects the event.
  d.Number("total_cost_usd");
  d.String("error", ev.error);
  d.String("detail", ev.detail);
  ev.part = d.Raw("part");
  // Raw returns a null member as a pointer to null. Folding it to nullptr lets the "text" and
  // "step_finish" branches test for absence alone.
  if (ev.part != nullptr && ev.part->is_null()) ev.part = nullptr;
  return d.Ok();
}

struct cursorContentBlock {
  std::string type, text, id, name;
  const Json* input = nullptr;
};

// On false `blocks` may already hold the blocks before the bad one, so the caller must discard it.
bool decodeCursorAssistant(const Json& v, std::vector<cursorContentBlock>& blocks) {
  if (v.is_null()) return false;
  RecordReader d(v);
  std::string model;
  d.String("model", model);
  (void)d.Object("usage");  // only its kind is checked
  if (const Json* content = d.Array("content")) {
    for (const Json& b : *content) {
      cursorContentBlock block;
      RecordReader db(b);
      db.String("type", block.type);
      db.String("text", block.text);
      db.String("id", block.id);
      db.String("name", block.name);
      block.input = db.Raw("input");
      if (!db.Ok()) return false;
      blocks.push_back(std::move(block));
    }
  }
  return d.Ok();
}

// The four counts of a "usage" object, each under its first non-zero alias.
TokenUsage cursorUsage(const Json& u) {
  TokenUsage t;
  t.InputTokens = FirstCount(u, {"input_tokens", "inputTokens"});
  t.OutputTokens = FirstCount(u, {"output_tokens", "outputTokens"});
  // The aliases are alternatives and are not summed: `cached_input_tokens` 0 with
  // `cacheReadTokens` 40 counts 40.
  t.CacheReadTokens = FirstCount(u, {"cached_input_tokens", "cachedInputTokens", "cacheReadTokens",
                                     "cache_read_input_tokens", "cacheReadInputTokens"});
  t.CacheWriteTokens = FirstCount(u, {"cacheWriteTokens", "cache_creation_input_tokens", "cacheCreationInputTokens"});
  return t;
}

void addUsage(TokenUsage& to, const TokenUsage& u) {
  AddCount(to.InputTokens, u.InputTokens);
  AddCount(to.OutputTokens, u.OutputTokens);
  AddCount(to.CacheReadTokens, u.CacheReadTokens);
  AddCount(to.CacheWriteTokens, u.CacheWriteTokens);
}

// Token counts are kept in two maps, one summed from "step_finish" events and one from "result"
// events, and FillResult picks one of them. Text, tool calls and errors are sent as their lines
// arrive.
class cursorRun final : public OneShotRun {
 public:
  cursorRun(const OneShotRow& row, const Config& cfg, ExecOptions opts)
      : OneShotRun(row, cfg, std::move(opts)), model_(base::TrimSpace(opts_.Model)) {}

 protected:
  std::vector<std::string> Args(const std::string& prompt) override { return BuildCursorArgs(prompt, logger_, opts_); }

  void HandleLine(std::string_view raw_line) override {
    const std::string_view line = NormalizeCursorStreamLine(raw_line);
    if (line.empty()) return;
    auto parsed = base::ParseJSON(line);
    // Lines that are not JSON, or do not decode below, are dropped without a log entry.
    if (!parsed) return;
    cursorStreamEvent ev;
    if (!decodeCursorEvent(*parsed, ev)) return;
    // Done before the type is looked at, so an event of any type can supply the session id, and
    // the last one that is not blank wins.
    if (std::string_view sid = base::TrimSpace(ev.session_id); !sid.empty()) session_id_ = std::string(sid);

    if (ev.type == "system") {
      if (ev.subtype == "init") {
        SendStatusRunning();
      } else if (ev.subtype == "error" && !ev.ErrorText().empty()) {
        // Only reported: unlike a failed "result", this changes neither status_ nor error_.
        SendText(kMessageError, ev.ErrorText());
      }
    } else if (ev.type == "assistant") {
      handleCursorAssistant(ev);
    } else if (ev.type == "text") {
      if (ev.part == nullptr) return;
      RecordReader d(*ev.part);
      std::string text;
      d.String("text", text);
      if (d.Ok() && !text.empty()) {
        // Appended before the text is moved into the message.
        output_ += text;
        SendText(kMessageText, std::move(text));
      }
    } else if (ev.type == "tool_use") {
      SendToolUse(std::move(ev.tool_name), std::move(ev.tool_id), ev.parameters);
    } else if (ev.type == "tool_result") {
      SendToolResult("", std::move(ev.tool_id), std::move(ev.output));
    } else if (ev.type == "step_finish") {
      if (ev.part == nullptr) return;
      TokenUsage counts;
      if (!decodeStepFinish(*ev.part, counts)) return;
      addUsage(step_usage_[usageModel(ev)], counts);
    } else if (ev.type == "error") {
      // Keeps the text without failing the run, since status_ is left alone. An event without text
      // does not erase an earlier error.
      if (!ev.ErrorText().empty()) error_ = ev.ErrorText();
      SendText(kMessageError, ev.ErrorText());
    } else if (ev.type == "result") {
      // Either mark is enough. ErrorText falls back to `result`, so is_error with the result
      // "quota reached" makes that text the error.
      if (ev.is_error || ev.subtype == "error") {
        status_ = "failed";
        error_ = ev.ErrorText();
      }
      // The result repeats the answer, so it is used only when no text was collected from earlier
      // events; otherwise the output would hold the answer twice.
      if (!ev.result.empty() && output_.empty()) output_ = ev.result;
      accumulateResultUsage(ev);
      // The answer is complete: the program need not be waited for.
      EndRun();
      result_seen_ = true;
    }
  }

  // True once a "result" event was handled, which sets an end this driver asked for through EndRun
  // apart from others.
  [[nodiscard]] bool EndedItself() const override { return result_seen_; }

  // The result's counts replace the step counts; adding both would count the same run twice. The
  // chosen map is moved out, so this can be called only once.
  void FillResult(Result& r) override {
    r.Usage = result_has_usage_ ? std::move(result_usage_) : std::move(step_usage_);
  }

 private:
  // A message may mix text, thinking and tool calls. All blocks are decoded first and then sent in
  // their order, so a malformed block suppresses the whole message.
  void handleCursorAssistant(const cursorStreamEvent& ev) {
    if (ev.message == nullptr) return;
    std::vector<cursorContentBlock> blocks;
    if (!decodeCursorAssistant(*ev.message, blocks)) return;
    for (cursorContentBlock& b : blocks) {
      if ((b.type == "text" || b.type == "output_text") && !b.text.empty()) {
        output_ += b.text;
        SendText(kMessageText, std::move(b.text));
      } else if (b.type == "thinking" && !b.text.empty()) {
        SendText(kMessageThinking, std::move(b.text));
      } else if (b.type == "tool_use") {
        SendToolUse(std::move(b.name), std::move(b.id), b.input);
      }
    }
  }

  // Reads one step's counts; `cache` supplies only the read count, and CacheWriteTokens stays 0.
  // On false `counts` may be partly filled, and the caller drops it.
  static bool decodeStepFinish(const Json& part, TokenUsage& counts) {
    RecordReader d(part);
    d.Number("cost");
    if (const Json* tokens = d.Object("tokens")) {
      RecordReader dt(*tokens);
      dt.Int64("input", counts.InputTokens);
      dt.Int64("output", counts.OutputTokens);
      if (const Json* cache = dt.Object("cache")) {
        RecordReader dc(*cache);
        dc.Int64("read", counts.CacheReadTokens);
        if (!dc.Ok()) return false;
      }
      if (!dt.Ok()) return false;
    }
    return d.Ok();
  }

  // Counts on the event itself take precedence over its "usage" object, and the two are never
  // added together. With inputTokens 10 and a usage object saying 12, 10 is booked.
  void accumulateResultUsage(const cursorStreamEvent& ev) {
    const bool top =
        ev.input_tokens != 0 || ev.output_tokens != 0 || ev.cache_read_tokens != 0 || ev.cache_write_tokens != 0;
    if (top) {
      addUsage(result_usage_[usageModel(ev)],
               TokenUsage{ev.input_tokens, ev.output_tokens, ev.cache_read_tokens, ev.cache_write_tokens});
    } else if (ev.usage != nullptr) {
      addUsage(result_usage_[usageModel(ev)], cursorUsage(*ev.usage));
    }
    // The presence of a usage object is enough, even with all counts zero; the step counts are
    // then left out of the result.
    if (top || ev.usage != nullptr) result_has_usage_ = true;
  }

  // The event's own model comes first, then the configured one, then "cursor", so the usage key is
  // never empty.
  [[nodiscard]] std::string usageModel(const cursorStreamEvent& ev) const {
    std::string_view m = base::TrimSpace(ev.model);
    if (m.empty()) m = model_;
    return m.empty() ? "cursor" : std::string(m);
  }

  const std::string model_;  // Model trimmed
  std::map<std::string, TokenUsage> step_usage_;
  std::map<std::string, TokenUsage> result_usage_;
  bool result_seen_ = false;
  bool result_has_usage_ = false;
};

}  // namespace

const OneShotRow kCursorRow{
    .program = "cursor-agent",
    .label = "cursor-agent",
    .pipe_label = "cursor",
    .stderr_prefix = "[cursor:stderr] ",
    // A child killed after its result is waited for only briefly.
    .wait_delay = std::chrono::milliseconds(500),
    .max_line = kLineMax,
    .stderr_tail = false,
    .read_errors = ReadErrorReport::kIgnore,
    .raw_lines = false,
    .make_run = MakeRun<cursorRun>,
};

BackendPtr NewCursorBackend(Config cfg) { return std::make_shared<OneShotBackend>(kCursorRow, std::move(cfg)); }

// Removes one leading stream marker: `stderr: {"type":"x"}` and `STDOUT {"type":"x"}` both become
// `{"type":"x"}`, and a bare "stdout" becomes empty. The returned view points into `line`, so the
// caller's text must outlive it.
std::string_view NormalizeCursorStreamLine(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty()) return line;
  re2::StringPiece in(line.data(), line.size());
  if (re2::RE2::Consume(&in, cursorStreamPrefixRe)) line = base::TrimSpace(std::string_view(in.data(), in.size()));
  return line;
}

// The working directory is passed as `--workspace` only when one is set. Custom arguments go last,
// after the filter has removed those in kCursorBlockedArgs, such as an `--output-format` that
// would change what HandleLine has to parse.
std::vector<std::string> BuildCursorArgs(const std::string& prompt, const base::Logger& logger, const ExecOptions& o) {
  std::vector<std::string> a = {"-p", prompt, "--output-format", "stream-json", "--yolo"};
  if (!o.Cwd.empty()) a.insert(a.end(), {"--workspace", o.Cwd});
  if (!o.Model.empty()) a.insert(a.end(), {"--model", o.Model});
  if (!o.ResumeSessionID.empty()) a.insert(a.end(), {"--resume", o.ResumeSessionID});
  for (std::string& x : FilterCustomArgs(o.CustomArgs, kCursorBlockedArgs, logger)) a.push_back(std::move(x));
  return a;
}

}  // namespace corvane::agent
