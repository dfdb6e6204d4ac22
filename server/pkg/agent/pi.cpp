// The Pi driver: `pi -p --mode json --session <file> ...`, one JSON event
// per line; the answer text goes through a streaming sanitiser that drops
// model control tokens and inline tool-call markup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <re2/re2.h>

#include "server/pkg/agent/oneshot.h"
#include "server/pkg/base/fs.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

// An opening token "<|word>" with the word characters after it, or a closing
// one "<word|>".
const re2::RE2 piControlTokenRE(R"(<\|[A-Za-z0-9_-]+>[A-Za-z0-9_-]*|<[A-Za-z0-9_-]+\|>)");

constexpr std::string_view kCallPrefix = "call:";
constexpr std::string_view kResponsePrefix = "response:";
// Opens and closes a string token inside tool markup.
constexpr std::string_view kStringDelimiter = "<|\"|>";
constexpr std::string_view kToolCallClose = "<tool_call|>";
// The longest tail held because it may begin a control token.
constexpr std::size_t kControlTokenHold = 64;

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string removeControlTokens(std::string s) {
  if (s.find('<') != std::string::npos) re2::RE2::GlobalReplace(&s, piControlTokenRE, "");
  return s;
}

// Whether `tail` (from a "<" on) may still grow into a control token.
bool looksLikePiControlTokenPrefix(std::string_view tail) {
  if (tail.empty() || tail.front() != '<' || tail.size() > kControlTokenHold) return false;
  for (char c : tail.substr(1)) {
    if (!isNameChar(c) && c != '|' && c != '>') return false;
  }
  return true;
}

// How much of `t` can be released while more text may still come: all but a
// tail that may begin a markup prefix or a control token.
std::size_t safePiTextEmitLen(std::string_view t) {
  std::size_t hold = 0;
  for (std::string_view prefix : {kCallPrefix, kResponsePrefix}) {
    for (std::size_t k = std::min(prefix.size() - 1, t.size()); k > hold; --k) {
      if (t.ends_with(prefix.substr(0, k))) {
        hold = k;
        break;
      }
    }
  }
  // Only the last kControlTokenHold bytes can hold a tail that is held.
  const std::size_t from = t.size() > kControlTokenHold ? t.size() - kControlTokenHold : 0;
  const std::size_t lt = t.rfind('<');
  if (lt != std::string_view::npos && lt >= from) {
    std::string_view tail = t.substr(lt);
    if (looksLikePiControlTokenPrefix(tail) && tail.size() > hold) hold = tail.size();
  }
  return t.size() - hold;
}

// Walks tool markup that starts at `start` of `t` (the prefix of
// `prefix_len` bytes there), resuming at `scan` (positions relative to
// `start`). Returns the end of complete markup, relative to `start`, or
// nullopt with `scan` telling how far the walk got.
std::optional<std::size_t> scanPiToolMarkupEnd(std::string_view t, std::size_t start, std::size_t prefix_len,
                                               PiMarkupScan& scan) {
  const std::string_view m = t.substr(start);
  if (scan.phase == PiMarkupScan::kNever) return std::nullopt;
  if (scan.phase == PiMarkupScan::kName) {
    std::size_t j = std::max(scan.at, prefix_len);
    while (j < m.size() && isNameChar(m[j])) ++j;
    scan.at = j;
    if (j == m.size()) return std::nullopt;  // the name may go on
    if (j == prefix_len || m[j] != '{') {
      scan.phase = PiMarkupScan::kNever;
      return std::nullopt;
    }
    scan.phase = PiMarkupScan::kBody;
  }
  std::size_t j = scan.at;
  while (j < m.size()) {
    const std::string_view rest = m.substr(j);
    if (rest.starts_with(kStringDelimiter)) {
      scan.quoted = !scan.quoted;
      j += kStringDelimiter.size();
      continue;
    }
    // A delimiter may be cut by the end of the text: look again with more.
    if (rest.size() < kStringDelimiter.size() && kStringDelimiter.starts_with(rest)) break;
    if (!scan.quoted) {
      if (m[j] == '{') {
        ++scan.depth;
      } else if (m[j] == '}' && --scan.depth == 0) {
        std::size_t end = j + 1;
        if (m.substr(end).starts_with(kToolCallClose)) end += kToolCallClose.size();
        return end;
      }
    }
    ++j;
  }
  scan.at = j;
  return std::nullopt;
}

