// The OpenClaw driver: `openclaw agent [--local] --json --session-id <id>
// ... --message <text>`, behind a check of the program's version. The whole
// output is read first, then taken as one result document, as event lines,
// or as plain text.
#include <algorithm>
#include <cstring>

#include <re2/re2.h>

#include "server/pkg/agent/oneshot.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

// Unanchored, with one group per number, so text around the version does not matter: "openclaw
// v1.12.3-beta" gives 1, 12 and 3.
const re2::RE2 openclawVersionPattern(R"((\d+)\.(\d+)\.(\d+))");

// How long the version probe's output may stay open after the program
// exited (a helper it left behind must not hold up the run).
constexpr std::chrono::milliseconds kVersionPipeGrace{1000};

// Token counts of one usage object or of the run so far. A set without a positive count is treated
// as "not reported": it leaves the totals of earlier event lines alone and adds no Usage entry to
// the Result.
struct openclawUsage {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;

  [[nodiscard]] bool AnyPositive() const { return input > 0 || output > 0 || cache_read > 0 || cache_write > 0; }
};

// Reads the usage of step_finish events as well as that of a result document's agentMeta, so a
// further key spelling has to be added just here.
openclawUsage parseOpenclawUsage(const Json& u) {
  openclawUsage out;
  out.input = FirstCount(u, {"input", "inputTokens", "input_tokens"});
  out.output = FirstCount(u, {"output", "outputTokens", "output_tokens"});
  out.cache_read =
      FirstCount(u, {"cacheRead", "cachedInputTokens", "cached_input_tokens", "cache_read", "cache_read_input_tokens"});
  out.cache_write =
      FirstCount(u, {"cacheWrite", "cacheCreationInputTokens", "cache_creation_input_tokens", "cache_write"});
  return out;
}

// One decoded event line. input and usage point into the Json given to tryParseOpenclawEvent, so
// that value must outlive the event; processOutput keeps both within one loop step.
struct openclawEvent {
  std::string type;
  std::string session_id;
  std::string text;
  std::string tool;
  std::string call_id;
  const Json* input = nullptr;
  const Json* usage = nullptr;
  std::string phase;
  // "error": {"name", "data": {"message"}, "message"}
  bool has_error = false;
  std::string error_name, error_data_message, error_message;
  std::string message;

  // The first non-empty of error.data.message, error.message, error.name,
  // text, message.
  [[nodiscard]] std::string ErrorMessage() const {
    // The more specific text wins: with data.message "quota" and name "APIError" the result is
    // "quota". The fixed text below keeps a failed run from having an empty error.
    for (const std::string* s : {&error_data_message, &error_message, &error_name, &text, &message}) {
      if (!s->empty()) return *s;
    }
    return "unknown openclaw error";
  }
};

// A JSON object with a non-empty "type" that decodes as an event.
bool tryParseOpenclawEvent(const Json& v, openclawEvent& ev) {
  if (!v.is_object()) return false;
  // Fields are stored as they are read, so ev may be half filled when this returns false; use it
  // after true only.
  RecordReader d(v);
  d.String("type", ev.type);
  d.String("sessionId", ev.session_id);
  d.String("text", ev.text);
  d.String("tool", ev.tool);
  d.String("callId", ev.call_id);
  ev.input = d.Raw("input");
  ev.usage = d.Object("usage");
  d.String("phase", ev.phase);
  if (const Json* e = d.Object("error")) {
    RecordReader de(*e);
    de.String("name", ev.error_name);
    if (const Json* data = de.Object("data")) {
      RecordReader dd(*data);
      dd.String("message", ev.error_data_message);
      if (!dd.Ok()) return false;
    }
    de.String("message", ev.error_message);
    // The nested reader is a separate object with its own verdict, so it is checked before d's. A
    // badly typed error object rejects the whole line, which processOutput then tries as a result
    // document and last as plain text.
    if (!de.Ok()) return false;
    ev.has_error = true;
  }
  d.String("message", ev.message);
  return d.Ok() && !ev.type.empty();
}

