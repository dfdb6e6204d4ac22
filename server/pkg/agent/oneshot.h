// The one-shot drivers: Pi, OpenClaw, Cursor, Copilot, Gemini and
// Antigravity. Each run is one child process that gets the prompt on its
// command line (Pi: sometimes on standard input) and answers on standard
// output until it ends.
//
// The six share one skeleton (oneshot.cpp): a driver is its row of the
// driver table (`OneShotRow`) and a run class (`OneShotRun`) whose hooks
// add the driver's own steps: the checks before the run context (Pi's
// session file, OpenClaw's version, Antigravity's model), its arguments and
// environment, the handling of each output line, Cursor's end of the run at
// its result, Antigravity's conversation id after the wait. Per run: the
// reader task, which owns the run state and sends the one result, and the
// closer (a callback on the run context) that ends the reading when the run
// context ends; Pi adds a writer task when its prompt goes to standard
// input.
//
// The pieces that the tests and benchmarks reach are declared here too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/pkg/agent/driver.h"
#include "server/pkg/base/task.h"

namespace corvane::agent {

class OneShotRun;

// What the skeleton does with an error that ended the reading of the output
// (the closer's interrupt included).
enum class ReadErrorReport {
  kIgnore,          // nothing
  kLogProcessWide,  // WARN "<label> stdout scanner error" {err}, process-wide logger
  kLogDriver,       // the same on the driver's logger
};

// One row of the driver table.
struct OneShotRow {
  std::string_view program;        // the default program name
  std::string_view label;          // the name in texts and logs
  std::string_view pipe_label;     // the name in "<x> stdout pipe: <cause>"
  std::string_view stderr_prefix;  // "[<x>:stderr] "
  // Once the run context ended or the child exited, how long the child's
  // outputs may stay open (at most `Config::Stop`'s pipe grace).
  std::chrono::milliseconds wait_delay;
  std::size_t max_line;
  bool stderr_tail;  // the last 2048 bytes of standard error end error texts
  ReadErrorReport read_errors;
  bool raw_lines;  // lines reach HandleLine untrimmed, blank ones too
  // A run of this driver.
  std::shared_ptr<OneShotRun> (*make_run)(const OneShotRow& row, const Config& cfg, ExecOptions opts);
};

extern const OneShotRow kPiRow;
extern const OneShotRow kOpenclawRow;
extern const OneShotRow kCursorRow;
extern const OneShotRow kCopilotRow;
extern const OneShotRow kGeminiRow;
extern const OneShotRow kAntigravityRow;

// A driver of the table; holds its Config (and its row) only.
class OneShotBackend final : public Backend {
 public:
  OneShotBackend(const OneShotRow& row, Config cfg) : row_(row), cfg_(std::move(cfg)) {}
  // Backend
  base::Result<Session> Execute(const base::Context& ctx, const std::string& prompt, ExecOptions opts) override;

 private:
  const OneShotRow& row_;
  const Config cfg_;
};

[[nodiscard]] BackendPtr NewPiBackend(Config cfg);
[[nodiscard]] BackendPtr NewOpenclawBackend(Config cfg);
[[nodiscard]] BackendPtr NewCursorBackend(Config cfg);
[[nodiscard]] BackendPtr NewCopilotBackend(Config cfg);
[[nodiscard]] BackendPtr NewGeminiBackend(Config cfg);
[[nodiscard]] BackendPtr NewAntigravityBackend(Config cfg);

// One run: the state the reader task owns and the driver's hooks. The
// skeleton calls the hooks in the order they are declared.
class OneShotRun {
 public:
  OneShotRun(const OneShotRow& row, const Config& cfg, ExecOptions opts)
      : row_(row), cfg_(cfg), opts_(std::move(opts)), logger_(cfg.Logger) {}
  virtual ~OneShotRun() = default;
  OneShotRun(const OneShotRun&) = delete;
  OneShotRun& operator=(const OneShotRun&) = delete;

