// The Copilot driver: `copilot -p <prompt> --output-format json --allow-all
// --no-ask-user ...`, one event envelope per line.
#include "server/pkg/agent/oneshot.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

// `data` points into the parsed line, so an event must not outlive the Json it was decoded from;
// HandleLine keeps both on its stack for the one call. `session_id` and `exit_code` sit on the
// envelope, beside `data`, and are used for the "result" event.
struct copilotEvent {
  std::string type;
  const Json* data = nullptr;
  std::string session_id;
  int64_t exit_code = 0;
};

// A null line is refused here, since RecordReader would take null for an empty record. The `data`
// pointer and the strings come from one pass, and a member of the wrong kind, even one this event
// type does not use, makes the whole event undecodable.
bool decodeCopilotEvent(const Json& v, copilotEvent& ev) {
  if (!v.is_object()) return false;
  RecordReader d(v);
  d.String("type", ev.type);
  ev.data = d.Raw("data");
  d.String("sessionId", ev.session_id);
  d.Int64("exitCode", ev.exit_code);
  return d.Ok();
}

// Each line is applied at once to the run's state: output_, status_, error_, session_id_ and
// usage_ grow event by event, and messages go out on the way. Event types without a branch are
// ignored.
class copilotRun final : public OneShotRun {
 public:
  copilotRun(const OneShotRow& row, const Config& cfg, ExecOptions opts)
      : OneShotRun(row, cfg, std::move(opts)), model_(opts_.Model.empty() ? "copilot" : opts_.Model) {}

 protected:
  std::vector<std::string> Args(const std::string& prompt) override { return BuildCopilotArgs(prompt, logger_, opts_); }

  void HandleLine(std::string_view line) override {
    auto parsed = base::ParseJSON(line);
    copilotEvent ev;
    if (!parsed || !decodeCopilotEvent(*parsed, ev)) {
      const base::Error err =
          parsed ? base::Errorf("cannot decode {} as a copilot event", base::JSONKind(line)) : parsed.error();
      base::DefaultLogger().Warn("copilot event parse failed", {{"err", err}, {"line", std::string(line)}});
      return;
    }
    handleCopilotEvent(ev);
  }

 private:
  // Applies one event; the data of a type decodes into its shape or the
  // event does nothing.
  void handleCopilotEvent(const copilotEvent& ev) {
    // Stands in for absent `data`. RecordReader takes null as an empty record, so such an event
    // decodes with zero values and the branches need no null check.
    static const Json kNull;
    const Json& data = ev.data != nullptr ? *ev.data : kNull;
    RecordReader d(data);
    if (ev.type == "session.start") {
      std::string session_id, model;
      d.String("sessionId", session_id);
      d.String("selectedModel", model);
      if (!d.Ok()) return;
      // An empty name keeps the model set so far, at first the configured one or "copilot".
      if (!model.empty()) model_ = std::move(model);
      if (!session_id.empty()) session_id_ = std::move(session_id);
    } else if (ev.type == "session.error" || ev.type == "session.warning") {
      std::string kind, message;
      // `kind` is read for its kind alone: a number here spoils the record and the event is
      // dropped.
      d.String(ev.type == "session.error" ? "errorType" : "warningType", kind);
      d.String("message", message);
      if (!d.Ok()) return;
      Message m;
      m.Type = kMessageLog;
      m.Level = ev.type == "session.error" ? "error" : "warn";
      // Copied and not moved, because the error case below still moves the same text into error_.
      m.Content = message;
      // An error marks the run failed but does not end it. A later "result" with exit code 0
      // leaves the failure standing; one with another code adds that code to error_.
      if (ev.type == "session.error") {
        status_ = "failed";
        error_ = std::move(message);
      }
      Send(std::move(m));
    } else if (ev.type == "assistant.turn_start") {
      SendStatusRunning();
    } else if (ev.type == "assistant.message_delta") {
      std::string id, delta;
      d.String("messageId", id);
      d.String("deltaContent", delta);
      if (!d.Ok() || delta.empty()) return;
      // Appended first, as the next line moves the text away.
      output_ += delta;
      SendText(kMessageText, std::move(delta));
    } else if (ev.type == "assistant.message") {
      handleAssistantMessage(data);
    } else if (ev.type == "assistant.reasoning" || ev.type == "assistant.reasoning_delta") {
      std::string content, delta;
      d.String("content", content);
      d.String("deltaContent", delta);
      if (!d.Ok()) return;
      // A full text wins over a delta when an event carries both.
      std::string text = !content.empty() ? std::move(content) : std::move(delta);
      if (!text.empty()) SendText(kMessageThinking, std::move(text));
    } else if (ev.type == "tool.execution_complete") {
      handleToolComplete(data);
    } else if (ev.type == "result") {
      // The id is taken from the envelope here, not from `data`, and replaces the one from
      // "session.start".
      if (!ev.session_id.empty()) session_id_ = ev.session_id;
      if (ev.exit_code != 0) {
        status_ = "failed";
        error_ = WithCopilotExitCode(error_, ev.exit_code);
      }
    }
  }