struct openclawResult {
  std::vector<std::string> payload_texts;
  std::string session_id;
  std::string model;
  openclawUsage usage;
};

// A JSON object that decodes as a result document and has a "payloads"
// array (an empty one counts) or a non-zero "durationMs".
bool tryParseOpenclawResult(const Json& v, openclawResult& res) {
  if (!v.is_object()) return false;
  RecordReader d(v);
  const Json* payloads = d.Array("payloads");
  if (payloads != nullptr) {
    for (const Json& p : *payloads) {
      RecordReader dp(p);
      std::string text;
      dp.String("text", text);
      if (!dp.Ok()) return false;
      // Empty texts are kept here; applyResult skips them.
      res.payload_texts.push_back(std::move(text));
    }
  }
  int64_t duration_ms = 0;
  if (const Json* meta = d.Object("meta")) {
    RecordReader dm(*meta);
    dm.Int64("durationMs", duration_ms);
    if (const Json* am = dm.Object("agentMeta")) {
      // A map of any values: its keys match exactly.
      if (auto s = am->find("sessionId"); s != am->end() && s->is_string()) res.session_id = s->get<std::string>();
      if (auto m = am->find("model"); m != am->end() && m->is_string()) {
        // Trimmed, so that a name made of blanks counts as missing when FillResult picks the Usage
        // key.
        res.model = std::string(base::TrimSpace(m->get_ref<const std::string&>()));
      }
      if (auto u = am->find("usage"); u != am->end() && u->is_object()) res.usage = parseOpenclawUsage(*u);
    }
    if (!dm.Ok()) return false;
  }
  // Keeps unrelated JSON from being taken as an empty answer: {"payloads":[]} passes, as does a
  // durationMs of 5 without payloads, while {} and {"meta":{"durationMs":0}} are refused.
  return d.Ok() && (payloads != nullptr || duration_ms != 0);
}

bool tryParseOpenclawResultText(std::string_view text, openclawResult& res) {
  auto v = base::ParseJSON(text);
  return v && tryParseOpenclawResult(*v, res);
}

// The whole output as one result document: all of it, else from the first
// line that begins with "{" to the end.
std::optional<openclawResult> parseWholeBufferOpenclawResult(std::string_view output) {
  const std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.empty()) return std::nullopt;
  openclawResult res;
  if (tryParseOpenclawResultText(trimmed, res)) return res;
  // Text may stand before the document: for "starting" followed by a line with the document, the
  // parse above fails and the one below begins at line two. Just the first line with "{" is tried.
  // Several event lines in a row are not one JSON value, so they fail here too and go on to the
  // line pass.
  std::size_t pos = 0;
  while (pos <= trimmed.size()) {
    std::size_t nl = trimmed.find('\n', pos);
    if (nl == std::string_view::npos) nl = trimmed.size();
    if (base::TrimSpace(trimmed.substr(pos, nl - pos)).starts_with('{')) {
      // A fresh object, because the failed attempt above may have left texts in res.
      openclawResult from_line;
      if (tryParseOpenclawResultText(base::TrimSpace(trimmed.substr(pos)), from_line)) return from_line;
      return std::nullopt;
    }
    // After the last line nl equals the size, so pos passes it and the loop ends.
    pos = nl + 1;
  }
  return std::nullopt;
}

// One run: version check, choice of the session id, argument list, reading, usage entry. The steps
// hand over through session_arg_, model_ and totals_ here and through the base's status_, error_,
// output_ and session_id_. Nothing is parsed until stdout has ended, so messages go out after the
// program closed its output, not while it works.
class openclawRun final : public OneShotRun {
 public:
  using OneShotRun::OneShotRun;