 protected:
  // Before the run context exists; an error fails Execute as it is.
  virtual base::Result<> BeforeRunContext(const base::Context& /*ctx*/) { return {}; }
  // Right after the run context is made; an error fails Execute.
  virtual base::Result<> AfterRunContext() { return {}; }
  virtual std::vector<std::string> Args(const std::string& prompt) = 0;
  virtual std::vector<std::string> Env() { return BuildEnv(cfg_.Env); }
  // What standard input gets: nullopt, the null device; else a pipe that is
  // given the text and then closed (at once when the text is empty).
  virtual std::optional<std::string> Stdin(const std::string& /*prompt*/) { return std::nullopt; }
  // Reads the output. By default line by line into HandleLine: trimmed,
  // blank lines skipped (raw_lines: as read, all of them); a line past
  // max_line ends the reading and the rest is drained.
  virtual void ReadOutput();
  virtual void HandleLine(std::string_view /*line*/) {}
  // After the output ended, before the wait.
  virtual void AfterOutput() {}
  // After the wait, before the status rules.
  virtual void AfterWait() {}
  // Whether the run ended itself (EndRun): then a cancellation and an exit
  // failure are no longer reported.
  [[nodiscard]] virtual bool EndedItself() const { return false; }
  // What the result carries beyond status, output, error, duration and
  // session id; by default the usage map.
  virtual void FillResult(Result& r) { r.Usage = std::move(usage_); }
  // Once AfterRunContext succeeded: at the end of the run, or when Execute
  // fails after it.
  virtual void CleanUp() {}

  // For the hooks.
  void Send(Message m);
  void SendText(const char* type, std::string content);
  void SendStatusRunning();
  void SendToolUse(std::string tool, std::string call_id, const base::Json* input);
  void SendToolResult(std::string tool, std::string call_id, std::string output);
  // Ends the run context: the child is killed and the reading ends.
  void EndRun();
  // Reads standard output (for a ReadOutput of its own).
  base::Result<std::size_t> ReadStdout(char* buf, std::size_t n) { return child_.ReadStdout(buf, n); }

  const OneShotRow& row_;
  const Config cfg_;  // a copy: the run may outlive its driver
  const ExecOptions opts_;
  const base::Logger logger_;
  std::string program_;  // as configured

  // The run state.
  std::string status_ = "completed";
  std::string error_;
  std::string output_;
  std::string session_id_;
  std::map<std::string, TokenUsage> usage_;

 private:
  friend class OneShotBackend;

  void read();
  void writeStdin();

