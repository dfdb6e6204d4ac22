// Fire-and-forget trace records about the life of runs.
//
// A `Reporter` posts one small JSON record per call to the trace server
// ("<server>/trace-server/api/trace/saveBusinessTraceFlat"). The caller only
// builds and encodes the record; the post runs as a task of its own,
// at most kMaxConcurrentReports at a time. A record that finds every slot
// taken is dropped (logged at DEBUG). Every failure of a post ends in a WARN
// line and the loss of that record; nothing ever reaches the caller.
//
//   trace::Reporter tracer = trace::NewReporter({.Enabled = true, .ServerURL = url,
//                                                .Timeout = 25s, .RuntimeID = id});
//   tracer.ReportAsync(session_id, "gateway_run_dispatch_received",
//                      {{"runId", run_id}, {"agentType", agent_type}});
//
// libcurl stays out of this header so that users need not build against it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/pkg/base/json.h"

namespace corvane::trace {

// Posts in flight at most; the next record is dropped.
inline constexpr int kMaxConcurrentReports = 16;
// The limit of one post when the configured one is below 1 ns.
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(25);

// The trace reporter's own settings (the entry point fills them from the
// gateway configuration).
struct Config {
  bool Enabled = false;
  std::string ServerURL;                // base URL of the trace server, no path
  std::chrono::nanoseconds Timeout{0};  // limit of one post
  std::string RuntimeID;                // written into every record
};

// A caller's content entries, applied in order over the built-in members of
// "content" (an entry replaces a member of the same name).
using Entries = std::vector<std::pair<std::string, base::Json>>;

// A cheap, copyable handle; copies share the same slots. Safe to use from any
// thread; nothing in it changes after NewReporter. A default-constructed
// Reporter is disabled. Posts in flight hold what they need, so a reporter
// may be destroyed at any time (its posts are not awaited).
class Reporter {
 public:
  Reporter() = default;

  // Builds the record for `session_id` and `action_type`, encodes it, and
  // hands it to a task of its own if a slot is free. Returns at once; never
  // fails towards the caller. Does nothing when the reporter is disabled or
  // `session_id` is empty.
  void ReportAsync(std::string_view session_id, std::string_view action_type, const Entries& entries = {}) const;

  // Blocks until no post is in flight or `timeout` has passed; true when
  // idle. For tests and an orderly shutdown; the run path never calls it.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

  [[nodiscard]] bool Enabled() const { return state_ != nullptr; }
  [[nodiscard]] std::string ServerURL() const;
  [[nodiscard]] std::chrono::nanoseconds Timeout() const;
  [[nodiscard]] std::string RuntimeID() const;

  struct State;  // shared with the post workers

 private:
  friend Reporter NewReporter(const Config& cfg);
  explicit Reporter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // null when disabled
};

// An enabled reporter when cfg.Enabled is true and cfg.ServerURL is not
// empty (its time limit is cfg.Timeout, or kDefaultTimeout when that is below
// 1 ns); otherwise a disabled one, on which every call does nothing.
[[nodiscard]] Reporter NewReporter(const Config& cfg);

// `text` itself when it has at most `limit` bytes; otherwise its longest
// prefix of at most `limit` bytes that ends on a UTF-8 character boundary,
// followed by "...(truncated, total N)" with N the full length in bytes.
// Never splits a character, so the result always encodes as JSON unchanged.
[[nodiscard]] std::string Truncate(std::string_view text, std::size_t limit);

}  // namespace corvane::trace
