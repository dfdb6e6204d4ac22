#include "server/internal/gateway/trace/reporter.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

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

// curl_global_init is not safe to race with itself or with a first easy
// handle; every reporter goes through here before its first post.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "2006-01-02 15:04:05.000" in the local time zone.
std::string localTimeText(system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto ms = std::chrono::duration_cast<milliseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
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

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// Reads the answer into `body`, up to kMaxAnswerBytes; past that the
// transfer is stopped and the body counts as unreadable.
struct AnswerSink {
  std::string body;
  bool overflow = false;

  static size_t Write(char* data, size_t size, size_t nmemb, void* user) {
    auto* self = static_cast<AnswerSink*>(user);
    const size_t n = size * nmemb;
    if (self->body.size() + n > kMaxAnswerBytes) {
      self->overflow = true;
      return 0;
    }
    self->body.append(data, n);
    return n;
  }
};

struct CurlHandles {
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (url != nullptr) curl_url_cleanup(url);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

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
  const std::string target = st.server_url + std::string(kTracePath);

  CurlHandles h;
  h.url = curl_url();
  h.easy = curl_easy_init();
  if (h.url == nullptr || h.easy == nullptr) {
    log.Warn("trace: create request failed", {{"action", action}, {"err", "out of memory"}});
    return;
  }
  // Any scheme parses; the transfer below refuses all but http and https.
  if (CURLUcode rc = curl_url_set(h.url, CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    log.Warn("trace: create request failed",
             {{"action", action}, {"err", fmt::format("parse {}: {}", base::Quote(target), curl_url_strerror(rc))}});
    return;
  }

  // The overall limit of the post; whole milliseconds, rounded up, since 0
  // would mean no limit at all.
  const auto limit_ms = std::max<int64_t>(1, std::chrono::ceil<milliseconds>(st.timeout).count());

  h.headers = curl_slist_append(h.headers, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip on a larger body.
  h.headers = curl_slist_append(h.headers, "Expect:");

  AnswerSink answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.easy;
  curl_easy_setopt(c, CURLOPT_CURLU, h.url);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AnswerSink::Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // A proxy from the environment could not reach a loopback server.
  char* host = nullptr;
  if (curl_url_get(h.url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    if (isLoopbackHost(host)) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_free(host);
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  // No answer at all: a connection error or the time limit.
  if (rc != CURLE_OK && status == 0) {
    std::string why;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      why = "context deadline exceeded";
    } else {
      why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    log.Warn("trace: post failed", {{"action", action},
                                    {"session_id", session_id},
                                    {"err", fmt::format("Post {}: {}", base::Quote(target), why)}});
    return;
  }
  if (status != 200) {
    log.Warn("trace: non-200 response",
             {{"action", action}, {"session_id", session_id}, {"status", static_cast<int64_t>(status)}});
    return;
  }
  // An answer whose body broke off (or ran too long) does not decode, and an
  // answer that does not decode is not reported.
  if (rc != CURLE_OK || answer.overflow) return;
  if (auto code = businessCode(answer.body); code && *code != 200) {
    log.Warn("trace: business code error", {{"action", action}, {"session_id", session_id}, {"code", *code}});
  }
}

}  // namespace

Reporter NewReporter(const Config& cfg) {
  if (!cfg.Enabled || cfg.ServerURL.empty()) return Reporter();
  initCurlOnce();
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
  auto started = base::Go([st = state_, log, body = std::move(*body), action = std::string(action_type),
                           sid = std::string(session_id)] {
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