  // Decodes the whole message before it changes output_ or sends anything, so one malformed tool
  // request drops the message complete and never leaves half of it applied. Reasoning is sent
  // ahead of the tool calls, which keep their order.
  void handleAssistantMessage(const Json& data) {
    RecordReader d(data);
    std::string unused, content, reasoning;
    d.String("messageId", unused);
    d.String("interactionId", unused);
    d.String("content", content);
    d.String("reasoningText", reasoning);
    int64_t output_tokens = 0;
    d.Int64("outputTokens", output_tokens);
    struct request {
      std::string call_id, name;
      // Points into the event's `data`, which stays alive until the tool calls are sent at the end
      // of this method.
      const Json* arguments;
    };
    std::vector<request> requests;
    if (const Json* reqs = d.Array("toolRequests")) {
      for (const Json& x : *reqs) {
        RecordReader dr(x);
        request r{"", "", dr.Raw("arguments")};
        dr.String("toolCallId", r.call_id);
        dr.String("name", r.name);
        dr.String("type", unused);
        dr.String("intentionSummary", unused);
        if (!dr.Ok()) return;
        requests.push_back(std::move(r));
      }
    }
    if (!d.Ok()) return;

    if (!content.empty()) {
      // Its deltas streamed this text already: the whole message takes
      // their place in the output, after a blank line between turns.
      if (output_.ends_with(content)) output_.resize(output_.size() - content.size());
      // With "One" from an earlier turn and deltas "Two", output_ is "OneTwo". The line above cuts
      // it to "One", this one makes it "One\n\n", and the append gives "One\n\nTwo".
      if (!output_.empty() && !output_.ends_with("\n\n")) output_ += "\n\n";
      output_ += content;
    }
    if (!reasoning.empty()) SendText(kMessageThinking, std::move(reasoning));
    // Tokens are booked under the model active now; a later change of model_ does not move them.
    // Zero or negative counts are skipped, so they create no usage entry.
    if (output_tokens > 0) AddCount(usage_[model_].OutputTokens, output_tokens);
    for (request& r : requests) SendToolUse(std::move(r.name), std::move(r.call_id), r.arguments);
  }

  void handleToolComplete(const Json& data) {
    RecordReader d(data);
    std::string call_id, model, unused;
    bool success = false;
    d.String("toolCallId", call_id);
    d.String("model", model);
    d.String("interactionId", unused);
    d.Bool("success", success);
    // Optional, to tell a missing object from an empty text: an error object without a message
    // still gives "Error: ", while no error object at all falls back to the result's content.
    std::optional<std::string> result_content, error_message;
    if (const Json* r = d.Object("result")) {
      RecordReader dr(*r);
      std::string content;
      dr.String("content", content);
      dr.String("detailedContent", unused);
      if (!dr.Ok()) return;
      result_content = std::move(content);
    }
    if (const Json* e = d.Object("error")) {
      RecordReader de(*e);
      std::string message;
      de.String("message", message);
      if (!de.Ok()) return;
      error_message = std::move(message);
    }
    if (!d.Ok()) return;
    // Affects the output tokens of the messages that follow, not those already booked.
    if (!model.empty()) model_ = std::move(model);
    std::string output;
    if (success) {
      output = result_content.value_or("");
    } else if (error_message) {
      output = "Error: " + *error_message;
    } else {
      output = result_content.value_or("");
    }
    SendToolResult("", std::move(call_id), std::move(output));
  }

  std::string model_;  // the active model: where output tokens are booked
};

}  // namespace

const OneShotRow kCopilotRow{
    .program = "copilot",
    .label = "copilot",
    .pipe_label = "copilot",
    .stderr_prefix = "[copilot:stderr] ",
    .wait_delay = std::chrono::seconds(10),
    .max_line = kLineMax,
    .stderr_tail = true,
    .read_errors = ReadErrorReport::kLogProcessWide,
    .raw_lines = false,
    .make_run = MakeRun<copilotRun>,
};

BackendPtr NewCopilotBackend(Config cfg) { return std::make_shared<OneShotBackend>(kCopilotRow, std::move(cfg)); }

// The filtered custom arguments come last. The output format and `--resume` are in
// kCopilotBlockedArgs, so a custom argument cannot change the line format HandleLine parses or the
// session chosen here.
std::vector<std::string> BuildCopilotArgs(const std::string& prompt, const base::Logger& logger, const ExecOptions& o) {
  std::vector<std::string> a = PromptFlagArgs(prompt);
  a.insert(a.end(), {"--output-format", "json", "--allow-all", "--no-ask-user"});
  if (!o.Model.empty()) a.insert(a.end(), {"--model", o.Model});
  if (!o.ResumeSessionID.empty()) a.insert(a.end(), {"--resume", o.ResumeSessionID});
  for (std::string& x : FilterCustomArgs(o.CustomArgs, kCopilotBlockedArgs, logger)) a.push_back(std::move(x));
  return a;
}

// Adds the exit code to an error text once. For code 2, a blank text gives "copilot exited with
// code 2", and "no access" gives "no access; copilot exited with code 2"; a text that already
// contains the phrase is only trimmed.
std::string WithCopilotExitCode(std::string_view error, int64_t code) {
  const std::string t = fmt::format("copilot exited with code {}", code);
  const std::string_view trimmed = base::TrimSpace(error);
  if (trimmed.empty()) return t;
  if (trimmed.find(t) != std::string_view::npos) return std::string(trimmed);
  return fmt::format("{}; {}", trimmed, t);
}

}  // namespace corvane::agent
