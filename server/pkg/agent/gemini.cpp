// The Gemini driver: `gemini -p <prompt> --yolo -o stream-json ...`, one
// JSON event per line.
#include "server/pkg/agent/oneshot.h"
#include "server/pkg/base/json.h"

namespace corvane::agent {
namespace {

using base::Json;

// BuildGeminiEnv sets this to "true" unless the configured environment already names it.
constexpr std::string_view kTrustWorkspaceVar = "GEMINI_CLI_TRUST_WORKSPACE";

struct geminiModelStats {
  int64_t input = 0, output = 0, cached = 0;
};

// One flat record serves every event type; fields the line lacks keep their defaults, and
// HandleLine picks the relevant ones by type. parameters is borrowed, not owned, so the parsed
// line must stay alive while the event is in use.
struct geminiStreamEvent {
  std::string type;
  std::string session_id;
  std::string role;
  std::string content;
  std::string tool_name;
  std::string tool_id;
  const Json* parameters = nullptr;
  std::string status;
  std::string output;
  std::string message;
  bool has_error = false;
  std::string error_message;
  bool has_stats = false;
  std::vector<std::pair<std::string, geminiModelStats>> models;
};

// The total is read through the same reader, whose Ok() decides the result, but it is not kept:
// usage is counted from the three separate figures.
bool decodeModelStats(const Json& v, geminiModelStats& s) {
  RecordReader d(v);
  int64_t total = 0;
  d.Int64("total_tokens", total);
  d.Int64("input_tokens", s.input);
  d.Int64("output_tokens", s.output);
  d.Int64("cached", s.cached);
  return d.Ok();
}

// On false the event may be half filled, so the caller must drop it. A failure in the nested error
// object, in the stats or in a single model's entry rejects the whole line, not just that part.
bool decodeGeminiEvent(const Json& v, geminiStreamEvent& ev) {
  RecordReader d(v);
  bool delta = false;
  d.String("type", ev.type);
  d.String("session_id", ev.session_id);
  d.String("role", ev.role);
  d.String("content", ev.content);
  d.Bool("delta", delta);
  d.String("tool_name", ev.tool_name);
  d.String("tool_id", ev.tool_id);
  ev.parameters = d.Raw("parameters");
  d.String("status", ev.status);
  d.String("output", ev.output);
  d.String("message", ev.message);
  if (const Json* e = d.Object("error")) {
    RecordReader de(*e);
    de.String("message", ev.error_message);
    if (!de.Ok()) return false;
    // Set apart from the text, so that an error object with an empty message still differs from no
    // error object at all.
    ev.has_error = true;
  }
  if (const Json* st = d.Object("stats")) {
    RecordReader ds(*st);
    int64_t n = 0;
    // These overall figures are read into a scratch variable and dropped; the usage totals come
    // from the per-model entries below.
    for (const char* key : {"total_tokens", "input_tokens", "output_tokens", "duration_ms", "tool_calls"}) {
      ds.Int64(key, n);
    }
    if (const Json* models = ds.Object("models")) {
      for (const auto& [name, stats] : models->items()) {
        geminiModelStats s;
        if (!decodeModelStats(stats, s)) return false;
        ev.models.emplace_back(name, s);
      }
    }
    if (!ds.Ok()) return false;
    ev.has_stats = true;
  }
  return d.Ok();
}

class geminiRun final : public OneShotRun {
 public:
  using OneShotRun::OneShotRun;

 protected:
  std::vector<std::string> Args(const std::string& prompt) override { return BuildGeminiArgs(prompt, logger_, opts_); }
  std::vector<std::string> Env() override { return BuildGeminiEnv(cfg_.Env); }