 protected:
  // The program's version, on every run: its output may name any version.
  base::Result<> BeforeRunContext(const base::Context& ctx) override {
    // A program that hangs on "--version" must not hold up Execute past the
    // run's own limit.
    auto [probe_ctx, release] = RunContext(ctx, opts_.Timeout);
    Command cmd;
    cmd.program = program_;
    cmd.args = {"--version"};
    StopPlan plan = cfg_.Stop;
    // The shorter grace wins: a configured 5 s becomes 1 s, while 200 ms stays. plan is a copy, so
    // the main run keeps its own value.
    plan.pipe_grace = std::min(plan.pipe_grace, kVersionPipeGrace);
    auto out = RunProbe(probe_ctx, std::move(cmd), true, plan);
    // Asked before release(), which gives up probe_ctx; asked later, our own release could pass
    // for a timeout or a cancellation.
    std::optional<base::Error> ended = probe_ctx.Err();
    release();
    if (!out) {
      // If the context ended, the probe's failure is just a consequence, so the context's error is
      // reported and wrapped as the cause.
      const base::Error& cause = ended ? *ended : out.error();
      return base::Fail(base::Error::Wrapped(fmt::format("openclaw --version failed: {}", cause.text()), cause));
    }
    std::string major, minor, patch;
    if (!re2::RE2::PartialMatch(*out, openclawVersionPattern, &major, &minor, &patch)) {
      return base::Fail("could not parse openclaw version from output: {}", base::Quote(base::TrimSpace(*out)));
    }
    const std::string version = fmt::format("{}.{}.{}", major, minor, patch);
    if (CompareOpenclawVersion(version, kOpenclawMinVersion) < 0) {
      return base::Fail(
          "openclaw {} is below the minimum supported version {}. Run `openclaw update` to upgrade and try again.",
          version, kOpenclawMinVersion);
    }
    return {};
  }

