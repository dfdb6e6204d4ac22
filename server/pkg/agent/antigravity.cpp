// The Antigravity driver: `agy -p <prompt> --dangerously-skip-permissions
// ... --log-file <tmp>`. The program prints plain text; its conversation id
// is read back from the log file it was given.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "server/pkg/agent/models.h"
#include "server/pkg/agent/oneshot.h"
#include "server/pkg/base/duration.h"
#include "server/pkg/base/path.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

// Runs one prompt through a command-line program by filling in the hooks of OneShotRun. The
// requested model is checked against the program's own listing, a temporary log file is created,
// and its path goes into the argument list. Output lines are joined into the answer and passed on
// as text messages, and the log is searched for the conversation id. The hooks share log_path_: it
// has to be set before Args reads it and must still name the file when AfterWait reads it, because
// CleanUp deletes the file and empties the path.
const re2::RE2 antigravityConversationIDRe(
    R"(conversation=([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}))");

// Fails only when a model was asked for, the list is known and no id equals it exactly, case
// included. With ids "a" and "b", asking for "A" fails and the message offers "a, b".
base::Result<> antigravityModelError(const std::string& model, const std::vector<std::string>& ids) {
  if (model.empty() || ids.empty()) return {};
  if (std::find(ids.begin(), ids.end(), model) != ids.end()) return {};
  std::string list;
  for (const std::string& id : ids) {
    if (!list.empty()) list += ", ";
    list += id;
  }
  return base::Fail("antigravity model {} is not available from `agy models`; pick one of: {}", base::Quote(model),
                    list);
}

class antigravityRun final : public OneShotRun {
 public:
  using OneShotRun::OneShotRun;

 protected:
  base::Result<> BeforeRunContext(const base::Context& ctx) override {
    // Without a requested model the listing program is not even started.
    if (opts_.Model.empty()) return {};
    // A list that cannot be had checks nothing: the program judges the
    // model itself.
    auto models = ListModels(ctx, "antigravity", program_);
    if (!models) return {};
    std::vector<std::string> ids;
    ids.reserve(models->size());
    for (const Model& m : *models) ids.push_back(m.ID);
    return antigravityModelError(opts_.Model, ids);
  }

  base::Result<> AfterRunContext() override {
    // If creation fails, log_path_ stays empty, which CleanUp takes as nothing to delete.
    auto path = CreateTempFile("vantrel-agy-log-", ".log");
    if (!path) return base::Fail(path.error().Wrap("create agy log file"));
    log_path_ = std::move(*path);
    return {};
  }

  std::vector<std::string> Args(const std::string& prompt) override {
    return BuildAntigravityArgs(prompt, log_path_, logger_, opts_);
  }

  void ReadOutput() override {
    SendStatusRunning();
    OneShotRun::ReadOutput();
  }

  void HandleLine(std::string_view line) override {
    // The separator depends on output_ being non-empty, so leading blank lines vanish: "", "a",
    // "", "b" becomes "a\n\nb". Blank lines inside the answer are kept in output_ but not sent as
    // messages.
    if (!output_.empty()) output_ += '\n';
    output_ += line;
    if (!base::TrimSpace(line).empty()) SendText(kMessageText, std::string(line));
  }

  void AfterWait() override { session_id_ = ReadAntigravityConversationID(log_path_); }

  void FillResult(Result& r) override { r.Usage.clear(); }

  void CleanUp() override {
    if (!log_path_.empty()) ::unlink(log_path_.c_str());
    // Clearing the path makes a second call do nothing.
    log_path_.clear();
  }

 private:
  std::string log_path_;
};

}  // namespace

const OneShotRow kAntigravityRow{
    .program = "agy",
    .label = "agy",
    .pipe_label = "agy",
    .stderr_prefix = "[agy:stderr] ",
    .wait_delay = std::chrono::seconds(10),
    .max_line = kLineMax,
    .stderr_tail = true,
    .read_errors = ReadErrorReport::kLogDriver,
    .raw_lines = true,
    .make_run = MakeRun<antigravityRun>,
};

BackendPtr NewAntigravityBackend(Config cfg) {
  return std::make_shared<OneShotBackend>(kAntigravityRow, std::move(cfg));
}

std::string AntigravityFormatTimeout(base::Duration timeout) {
  // Shorter timeouts are raised to one second: 300 ms is formatted as 1 s.
  return base::FormatDuration(std::max<base::Duration>(timeout, std::chrono::seconds(1)));
}

// Optional flags appear only when their option is set; a zero or negative timeout adds none. The
// caller's extra and custom arguments come last, both filtered through the same blocked list.
std::vector<std::string> BuildAntigravityArgs(const std::string& prompt, const std::string& log_path,
                                              const base::Logger& logger, const ExecOptions& o) {
  std::vector<std::string> a = {"-p", prompt, "--dangerously-skip-permissions"};
  if (!o.Model.empty()) a.insert(a.end(), {"--model", o.Model});
  if (o.Timeout > base::Duration::zero()) a.insert(a.end(), {"--print-timeout", AntigravityFormatTimeout(o.Timeout)});
  a.insert(a.end(), {"--log-file", log_path});
  if (!o.ResumeSessionID.empty()) a.insert(a.end(), {"--conversation", o.ResumeSessionID});
  if (!o.Cwd.empty()) a.insert(a.end(), {"--add-dir", base::CleanPath(o.Cwd)});
  for (std::string& x : FilterCustomArgs(o.ExtraArgs, kAntigravityBlockedArgs, logger)) a.push_back(std::move(x));
  for (std::string& x : FilterCustomArgs(o.CustomArgs, kAntigravityBlockedArgs, logger)) a.push_back(std::move(x));
  return a;
}

// Returns the last id in the log, or "" when the path is empty, the file cannot be opened or
// nothing matches.
std::string ReadAntigravityConversationID(const std::string& log_path) {
  if (log_path.empty()) return "";
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The view points into text, which must outlive the loop; each match moves it forward, so the
  // search ends.
  re2::StringPiece rest(text);
  std::string id, last;
  while (re2::RE2::FindAndConsume(&rest, antigravityConversationIDRe, &id)) last = id;
  return last;
}

}  // namespace corvane::agent