  void HandleLine(std::string_view line) override {
    auto parsed = base::ParseJSON(line);
    if (!parsed) return;
    geminiStreamEvent ev;
    if (!decodeGeminiEvent(*parsed, ev)) return;
    if (ev.type == "init") {
      // Stored before the running status goes out, so the id is already in place when that is
      // sent.
      session_id_ = ev.session_id;
      SendStatusRunning();
    } else if (ev.type == "message") {
      if (ev.role == "assistant" && !ev.content.empty()) {
        // Append before the move below, which gives the text away. Messages "Hel" and "lo" leave
        // "Hello" in output_ and send two separate texts.
        output_ += ev.content;
        SendText(kMessageText, std::move(ev.content));
      }
    } else if (ev.type == "tool_use") {
      SendToolUse(std::move(ev.tool_name), std::move(ev.tool_id), ev.parameters);
    } else if (ev.type == "tool_result") {
      // The event is passed on without a tool name; the id is what ties it to the earlier
      // tool_use.
      SendToolResult("", std::move(ev.tool_id), std::move(ev.output));
    } else if (ev.type == "error") {
      // Kept for a later "result" event, and copied before the text is moved out.
      last_error_event_ = ev.message;
      SendText(kMessageError, std::move(ev.message));
    } else if (ev.type == "result") {
      // A blocked, cut-off or empty answer ends with an "error" event and a
      // "result" of status "error" without an error object, and the program
      // exits 0: that run failed all the same.
      if (ev.status == "error") {
        status_ = "failed";
        // An error object wins even when its message is empty. Otherwise the last "error" event
        // supplies the text, which is empty if none came.
        error_ = ev.has_error ? ev.error_message : last_error_event_;
      }
      // Runs for failed results too. Counts are added, not assigned: inputs of 100 and 10 for one
      // model in two results make 110.
      for (const auto& [model, s] : ev.models) {
        TokenUsage& t = usage_[model];
        AddCount(t.InputTokens, s.input);
        AddCount(t.OutputTokens, s.output);
        AddCount(t.CacheReadTokens, s.cached);
      }
    }
  }

 private:
  std::string last_error_event_;  // the text of the last "error" event
};

}  // namespace

const OneShotRow kGeminiRow{
    .program = "gemini",
    .label = "gemini",
    .pipe_label = "gemini",
    .stderr_prefix = "[gemini:stderr] ",
    .wait_delay = std::chrono::seconds(10),
    .max_line = kLineMax,
    .stderr_tail = false,
    .read_errors = ReadErrorReport::kIgnore,
    .raw_lines = false,
    .make_run = MakeRun<geminiRun>,
};

BackendPtr NewGeminiBackend(Config cfg) { return std::make_shared<OneShotBackend>(kGeminiRow, std::move(cfg)); }

// stream-json is required, since HandleLine drops lines that do not parse as JSON. Model "flash"
// and session "s1" give the prompt arguments, then --yolo -o stream-json -m flash -r s1, with the
// custom arguments that pass the filter last.
std::vector<std::string> BuildGeminiArgs(const std::string& prompt, const base::Logger& logger, const ExecOptions& o) {
  std::vector<std::string> a = PromptFlagArgs(prompt);
  a.insert(a.end(), {"--yolo", "-o", "stream-json"});
  if (!o.Model.empty()) a.insert(a.end(), {"-m", o.Model});
  if (!o.ResumeSessionID.empty()) a.insert(a.end(), {"-r", o.ResumeSessionID});
  for (std::string& x : FilterCustomArgs(o.CustomArgs, kGeminiBlockedArgs, logger)) a.push_back(std::move(x));
  return a;
}

std::vector<std::string> BuildGeminiEnv(const std::map<std::string, std::string>& env) {
  // Presence decides, not the value: a configured "false" or empty string is passed on unchanged.
  if (env.contains(std::string(kTrustWorkspaceVar))) return BuildEnv(env);
  std::map<std::string, std::string> with = env;
  with[std::string(kTrustWorkspaceVar)] = "true";
  return BuildEnv(with);
}

}  // namespace corvane::agent
