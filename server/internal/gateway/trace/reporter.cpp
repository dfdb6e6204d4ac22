#include "server/internal/gateway/trace/reporter.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "server/internal/gateway/httpclient/client.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/task.h"
#include "server/pkg/base/utf8.h"

namespace corvane::trace {

namespace {

using base::Json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr std::string_view kTracePath = "/trace-server/api/trace/saveBusinessTraceFlat";
// More answer than this is not worth reading: a trace server's answer is a
// tiny object, and a body this long is not one.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// "2006-01-02 15:04:05.000" in the local time zone.
std::string localTimeText(system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto ms = std::chrono::duration_cast<milliseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
}

Json buildContent(std::string_view action_type, std::string_view session_id, std::string_view runtime_id,
                  int64_t timestamp_ms, system_clock::time_point now, const Entries& entries) {
  Json content = Json::object();
  content["action"] = action_type;
  content["sessionId"] = session_id;
  content["runtimeId"] = runtime_id;
  content["timestamp"] = timestamp_ms;
  content["localTime"] = localTimeText(now);
  for (const auto& [key, value] : entries) content[key] = value;
  return content;
}

// The encoder writes any number it is given; a record must not carry one
// that JSON cannot express.
bool findNonFinite(const Json& v, double& bad) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) {
      bad = d;
      return true;
    }
    return false;
  }
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (findNonFinite(item, bad)) return true;
    }
  }
  return false;
}

[[nodiscard]] base::Result<std::string> marshal(const Json& record) {
  double bad = 0;
  if (findNonFinite(record, bad)) {
    return base::Fail("json: unsupported value: {}", std::isnan(bad) ? "NaN" : (bad > 0 ? "+Inf" : "-Inf"));
  }
  try {
    return base::WriteJSON(record);
  } catch (const std::exception& e) {
    return base::Fail("json: {}", e.what());
  }
}

// The integer member "code" of an answer body, when the body reads as the
// answer object (a missing "code" reads as 0); nullopt otherwise.
std::optional<int64_t> businessCode(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return 0;
  if (!parsed->is_object()) return std::nullopt;
  const Json* code = base::FindMember(*parsed, "code");
  if (code == nullptr || code->is_null()) return 0;
  if (code->is_number_unsigned()) {
    const auto u = code->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (code->is_number_integer()) return code->get<int64_t>();
  return std::nullopt;
}

}  // namespace

struct Reporter::State {
  std::string server_url;
  nanoseconds timeout{0};
  std::string runtime_id;

  std::mutex mu;
  std::condition_variable idle;
  int in_flight = 0;  // guarded by mu

  bool TryAcquire() {
    std::lock_guard lock(mu);
    if (in_flight >= kMaxConcurrentReports) return false;
    ++in_flight;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu);
    --in_flight;
    if (in_flight == 0) idle.notify_all();
  }
};

namespace {

// One HTTP post of `body`; every outcome other than success ends in one log
// line. Runs as a task of its own. Nothing is retried.
void post(const Reporter::State& st, const base::Logger& log, const std::string& body, const std::string& action,
          const std::string& session_id) {
  auto resp = httpclient::Do(base::Context::Background(), {.method = "POST",
                                                           .url = st.server_url + std::string(kTracePath),
                                                           .headers = {"Content-Type: application/json"},
                                                           .body = body,
                                                           .timeout = st.timeout,
                                                           .follow_redirects = true,
                                                           .max_answer_bytes = kMaxAnswerBytes});
  if (!resp) {
    if (resp.error().code() == base::ErrorCode::kInvalidArgument) {
      log.Warn("trace: create request failed", {{"action", action}, {"err", resp.error()}});
      return;
    }
    // No answer at all: a connection error or the time limit.
    log.Warn("trace: post failed", {{"action", action}, {"session_id", session_id}, {"err", resp.error()}});
    return;
  }
  if (resp->status != 200) {
    log.Warn("trace: non-200 response",
             {{"action", action}, {"session_id", session_id}, {"status", static_cast<int64_t>(resp->status)}});
    return;
  }
  // An answer whose body broke off (or ran too long) does not decode, and an
  // answer that does not decode is not reported.
  if (!resp->complete) return;
  if (auto code = businessCode(resp->body); code && *code != 200) {
    log.Warn("trace: business code error", {{"action", action}, {"session_id", session_id}, {"code", *code}});
  }
}

}  // namespace

Reporter NewReporter(const Config& cfg) {
  if (!cfg.Enabled || cfg.ServerURL.empty()) return Reporter();
  auto st = std::make_shared<Reporter::State>();
  st->server_url = cfg.ServerURL;
  st->timeout = cfg.Timeout < nanoseconds(1) ? kDefaultTimeout : cfg.Timeout;
  st->runtime_id = cfg.RuntimeID;
  return Reporter(std::move(st));
}

void Reporter::ReportAsync(std::string_view session_id, std::string_view action_type, const Entries& entries) const {
  if (state_ == nullptr || session_id.empty()) return;

  const auto now = system_clock::now();
  const int64_t timestamp_ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  Json record = Json::object();
  record["codeSessionId"] = session_id;
  record["userId"] = state_->runtime_id;
  record["actionType"] = action_type;
  record["timestamp"] = timestamp_ms;
  record["protocol"] = "ws";
  record["content"] = buildContent(action_type, session_id, state_->runtime_id, timestamp_ms, now, entries);

  base::Logger log = base::DefaultLogger();
  auto body = marshal(record);
  if (!body) {
    log.Warn("trace: marshal failed", {{"action", action_type}, {"err", body.error()}});
    return;
  }
  if (!state_->TryAcquire()) {
    log.Debug("trace: dropped report, concurrency limit reached", {{"action", action_type}});
    return;
  }
  // The worker owns its copy of everything, including the state and the
  // logger, so it may outlive this reporter.
  auto started = base::Go(
      [st = state_, log, body = std::move(*body), action = std::string(action_type), sid = std::string(session_id)] {
        try {
          post(*st, log, body, action, sid);
        } catch (const std::exception& e) {
          log.Warn("trace: post failed", {{"action", action}, {"session_id", sid}, {"err", e.what()}});
        } catch (...) {
        }
        st->Release();
      });
  if (!started) {
    state_->Release();
    log.Warn("trace: post failed", {{"action", action_type}, {"session_id", session_id}, {"err", started.error()}});
  }
}

bool Reporter::WaitIdle(std::chrono::nanoseconds timeout) const {
  if (state_ == nullptr) return true;
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, timeout, [&] { return state_->in_flight == 0; });
}

std::string Reporter::ServerURL() const { return state_ ? state_->server_url : std::string(); }
nanoseconds Reporter::Timeout() const { return state_ ? state_->timeout : nanoseconds(0); }
std::string Reporter::RuntimeID() const { return state_ ? state_->runtime_id : std::string(); }

std::string Truncate(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(base::CutUTF8(text, limit));
  out += fmt::format("...(truncated, total {})", text.size());
  return out;
}

}  // namespace corvane::trace