  // Args() passes session_arg_ on, so this has to run before it. A resumed session keeps its id; a
  // new one is named after the clock in nanoseconds, which makes two runs unlikely to share a
  // name.
  base::Result<> AfterRunContext() override {
    session_arg_ = opts_.ResumeSessionID;
    if (session_arg_.empty()) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      session_arg_ = fmt::format("vantrel-{}", ns);
    }
    return {};
  }

  std::vector<std::string> Args(const std::string& prompt) override {
    return BuildOpenclawArgs(prompt, session_arg_, logger_, opts_);
  }

  // Collects everything because a result document may span many lines. A read error fails the run
  // without parsing what had arrived.
  void ReadOutput() override {
    std::string all;
    std::unique_ptr<char[]> buf(new char[kLineBufferStart]);
    for (;;) {
      auto got = ReadStdout(buf.get(), kLineBufferStart);
      if (!got) {
        status_ = "failed";
        error_ = fmt::format("read stdout: {}", got.error().text());
        return;
      }
      // Zero bytes mean the end of the stream.
      if (*got == 0) break;
      all.append(buf.get(), *got);
    }
    processOutput(all);
  }

  // The counts are filed under the model the program reported, else the one asked for, else
  // "unknown". With no positive count there is no entry, so missing numbers do not show up as a
  // usage of zero.
  void FillResult(Result& r) override {
    if (totals_.AnyPositive()) {
      r.Usage[!model_.empty()        ? model_
              : !opts_.Model.empty() ? opts_.Model
                                     : "unknown"] =
          TokenUsage{totals_.input, totals_.output, totals_.cache_read, totals_.cache_write};
    }
  }

 private:
  // Goes from the strictest form to the loosest: one document, then line by line, then plain text.
  // Plain lines become the answer only if no line was recognised; beside events they are just
  // logged.
  void processOutput(const std::string& raw) {
    std::string repaired;
    // The view may point into repaired, which therefore has to live as long as the view is used.
    const std::string_view all = base::ValidUTF8View(raw, repaired);
    if (auto doc = parseWholeBufferOpenclawResult(all)) {
      applyResult(*doc, true);
      return;
    }
    bool events_seen = false;
    std::size_t pos = 0;
    LineReader lines(
        [&](char* buf, std::size_t n) -> base::Result<std::size_t> {
          // Serves the text from memory in the way a pipe would: pieces of at most n bytes, and 0
          // once pos has reached the end.
          const std::size_t k = std::min(n, all.size() - pos);
          std::memcpy(buf, all.data() + pos, k);
          pos += k;
          return k;
        },
        kLineBufferStart, kLineMax);
    std::vector<std::string> kept;  // the plain lines (the reader's views do not last)
    for (;;) {
      auto next = lines.Next();
      if (!next) {
        status_ = "failed";
        error_ = fmt::format("read stdout: {}", next.error().text());
        // Lines before the failing one have already been applied, so what they left is cleared and
        // the run ends as a plain failure. Messages already sent stay sent.
        output_.clear();
        session_id_.clear();
        totals_ = {};
        model_.clear();
        return;
      }
      if (!*next) break;
      const std::string_view line = base::TrimSpace(**next);
      if (line.empty()) continue;
      auto v = base::ParseJSON(line);
      openclawEvent ev;
      // Events are tried first, so an object with both "type" and "payloads" is an event. A type
      // that applyEvent does not know changes nothing there but still counts as seen.
      if (v && tryParseOpenclawEvent(*v, ev)) {
        events_seen = true;
        if (!ev.session_id.empty()) session_id_ = ev.session_id;
        applyEvent(ev);
        continue;
      }
      openclawResult doc;
      if (v && tryParseOpenclawResult(*v, doc)) {
        events_seen = true;
        applyResult(doc, false);
        continue;
      }
      logger_.Debug(fmt::format("[openclaw:stdout] {}", line));
      kept.emplace_back(line);
    }
    if (events_seen) return;
    std::string text;
    for (const std::string& l : kept) {
      if (!text.empty()) text += '\n';
      text += l;
    }
    text = std::string(base::TrimSpace(text));
    if (text.empty()) {
      status_ = "failed";
      error_ = "openclaw returned no parseable output";
      return;
    }
    output_ = std::move(text);
  }

  // An error event does not stop the line pass: later lines are still applied, and a later failure
  // replaces the text in error_.
  void applyEvent(const openclawEvent& ev) {
    if (ev.type == "text") {
      if (!ev.text.empty()) {
        output_ += ev.text;
        SendText(kMessageText, ev.text);
      }
    } else if (ev.type == "tool_use") {
      SendToolUse(ev.tool, ev.call_id, ev.input);
    } else if (ev.type == "tool_result") {
      SendToolResult(ev.tool, ev.call_id, ev.text);
    } else if (ev.type == "step_start") {
      SendStatusRunning();
    } else if (ev.type == "step_finish") {
      if (ev.usage != nullptr) {
        const openclawUsage u = parseOpenclawUsage(*ev.usage);
        // Steps add up: inputs of 100 and then 50 give 150.
        AddCount(totals_.input, u.input);
        AddCount(totals_.output, u.output);
        AddCount(totals_.cache_read, u.cache_read);
        AddCount(totals_.cache_write, u.cache_write);
      }
    } else if (ev.type == "error") {
      fail(ev.ErrorMessage(), [&](const std::string& text) {
        logger_.Warn("openclaw error event", {{"error", text}});
      });
    } else if (ev.type == "lifecycle") {
      // Other phases are passed over, so ordinary progress does not fail the run.
      if (ev.phase == "error" || ev.phase == "failed" || ev.phase == "cancelled") {
        fail(ev.ErrorMessage(), [&](const std::string& text) {
          logger_.Warn("openclaw lifecycle failure", {{"phase", ev.phase}, {"error", text}});
        });
      }
    }
  }

  // The caller supplies the log call because the two kinds of failure log different fields. text
  // is moved into error_ at the end, so logging and sending must come first.
  template <class Log>
  void fail(std::string text, Log log) {
    log(text);
    SendText(kMessageError, text);
    status_ = "failed";
    error_ = std::move(text);
  }

  // A document found by the whole-output pass makes the outcome; one among
  // event lines adds its texts and replaces counts, session and model it
  // names.
  void applyResult(const openclawResult& doc, bool whole) {
    for (const std::string& text : doc.payload_texts) {
      if (text.empty()) continue;
      output_ += text;
      SendText(kMessageText, text);
    }
    // No event has been applied before a whole document, so its values are taken as they are,
    // empty ones included.
    if (whole) {
      session_id_ = doc.session_id;
      model_ = doc.model;
      totals_ = doc.usage;
      return;
    }
    // Replaces instead of adding: after steps with 150 input tokens, a document that says 170
    // leaves 170, not 320.
    if (doc.usage.AnyPositive()) totals_ = doc.usage;
    if (!doc.session_id.empty()) session_id_ = doc.session_id;
    if (!doc.model.empty()) model_ = doc.model;
  }

  std::string session_arg_;
  std::string model_;
  openclawUsage totals_;
};