// The earliest markup prefix at or after a position, with the next
// occurrence of each prefix remembered, so that a text with many markups is
// still searched once.
class prefixFinder {
 public:
  explicit prefixFinder(std::string_view t, std::size_t from)
      : t_(t), call_(t.find(kCallPrefix, from)), response_(t.find(kResponsePrefix, from)) {}

  // Position and length of the earliest prefix at or after `i` (which only
  // grows from call to call).
  std::optional<std::pair<std::size_t, std::size_t>> Next(std::size_t i) {
    if (call_ != std::string_view::npos && call_ < i) call_ = t_.find(kCallPrefix, i);
    if (response_ != std::string_view::npos && response_ < i) response_ = t_.find(kResponsePrefix, i);
    if (call_ == std::string_view::npos && response_ == std::string_view::npos) return std::nullopt;
    if (call_ <= response_) return std::pair(call_, kCallPrefix.size());
    return std::pair(response_, kResponsePrefix.size());
  }

 private:
  std::string_view t_;
  std::size_t call_;
  std::size_t response_;
};

// One scan of `t`: the text released (control tokens still in) and where
// the pending text starts. `markup`: the walk of tool markup that starts `t`,
// to resume; on return, the walk of the markup that starts the pending text,
// if any.
struct piScan {
  std::string released;
  std::size_t pending_from;
};

piScan drainPiSanitizedText(std::string_view t, std::optional<PiMarkupScan>& markup) {
  piScan out{"", 0};
  std::size_t i = 0;
  if (markup) {
    const std::size_t prefix_len = t.starts_with(kCallPrefix) ? kCallPrefix.size() : kResponsePrefix.size();
    auto end = scanPiToolMarkupEnd(t, 0, prefix_len, *markup);
    if (!end) return out;
    i = *end;
    markup.reset();
  }
  prefixFinder finder(t, i);
  for (;;) {
    auto prefix = finder.Next(i);
    if (!prefix) {
      const std::string_view rest = t.substr(i);
      const std::size_t safe = safePiTextEmitLen(rest);
      out.released.append(rest.substr(0, safe));
      out.pending_from = i + safe;
      return out;
    }
    const auto [at, len] = *prefix;
    out.released.append(t.substr(i, at - i));
    PiMarkupScan scan;
    auto end = scanPiToolMarkupEnd(t, at, len, scan);
    if (!end) {
      out.pending_from = at;
      markup = scan;  // its positions count from the markup, which starts the pending text
      return out;
    }
    i = at + *end;
  }
}

// ---------------------------------------------------------------------------
// Events.

struct piAssistantMessageEvent {
  std::string type;
  std::string delta;
};

struct piStreamEvent {
  std::string type;
  std::optional<piAssistantMessageEvent> assistant;
  std::string tool_call_id;
  std::string tool_name;
  const Json* args = nullptr;
  std::optional<bool> success;
  std::string final_error;
};

bool decodePiEvent(const Json& v, piStreamEvent& ev) {
  RecordReader d(v);
  d.String("type", ev.type);
  if (const Json* a = d.Object("assistantMessageEvent")) {
    piAssistantMessageEvent e;
    RecordReader da(*a);
    da.String("type", e.type);
    da.String("delta", e.delta);
    if (!da.Ok()) return false;
    ev.assistant = std::move(e);
  }
  d.String("toolCallId", ev.tool_call_id);
  d.String("toolName", ev.tool_name);
  ev.args = d.Raw("args");
  bool is_error = false;
  d.Bool("isError", is_error);
  if (const Json* s = d.Raw("success"); s != nullptr && !s->is_null()) {
    bool ok = false;
    d.Bool("success", ok);
    ev.success = ok;
  }
  d.String("finalError", ev.final_error);
  return d.Ok();
}