  base::Context ctx_;
  base::CancelFunc cancel_;
  Child child_;
  std::shared_ptr<StderrTail> tail_;
  std::shared_ptr<MessageQueue> messages_ = std::make_shared<MessageQueue>(kMessageQueueCapacity);
  std::shared_ptr<ResultQueue> results_ = std::make_shared<ResultQueue>(1);
  std::string stdin_text_;
  base::TaskGroup writer_;  // the standard-input writer, when there is one
  int pid_ = -1;
};

// A row's `make_run` for the run class `R`.
template <class R>
std::shared_ptr<OneShotRun> MakeRun(const OneShotRow& row, const Config& cfg, ExecOptions opts) {
  return std::make_shared<R>(row, cfg, std::move(opts));
}

// "-p" and the prompt, or "--prompt=<prompt>" for a prompt that begins with
// "-", which Gemini and Copilot would read as an option (both take this
// form; neither needs an end-of-options marker then).
[[nodiscard]] std::vector<std::string> PromptFlagArgs(const std::string& prompt);

// A tool input as a message carries it: an object's members (numbers as
// doubles), else nothing.
[[nodiscard]] base::Json ToolInput(const base::Json* input);

// The first count of `obj` under `keys` (matched exactly: a map of any
// values), in order, that is a non-zero JSON number (a fraction cut toward
// zero; other kinds count as zero); 0 when none.
[[nodiscard]] int64_t FirstCount(const base::Json& obj, std::initializer_list<std::string_view> keys);

// Whether a prompt would be read as an option by a program that has no
// end-of-options marker: it begins with "-" (a chat bullet list).
[[nodiscard]] inline bool LooksLikeOption(std::string_view prompt) { return prompt.starts_with('-'); }

// ---------------------------------------------------------------------------
// Pi.

// The argument list: "-p", "--mode", "json", "--session", the session file;
// "--provider"/"--model" from Model; "--append-system-prompt"; the filtered
// CustomArgs; the prompt last, unless it begins with "-" or "@" (an option
// or a file to attach for pi), when it goes to standard input instead.
[[nodiscard]] std::vector<std::string> BuildPiArgs(const std::string& prompt, const std::string& session_path,
                                                   const base::Logger& logger, const ExecOptions& opts);
// Whether the prompt goes to pi's standard input instead of its arguments.
[[nodiscard]] bool PiPromptOnStdin(std::string_view prompt);

// A new session file's path under `home`: .vantrel/pi-sessions/
// <UTC yyyymmddThhmmss.nnnnnnnnn>.jsonl.
[[nodiscard]] std::string NewPiSessionPath(std::string_view home, std::chrono::system_clock::time_point now);

// Released and pending text of one scan of the sanitiser's input.
struct PiDrained {
  std::string released;  // control tokens removed
  std::string pending;
};

// The sanitiser's scan of `text` from the start, as one step: the text that
// can be released now (tool markup dropped, control tokens removed) and the
// text to hold until more arrives.
[[nodiscard]] PiDrained DrainPiSanitizedText(std::string_view text);

// How far tool markup at the front of the pending text has been walked, so
// that text held behind an incomplete "call:" is never scanned twice.
struct PiMarkupScan {
  enum Phase { kName, kBody, kNever } phase = kName;
  std::size_t at = 0;  // next byte to look at, from the pending text's start
  int64_t depth = 0;
  bool quoted = false;
};

// The streaming sanitiser of pi's answer text: Drain(delta) appends a delta
// and returns what can be released, Flush() the rest at the end. The cost of
// a delta is its own length (plus a short held tail), also while text is
// held behind a stray "call:".
class PiTextBuffer {
 public:
  [[nodiscard]] std::string Drain(std::string_view delta);
  [[nodiscard]] std::string Flush();
  [[nodiscard]] const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
  std::optional<PiMarkupScan> markup_;  // tool markup starts pending_
};

// ---------------------------------------------------------------------------
// OpenClaw.

inline constexpr std::string_view kOpenclawMinVersion = "2026.5.5";

// Compares two "d.d.d" versions number by number: <0, 0, >0.
[[nodiscard]] int CompareOpenclawVersion(std::string_view a, std::string_view b);

// The argument list, with the session id given.
[[nodiscard]] std::vector<std::string> BuildOpenclawArgs(const std::string& prompt, const std::string& session_id,
                                                         const base::Logger& logger, const ExecOptions& opts);

// ---------------------------------------------------------------------------
// Cursor, Copilot, Gemini.

[[nodiscard]] std::vector<std::string> BuildCursorArgs(const std::string& prompt, const base::Logger& logger,
                                                       const ExecOptions& opts);
// A line without its leading "stdout"/"stderr" marker, trimmed.
[[nodiscard]] std::string_view NormalizeCursorStreamLine(std::string_view line);

// "-p", the prompt ("--prompt=<prompt>" for one that begins with "-"),
// "--output-format", "json", "--allow-all", "--no-ask-user", ...
[[nodiscard]] std::vector<std::string> BuildCopilotArgs(const std::string& prompt, const base::Logger& logger,
                                                        const ExecOptions& opts);
// `error` with "copilot exited with code <code>" added once.
[[nodiscard]] std::string WithCopilotExitCode(std::string_view error, int64_t code);

// "-p", the prompt ("--prompt=<prompt>" for one that begins with "-"),
// "--yolo", "-o", "stream-json", ...
[[nodiscard]] std::vector<std::string> BuildGeminiArgs(const std::string& prompt, const base::Logger& logger,
                                                       const ExecOptions& opts);
[[nodiscard]] std::vector<std::string> BuildGeminiEnv(const std::map<std::string, std::string>& env);

// ---------------------------------------------------------------------------
// Antigravity.

// max(timeout, 1s) as duration text.
[[nodiscard]] std::string AntigravityFormatTimeout(base::Duration timeout);
[[nodiscard]] std::vector<std::string> BuildAntigravityArgs(const std::string& prompt, const std::string& log_path,
                                                            const base::Logger& logger, const ExecOptions& opts);
// The id of the last "conversation=<uuid>" in the file; "" when none.
[[nodiscard]] std::string ReadAntigravityConversationID(const std::string& log_path);

}  // namespace corvane::agent