// Compares decimal texts of any length as numbers.
int compareDecimal(std::string_view a, std::string_view b) {
  // Once leading zeros are gone, the longer text is the larger number: "10" beats "9" by length,
  // and "007" equals "7". Nothing is converted to an integer, so a long number cannot overflow.
  // Both texts must consist of digits.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

// The fixed settings with which the shared OneShotBackend runs this program; make_run ties them to
// openclawRun.
const OneShotRow kOpenclawRow{
    .program = "openclaw",
    .label = "openclaw",
    .pipe_label = "openclaw",
    .stderr_prefix = "[openclaw:stderr] ",
    .wait_delay = std::chrono::seconds(10),
    .max_line = kLineMax,
    .stderr_tail = false,
    .read_errors = ReadErrorReport::kIgnore,  // its own ReadOutput fails the run
    .raw_lines = false,
    .make_run = MakeRun<openclawRun>,
};

BackendPtr NewOpenclawBackend(Config cfg) { return std::make_shared<OneShotBackend>(kOpenclawRow, std::move(cfg)); }

// Returns -1, 0 or 1 from major, minor and patch, compared as numbers: "1.10.0" is above "1.9.3".
// A missing part counts as 0, so "1.2" equals "1.2.0", and what follows a third dot is ignored.
int CompareOpenclawVersion(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<std::string_view> out;
    for (int i = 0; i < 3; ++i) {
      const std::size_t dot = v.find('.');
      out.push_back(v.substr(0, dot));
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    return out;
  };
  const auto pa = parts(a), pb = parts(b);
  for (int i = 0; i < 3; ++i) {
    if (int c = compareDecimal(pa[i].empty() ? "0" : pa[i], pb[i].empty() ? "0" : pb[i]); c != 0) return c;
  }
  return 0;
}

std::vector<std::string> BuildOpenclawArgs(const std::string& prompt, const std::string& session_id,
                                           const base::Logger& logger, const ExecOptions& o) {
  std::vector<std::string> a = {"agent"};
  // Modes other than "gateway", the empty one included, run locally.
  if (o.OpenclawMode != "gateway") a.emplace_back("--local");
  a.insert(a.end(), {"--json", "--session-id", session_id});
  if (o.Timeout > base::Duration::zero()) {
    a.insert(a.end(),
             {"--timeout", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.Timeout).count())});
  }
  std::vector<std::string> custom = FilterCustomArgs(o.CustomArgs, kOpenclawBlockedArgs, logger);
  // The model is passed as --agent. A custom "--agent x" or "--agent=x" takes its place, so the
  // flag is not given twice; the filtered list is searched because a dropped argument does not
  // reach the program.
  if (!o.Model.empty()) {
    const bool has_agent = std::any_of(
        custom.begin(), custom.end(), [](const std::string& x) { return x == "--agent" || x.starts_with("--agent="); });
    if (!has_agent) a.insert(a.end(), {"--agent", o.Model});
  }
  for (std::string& x : custom) a.push_back(std::move(x));
  a.emplace_back("--message");
  // The system prompt travels inside the message: "Be brief" and "Hi" become "Be brief", an empty
  // line, "Hi".
  a.push_back(o.SystemPrompt.empty() ? prompt : o.SystemPrompt + "\n\n" + prompt);
  return a;
}

}  // namespace corvane::agent