// A value read as text: "" when absent, empty or null; a string's value;
// else its raw JSON, for an error's message with every outer double quote
// cut.
std::string decodePiString(std::optional<std::string_view> raw, const Json* v, bool trim_quotes) {
  if (!raw || raw->empty() || v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  std::string_view text = *raw;
  if (trim_quotes) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  }
  return std::string(text);
}

struct piUsage {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

bool decodePiMessage(const Json& v, std::string& model, std::optional<piUsage>& usage) {
  RecordReader d(v);
  std::string role;
  d.String("role", role);
  d.String("model", model);
  if (const Json* u = d.Object("usage")) {
    piUsage pu;
    int64_t total = 0;
    RecordReader du(*u);
    du.Int64("input", pu.input);
    du.Int64("output", pu.output);
    du.Int64("cacheRead", pu.cache_read);
    du.Int64("cacheWrite", pu.cache_write);
    du.Int64("totalTokens", total);
    if (!du.Ok()) return false;
    usage = pu;
  }
  return d.Ok();
}

// The session file exists afterwards; an existing one is left as it is.
// Sessions hold whole conversations: new directories are the owner's only
// (0700), new files too (0600).
base::Result<> ensurePiSessionFile(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = base::MkdirAll(path.substr(0, slash), 0700); !r) return r;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("open {}: {}", path, ErrnoText(errno));
  ::close(fd);
  return {};
}

class piRun final : public OneShotRun {
 public:
  using OneShotRun::OneShotRun;

 protected:
  base::Result<> BeforeRunContext(const base::Context& /*ctx*/) override {
    session_path_ = opts_.ResumeSessionID;
    if (session_path_.empty()) {
      const char* home = std::getenv("HOME");
      if (home == nullptr || *home == '\0') return base::Fail("pi session path: $HOME is not defined");
      session_path_ = NewPiSessionPath(home, std::chrono::system_clock::now());
    }
    if (auto r = ensurePiSessionFile(session_path_); !r) return base::Fail(r.error().Wrap("pi session file"));
    return {};
  }

  std::vector<std::string> Args(const std::string& prompt) override {
    return BuildPiArgs(prompt, session_path_, logger_, opts_);
  }

  // Always a pipe, closed at once, so that pi never waits for input; a
  // prompt it would take for an option or a file goes there instead (pi
  // joins piped input into its message).
  std::optional<std::string> Stdin(const std::string& prompt) override {
    return PiPromptOnStdin(prompt) ? prompt : std::string();
  }

  void HandleLine(std::string_view raw_line) override {
    std::string repaired;
    const std::string_view line = base::ValidUTF8View(raw_line, repaired);
    auto parsed = base::ParseJSON(line);
    if (!parsed) return;
    piStreamEvent ev;
    if (!decodePiEvent(*parsed, ev)) return;

    if (ev.type == "agent_start") {
      SendStatusRunning();
    } else if (ev.type == "message_update") {
      if (!ev.assistant) return;
      if (ev.assistant->type == "text_delta") {
        std::string released = text_.Drain(ev.assistant->delta);
        if (!released.empty()) {
          output_ += released;
          SendText(kMessageText, std::move(released));
        }
      } else if (ev.assistant->type == "thinking_delta" && !ev.assistant->delta.empty()) {
        SendText(kMessageThinking, std::move(ev.assistant->delta));
      }
    } else if (ev.type == "tool_execution_start") {
      SendToolUse(std::move(ev.tool_name), std::move(ev.tool_call_id), ev.args);
    } else if (ev.type == "tool_execution_end") {
      SendToolResult(
          "", std::move(ev.tool_call_id),
          decodePiString(base::RawMemberOfValid(line, "result"), base::FindMember(*parsed, "result"), false));
    } else if (ev.type == "turn_end") {
      const Json* msg = base::FindMember(*parsed, "message");
      if (msg == nullptr) return;
      std::string model;
      std::optional<piUsage> u;
      if (!decodePiMessage(*msg, model, u) || !u) return;
      TokenUsage& t = usage_[!model.empty() ? model : !opts_.Model.empty() ? opts_.Model : "unknown"];
      AddCount(t.InputTokens, u->input);
      AddCount(t.OutputTokens, u->output);
      AddCount(t.CacheReadTokens, u->cache_read);
      AddCount(t.CacheWriteTokens, u->cache_write);
    } else if (ev.type == "error") {
      std::string text =
          decodePiString(base::RawMemberOfValid(line, "message"), base::FindMember(*parsed, "message"), true);
      if (status_ == "completed") {
        status_ = "failed";
        error_ = text;
      }
      SendText(kMessageError, std::move(text));
    } else if (ev.type == "auto_retry_end") {
      if (!ev.success.value_or(false) && status_ == "completed") {
        status_ = "failed";
        error_ = !ev.final_error.empty() ? ev.final_error : "pi exhausted automatic retries";
      }
    }
  }

  void AfterOutput() override {
    std::string rest = text_.Flush();
    if (!rest.empty()) {
      output_ += rest;
      SendText(kMessageText, std::move(rest));
    }
  }

  void FillResult(Result& r) override {
    r.SessionID = session_path_;
    r.Usage = std::move(usage_);
  }

 private:
  std::string session_path_;
  PiTextBuffer text_;
};

}  // namespace

const OneShotRow kPiRow{
    .program = "pi",
    .label = "pi",
    .pipe_label = "pi",
    .stderr_prefix = "[pi:stderr] ",
    .wait_delay = std::chrono::seconds(10),
    .max_line = std::size_t{32} << 20,
    .stderr_tail = false,
    .read_errors = ReadErrorReport::kIgnore,
    .raw_lines = false,
    .make_run = MakeRun<piRun>,
};

BackendPtr NewPiBackend(Config cfg) { return std::make_shared<OneShotBackend>(kPiRow, std::move(cfg)); }

bool PiPromptOnStdin(std::string_view prompt) { return LooksLikeOption(prompt) || prompt.starts_with('@'); }

std::vector<std::string> BuildPiArgs(const std::string& prompt, const std::string& session_path,
                                     const base::Logger& logger, const ExecOptions& o) {
  std::vector<std::string> a = {"-p", "--mode", "json", "--session", session_path};
  const std::string_view model = base::TrimSpace(o.Model);
  if (const std::size_t slash = model.find('/'); slash == std::string_view::npos) {
    if (!model.empty()) a.insert(a.end(), {"--model", std::string(model)});
  } else {
    const std::string_view provider = base::TrimSpace(model.substr(0, slash));
    const std::string_view name = base::TrimSpace(model.substr(slash + 1));
    if (!provider.empty()) a.insert(a.end(), {"--provider", std::string(provider)});
    if (!name.empty()) a.insert(a.end(), {"--model", std::string(name)});
  }
  if (!o.SystemPrompt.empty()) a.insert(a.end(), {"--append-system-prompt", o.SystemPrompt});
  for (std::string& x : FilterCustomArgs(o.CustomArgs, kPiBlockedArgs, logger)) a.push_back(std::move(x));
  // pi has no end-of-options marker ("--" would be read as a flag's value):
  // such a prompt goes to standard input.
  if (!PiPromptOnStdin(prompt)) a.push_back(prompt);
  return a;
}

std::string NewPiSessionPath(std::string_view home, std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}/.vantrel/pi-sessions/{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}.jsonl", home, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

PiDrained DrainPiSanitizedText(std::string_view text) {
  std::optional<PiMarkupScan> markup;
  piScan s = drainPiSanitizedText(text, markup);
  return PiDrained{removeControlTokens(std::move(s.released)), std::string(text.substr(s.pending_from))};
}

std::string PiTextBuffer::Drain(std::string_view delta) {
  pending_.append(delta);
  piScan s = drainPiSanitizedText(pending_, markup_);
  pending_.erase(0, s.pending_from);
  return removeControlTokens(std::move(s.released));
}

std::string PiTextBuffer::Flush() {
  piScan s = drainPiSanitizedText(pending_, markup_);
  std::string out = removeControlTokens(std::move(s.released));
  out += removeControlTokens(pending_.substr(s.pending_from));
  pending_.clear();
  markup_.reset();
  return out;
}

}  // namespace corvane::agent
