/*
 * Tests the trace reporter end to end over real loopback sockets: a small HTTP server records what
 * arrives and decides when and how to answer, while a capturing logger shows which failures were
 * logged. The usual path is to call ReportAsync, wait with WaitIdle until the post has ended, then
 * read the recorded requests and the log; asserting before that wait would race with the posting
 * task. Tests about concurrency or lifetime first put the server on hold, so that posts stay in
 * flight for as long as the test needs. Truncate is tested on its own and once through a posted
 * record.
 */
#include "server/internal/gateway/trace/reporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/task_testing.h"
#include "server/pkg/base/testing/wait.h"
#include "server/pkg/base/utf8.h"

namespace corvane::trace {
namespace {

using namespace std::chrono_literals;
using base::Json;
using base::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Spelled out again because the reporter's own constant has internal linkage in its source file. A
// change of the path there has to be repeated here.
constexpr std::string_view kPath = "/trace-server/api/trace/saveBusinessTraceFlat";

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a byte above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A trace server on 127.0.0.1: records every request and answers with the
// configured status and body. While holding, a request is recorded and then
// left unanswered until a permit is given (ReleaseOne) or the hold ends.
class TraceServer {
 public:
  // One request as it came off the socket; only the header names are changed, to lower case.
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // Exact comparison, so `name` must be given in lower case. The first match wins, and a missing
    // header reads the same as an empty one.
    [[nodiscard]] std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (k == name) return v;
      }
      return "";
    }
  };

  // A constructor cannot use the ASSERT macros, which return a value-less result, so a failed bind
  // or listen is recorded with ADD_FAILURE and construction goes on. The accept thread starts
  // last, when the listening socket and the port are set and every member exists.
  TraceServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
    // getsockname below reads back the number that was chosen.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Setting stopping_ and shutting down the open sockets wakes workers blocked
  // in recv, the notify wakes those waiting for a permit, and shutting down the listening socket
  // ends accept. The acceptor is joined before the workers are collected, so no worker can be
  // added after the swap.
  ~TraceServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    // The threads are moved out and joined without the lock, because each worker takes mu_ once
    // more to remove its socket. Joining while holding mu_ would deadlock.
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
  }

  [[nodiscard]] std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Applies to answers built from now on, which includes requests already held: status and body
  // are read when the answer is written, not when the request arrives.
  void SetAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Adds one permit, which one held request uses up. A permit that finds nobody waiting stays and
  // lets the next held request through at once.
  void ReleaseOne() {
    {
      std::lock_guard lock(mu_);
      ++permits_;
    }
    // All waiters must be woken, since tests in WaitRequests and workers waiting for a permit
    // share cv_; notify_one could wake a thread whose condition is still false.
    cv_.notify_all();
  }
  void ReleaseAll() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }

  [[nodiscard]] std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until `n` requests have been received (and, while holding, are
  // waiting for their answer).
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout = 5s) const {
    // The wait returns false when the time runs out, and the caller has to check that. A request
    // is recorded and counted as held under one lock, so once this returns true during a hold,
    // Held() already includes those `n` requests, less any released since.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  [[nodiscard]] int Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      // Taken before stopping_ is tested, so a connection is either registered in open_ in time
      // for the destructor's shutdown sweep, or seen as late and closed here. Without the lock a
      // socket could slip between the two and leave its worker blocked in recv.
      std::lock_guard lock(mu_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      open_.insert(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request: head up to the blank line, then Content-Length bytes.
  static bool readRequest(int fd, Request& req) {
    // TCP gives no message boundaries, so the head may arrive in pieces and the last piece may
    // already hold part of the body. Everything is collected in `data` and split once the blank
    // line is found.
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the method is the first 4 bytes and the
    // target is 7 - 4 - 1 = 2 bytes from offset 5, "/x".
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.find(' ', sp1 + 1);
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    // `pos` stands on the CRLF that ends the previous line, hence the step of 2. The last header
    // has no CRLF of its own in `head`, so `end` becomes npos and stops the loop after that line.
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t start = pos + 2;
      size_t end = head.find("\r\n", start);
      std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Has to be read before the next statement moves `value` away. Without this header the
        // length stays 0 and the body is taken as empty.
        if (name == "content-length") content_length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      pos = end;
    }
    // Reads on only for what is still lacking: with a Content-Length of 100 and 60 bytes already
    // behind the head, 40 more are needed. A peer that closes early makes the whole request count
    // as unread, and it is not recorded.
    while (rest.size() < content_length) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      rest.append(buf, static_cast<size_t>(n));
    }
    req.body = rest.substr(0, content_length);
    return true;
  }

  // Handles one connection on its own thread: one request, at most one answer, then close. A
  // request that cannot be read in full goes straight to the cleanup.
  void serve(int fd) {
    Request req;
    if (readRequest(fd, req)) {
      std::unique_lock lock(mu_);
      requests_.push_back(std::move(req));
      // Remembered because holding_ may change during the wait. Using the value from arrival for
      // both the increment and the decrement keeps held_ balanced.
      bool counted = holding_;
      if (counted) ++held_;
      cv_.notify_all();
      // While holding, several workers may wake for one permit. They leave the wait one at a time
      // under mu_, so the first takes the permit and the others find none and wait again.
      cv_.wait(lock, [&] { return stopping_ || !holding_ || permits_ > 0; });
      if (counted) --held_;
      // A permit is spent only if the hold still stands. After ReleaseAll the requests pass
      // without one, and during shutdown nothing is answered at all.
      if (!stopping_ && holding_) --permits_;
      if (!stopping_) {
        // Formatted under the lock because status_ and answer_ may be changed by SetAnswer at any
        // moment.
        std::string resp = fmt::format(
            "HTTP/1.1 {} Answer\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            status_, answer_.size(), answer_);
        // Sending needs no shared state, so other workers need not wait for the socket. The client
        // may have hit its time limit and closed by now; MSG_NOSIGNAL turns that into an ignored
        // error instead of a SIGPIPE that would end the test process.
        lock.unlock();
        ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
      }
    }
    // Erasing and closing happen under one lock, so the destructor never shuts down a descriptor
    // number that has been closed and perhaps given to another socket.
    std::lock_guard lock(mu_);
    open_.erase(fd);
    ::close(fd);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  // Mutable, like cv_, so that the const accessors can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                   // guarded by mu_
  bool holding_ = false;                    // guarded by mu_
  int permits_ = 0;                         // guarded by mu_
  int held_ = 0;                            // guarded by mu_
  int status_ = 200;                        // guarded by mu_
  // Together with status 200 this is the answer the reporter takes as success and does not log.
  std::string answer_ = R"({"code":200})";  // guarded by mu_
  std::vector<Request> requests_;           // guarded by mu_
  // Accepted sockets not yet closed; the destructor shuts these down to unblock their workers.
  std::set<int> open_;                      // guarded by mu_
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers_;        // guarded by mu_
};

// The default limit is shorter than the 10 s that tests give WaitIdle, so a stuck post ends with
// its own warning before the wait gives up.
Config configFor(const TraceServer& server, std::chrono::nanoseconds timeout = 5s) {
  return Config{.Enabled = true, .ServerURL = server.URL(), .Timeout = timeout, .RuntimeID = "gw-7f3a::10.0.0.8"};
}

Json bodyOf(const TraceServer::Request& req) {
  // A helper that returns a value cannot use ASSERT, so a body that does not parse is recorded as
  // a failure and a null value is returned in its place.
  auto parsed = base::ParseJSON(req.body);
  EXPECT_TRUE(parsed.has_value()) << req.body;
  return parsed ? *parsed : Json();
}

// Compared as a set, member order does not matter, but an unexpected extra member fails the test
// just as a missing one does.
std::set<std::string> keysOf(const Json& obj) {
  std::set<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.insert(k);
  return keys;
}

// The WARN and ERROR records of the trace reporter.
std::vector<base::Record> traceWarnings(base::CaptureSink& sink) {
  // Filters on the level alone, so a WARN from any other code that logs into the same sink is
  // counted too.
  std::vector<base::Record> out;
  for (auto& r : sink.Records()) {
    if (r.level >= Level::kWarn) out.push_back(r);
  }
  return out;
}

TEST(ReporterTest, PostsRecordWithContent) {
  base::ScopedCaptureLogger logs;
  TraceServer server;
  Reporter reporter = NewReporter(configFor(server));

  // Both bounds are cut to whole milliseconds in the same way as the reporter's timestamp. The
  // stamp therefore cannot fall below `before` even when both are taken within one millisecond.
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  reporter.ReportAsync("sess-1", "gateway_run_completed",
                       {{"runId", "run-1"},
                        {"status", "completed"},
                        {"error", ""},
                        {"durationMs", int64_t{1234}},
                        {"messagesForwarded", int64_t{7}}});
  ASSERT_TRUE(reporter.WaitIdle(10s));
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kPath);
  EXPECT_EQ(req.Header("content-type"), "application/json");

  Json record = bodyOf(req);
  EXPECT_EQ(keysOf(record),
            (std::set<std::string>{"codeSessionId", "userId", "actionType", "timestamp", "protocol", "content"}));
  EXPECT_EQ(record["codeSessionId"], "sess-1");
  EXPECT_EQ(record["userId"], "gw-7f3a::10.0.0.8");
  EXPECT_EQ(record["actionType"], "gateway_run_completed");
  EXPECT_EQ(record["protocol"], "ws");
  ASSERT_TRUE(record["timestamp"].is_number_integer());
  const auto ts = record["timestamp"].get<int64_t>();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);

  const Json& content = record["content"];
  ASSERT_TRUE(content.is_object());
  EXPECT_EQ(keysOf(content), (std::set<std::string>{"action", "sessionId", "runtimeId", "timestamp", "localTime",
                                                    "runId", "status", "error", "durationMs", "messagesForwarded"}));
  EXPECT_EQ(content["action"], "gateway_run_completed");
  EXPECT_EQ(content["sessionId"], "sess-1");
  EXPECT_EQ(content["runtimeId"], "gw-7f3a::10.0.0.8");
  // Both timestamps come from a single clock reading, so they must be equal, not merely close.
  EXPECT_EQ(content["timestamp"], ts);
  EXPECT_EQ(content["runId"], "run-1");
  EXPECT_EQ(content["status"], "completed");
  EXPECT_EQ(content["error"], "");
  EXPECT_EQ(content["durationMs"], 1234);
  EXPECT_EQ(content["messagesForwarded"], 7);

  EXPECT_TRUE(traceWarnings(logs.sink()).empty());
}

TEST(ReporterTest, LocalTimeIsTheTimestampInTheLocalZone) {
  // A fixed zone eight hours east of UTC, no zone files needed.
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned. In the POSIX form set
  // below, the number counts west of UTC, so "XST-8" lies east.
  std::string saved = old_tz != nullptr ? old_tz : "";
  ::setenv("TZ", "XST-8", 1);
  ::tzset();

  TraceServer server;
  Reporter reporter = NewReporter(configFor(server));
  // The local time text is made inside this call, on the calling thread, so the zone has to be set
  // before it.
  reporter.ReportAsync("sess-1", "gateway_run_dispatch_received", {{"runId", "r"}, {"agentType", "claude"}});
  ASSERT_TRUE(reporter.WaitIdle(10s));

  if (old_tz != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  Json record = bodyOf(requests[0]);
  const int64_t ts = record["timestamp"].get<int64_t>();
  // Adding 8 * 3600 = 28800 seconds and reading the sum as UTC gives the wall clock of the test
  // zone without relying on TZ, which is restored by now. A timestamp of 0 would give 1970-01-01
  // 08:00:00.000.
  std::time_t shifted = static_cast<std::time_t>(ts / 1000 + 8 * 3600);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  EXPECT_EQ(record["content"]["localTime"],
            fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts % 1000));
  EXPECT_EQ(record["content"]["agentType"], "claude");
}

TEST(ReporterTest, CallerEntriesReplaceBuiltInMembers) {
  TraceServer server;
  Reporter reporter = NewReporter(configFor(server));
  // The entries overwrite members inside "content" only, even with another type: "timestamp"
  // becomes a string there, while the top-level action and timestamp keep the reporter's values.
  reporter.ReportAsync("sess-1", "gateway_run_failed", {{"action", "custom"}, {"timestamp", "later"}, {"runId", "r1"}});
  ASSERT_TRUE(reporter.WaitIdle(10s));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  Json record = bodyOf(requests[0]);
  EXPECT_EQ(record["actionType"], "gateway_run_failed");
  EXPECT_TRUE(record["timestamp"].is_number_integer());
  EXPECT_EQ(record["content"]["action"], "custom");
  EXPECT_EQ(record["content"]["timestamp"], "later");
  EXPECT_EQ(record["content"]["sessionId"], "sess-1");
}

TEST(ReporterTest, ServerURLIsJoinedWithoutNormalising) {
  TraceServer server;
  Config cfg = configFor(server);
  // The path begins with a slash as well, so the request target has two: the base URL is used
  // exactly as configured.
  cfg.ServerURL += "/";
  Reporter reporter = NewReporter(cfg);
  reporter.ReportAsync("sess-1", "gateway_run_dispatch_received");
  ASSERT_TRUE(reporter.WaitIdle(10s));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/" + std::string(kPath));
}

TEST(ReporterTest, SettingsOfNewReporter) {
  struct Case {
    const char* name;
    Config cfg;
    bool enabled;
    std::chrono::nanoseconds timeout;
  };
  // Creating a reporter opens no connection, so nothing needs to listen on this port.
  const std::string url = "http://127.0.0.1:1";
  // The 1 ns rule from both sides: 0 ns and -1 s fall below it and become 25 s, while exactly 1 ns
  // is kept. A disabled reporter has no state, so its getters return zero and empty strings
  // whatever was configured.
  const Case cases[] = {
      {"switched off", {false, url, 3s, "id"}, false, 0ns},  {"no server URL", {true, "", 3s, "id"}, false, 0ns},
      {"own limit", {true, url, 3s, "id"}, true, 3s},        {"zero limit", {true, url, 0ns, "id"}, true, 25s},
      {"negative limit", {true, url, -1s, "id"}, true, 25s}, {"one nanosecond", {true, url, 1ns, "id"}, true, 1ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reporter r = NewReporter(c.cfg);
    EXPECT_EQ(r.Enabled(), c.enabled);
    EXPECT_EQ(r.Timeout(), c.timeout);
    EXPECT_EQ(r.ServerURL(), c.enabled ? url : "");
    EXPECT_EQ(r.RuntimeID(), c.enabled ? "id" : "");
  }
}

TEST(ReporterTest, NothingIsPostedWhenDisabledOrWithoutSession) {
  base::ScopedCaptureLogger logs;
  TraceServer server;
  NewReporter({.Enabled = false, .ServerURL = server.URL(), .Timeout = 5s, .RuntimeID = "id"})
      .ReportAsync("sess-off", "gateway_run_dispatch_received");
  NewReporter({.Enabled = true, .ServerURL = "", .Timeout = 5s, .RuntimeID = "id"})
      .ReportAsync("sess-nourl", "gateway_run_dispatch_received");
  Reporter{}.ReportAsync("sess-default", "gateway_run_dispatch_received");

  Reporter reporter = NewReporter(configFor(server));
  reporter.ReportAsync("", "gateway_run_dispatch_received");
  // The control case: it shows that the server does receive posts, so the absence of the others
  // means they were not sent.
  reporter.ReportAsync("sess-on", "gateway_run_dispatch_received");
  ASSERT_TRUE(reporter.WaitIdle(10s));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(bodyOf(requests[0])["codeSessionId"], "sess-on");
  // Checks every level, so the skipped calls may not leave even a DEBUG line.
  EXPECT_TRUE(logs.sink().Records().empty());
}

TEST(ReporterTest, AnswersOfTheTraceServer) {
  struct Case {
    int status;
    const char* body;
    const char* log;  // "" for none
    const char* attr;
    int64_t value;
  };
  // The HTTP status is tested first, so a 500 is reported as such although its body says code 200.
  // With status 200, a body that is not an object or whose code is a string yields no code and
  // stays silent. The "Code" row shows that the member is found regardless of case.
  const Case cases[] = {
      {200, R"({"code":200,"msg":"ok"})", "", "", 0},
      {200, R"({"code":500,"msg":"db down"})", "trace: business code error", "code", 500},
      {200, R"({"Code":201})", "trace: business code error", "code", 201},
      {200, "", "", "", 0},
      {200, "<html>not json</html>", "", "", 0},
      {200, R"({"code":"500"})", "", "", 0},
      {200, R"([500])", "", "", 0},
      {500, R"({"code":200})", "trace: non-200 response", "status", 500},
      {404, "", "trace: non-200 response", "status", 404},
  };
  TraceServer server;
  Reporter reporter = NewReporter(configFor(server));
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    // A new sink for each row keeps warnings apart. The reporter can be shared because ReportAsync
    // fetches the default logger on each call.
    base::ScopedCaptureLogger logs;
    server.SetAnswer(c.status, c.body);
    reporter.ReportAsync("sess-9", "gateway_run_completed");
    ASSERT_TRUE(reporter.WaitIdle(10s));

    auto warnings = traceWarnings(logs.sink());
    if (std::string_view(c.log).empty()) {
      // The streamed part is evaluated only when the expectation fails, so index 0 is not touched
      // in the good case where the sink has no lines.
      EXPECT_TRUE(warnings.empty()) << logs.sink().Lines()[0];
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, Level::kWarn);
    EXPECT_EQ(warnings[0].msg, c.log);
    EXPECT_EQ(base::AttrText(warnings[0], "action"), "gateway_run_completed");
    EXPECT_EQ(base::AttrText(warnings[0], "session_id"), "sess-9");
    EXPECT_EQ(base::AttrText(warnings[0], c.attr), std::to_string(c.value));
  }
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks one. The socket never listens and is closed
  // before the number is returned, so connecting there is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ReporterTest, UnreachableOrUnusableServers) {
  struct Case {
    std::string url;
    const char* log;
    std::string err_prefix;
  };
  const std::string down = fmt::format("http://127.0.0.1:{}", closedPort());
  // The unclosed bracket makes the URL unparsable, which the reporter logs as a request it could
  // not create. The other rows parse but get no answer, so they end as failed posts.
  const Case cases[] = {
      {down, "trace: post failed", fmt::format("Post \"{}{}\": ", down, kPath)},
      {"http://[::1", "trace: create request failed", "parse \"http://[::1"},
      // Only http and https are spoken, whatever the URL names.
      {"file:///etc", "trace: post failed", "Post \"file:///etc"},
      {"ftp://127.0.0.1:1", "trace: post failed", "Post \"ftp://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::ScopedCaptureLogger logs;
    Reporter reporter = NewReporter({.Enabled = true, .ServerURL = c.url, .Timeout = 5s, .RuntimeID = "id"});
    reporter.ReportAsync("sess-2", "gateway_run_failed", {{"runId", "r2"}});
    ASSERT_TRUE(reporter.WaitIdle(10s));

    auto warnings = traceWarnings(logs.sink());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].msg, c.log);
    EXPECT_EQ(base::AttrText(warnings[0], "action"), "gateway_run_failed");
    EXPECT_THAT(base::AttrText(warnings[0], "err"), StartsWith(c.err_prefix));
    // The warning for a request that could not be created carries no session_id, so the attribute
    // is checked for failed posts only.
    if (std::string_view(c.log) == "trace: post failed") {
      EXPECT_EQ(base::AttrText(warnings[0], "session_id"), "sess-2");
    }
  }
}

TEST(ReporterTest, LoopbackBypassesProxyFromEnvironment) {
  // A proxy that refuses connections: if the client used it for a loopback address, the post would
  // fail and the server would record nothing.
  const std::string dead_proxy = fmt::format("http://127.0.0.1:{}", closedPort());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  TraceServer server;
  Reporter reporter = NewReporter(configFor(server));
  reporter.ReportAsync("sess-7", "gateway_run_dispatch_received");
  // Stored instead of asserted here, because a failing ASSERT returns at once and would leave
  // http_proxy set for the tests that follow.
  const bool idle = reporter.WaitIdle(10s);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(idle);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ReporterTest, ServerThatNeverAnswersHitsTheTimeLimit) {
  // A limit below one millisecond is still a limit, not "no limit".
  for (std::chrono::nanoseconds limit : {std::chrono::nanoseconds(100ms), std::chrono::nanoseconds(1us)}) {
    // Cut to whole milliseconds, 1 us would be 0, which libcurl takes as no limit. The held post
    // would then never end and WaitIdle would fail after 10 s.
    SCOPED_TRACE(limit.count());
    base::ScopedCaptureLogger logs;
    TraceServer server;
    server.Hold();
    Reporter reporter = NewReporter(configFor(server, limit));
    reporter.ReportAsync("sess-3", "gateway_run_dispatch_received");
    ASSERT_TRUE(reporter.WaitIdle(10s));

    auto warnings = traceWarnings(logs.sink());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].msg, "trace: post failed");
    EXPECT_EQ(base::AttrText(warnings[0], "session_id"), "sess-3");
    EXPECT_THAT(base::AttrText(warnings[0], "err"), HasSubstr("context deadline exceeded"));
  }
}

TEST(ReporterTest, SixteenPostsInFlightAtMost) {
  base::ScopedCaptureLogger logs;
  TraceServer server;
  server.Hold();
  // Long enough that no held post times out during the test and frees a slot by itself.
  Reporter reporter = NewReporter(configFor(server, 30s));

  for (int i = 0; i < kMaxConcurrentReports; ++i) {
    reporter.ReportAsync(fmt::format("sess-{}", i), "gateway_run_dispatch_received");
  }
  // Waiting for all 16 to reach the server proves that they are in flight together, not merely
  // accepted by the reporter.
  ASSERT_TRUE(server.WaitRequests(kMaxConcurrentReports));
  EXPECT_TRUE(logs.sink().Find("trace: dropped report, concurrency limit reached").empty());

  // The 17th finds no slot: dropped at once, logged at DEBUG only.
  reporter.ReportAsync("sess-16", "gateway_run_completed");
  auto dropped = logs.sink().Find("trace: dropped report, concurrency limit reached");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, Level::kDebug);
  EXPECT_EQ(base::AttrText(dropped[0], "action"), "gateway_run_completed");
  EXPECT_EQ(server.Held(), kMaxConcurrentReports);

  // Once one post ends, a record finds its slot again.
  server.ReleaseOne();
  // The slot comes free only after the client has read the answer, some time after ReleaseOne, so
  // the report is repeated until one is not dropped. Clearing the sink first makes each try judge
  // its own log lines, and stopping at the first success means exactly one extra post.
  ASSERT_TRUE(base::testing::Eventually([&] {
    logs.sink().Clear();
    reporter.ReportAsync("sess-17", "gateway_run_completed");
    return logs.sink().Find("trace: dropped report, concurrency limit reached").empty();
  })) << "no slot came free";
  ASSERT_TRUE(server.WaitRequests(kMaxConcurrentReports + 1));
  EXPECT_EQ(bodyOf(server.Requests().back())["codeSessionId"], "sess-17");

  server.ReleaseAll();
  ASSERT_TRUE(reporter.WaitIdle(10s));
  EXPECT_TRUE(traceWarnings(logs.sink()).empty());
}

TEST(ReporterTest, PostsOutliveTheirReporter) {
  base::ScopedCaptureLogger logs;
  TraceServer server;
  server.Hold();
  // An error status makes each post leave a warning. With the reporter gone there is no WaitIdle
  // to call, so the log is how the test sees that the posts finished.
  server.SetAnswer(503, "");
  {
    Reporter reporter = NewReporter(configFor(server, 30s));
    for (int i = 0; i < 3; ++i) reporter.ReportAsync("sess-4", "gateway_run_completed");
    // Makes sure that all three are in flight before the reporter is destroyed at the end of the
    // block.
    ASSERT_TRUE(server.WaitRequests(3));
  }
  server.ReleaseAll();
  EXPECT_TRUE(base::testing::WaitForLog(logs.sink(), "trace: non-200 response", 3));
}

// A post that gets no task is lost with a warning, and gives its slot back.
TEST(ReporterTest, APostWithoutATaskIsLostAndFreesItsSlot) {
  base::ScopedCaptureLogger logs;
  TraceServer server;
  Reporter reporter = NewReporter(configFor(server));
  {
    base::ScopedTaskStartFailure no_threads;
    // Runs 17 times, one more than there are slots. If a failed start kept its slot, the last call
    // would be dropped for lack of one instead of failing like the rest.
    for (int i = 0; i <= kMaxConcurrentReports; ++i) reporter.ReportAsync("sess-8", "gateway_run_completed");
  }
  // A zero timeout only tests the count: it must be back at 0 already, since a failed start
  // releases its slot before ReportAsync returns.
  EXPECT_TRUE(reporter.WaitIdle(0s));
  EXPECT_TRUE(logs.sink().Find("trace: dropped report, concurrency limit reached").empty());
  auto failed = logs.sink().Find("trace: post failed");
  ASSERT_EQ(failed.size(), static_cast<std::size_t>(kMaxConcurrentReports + 1));
  EXPECT_EQ(failed[0].level, Level::kWarn);
  EXPECT_EQ(base::AttrText(failed[0], "err"), "Resource temporarily unavailable");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ReporterTest, RecordThatCannotBeEncodedIsNotPosted) {
  base::ScopedCaptureLogger logs;
  TraceServer server;
  Reporter reporter = NewReporter(configFor(server));
  // The NaN sits inside "content", so the check has to descend into nested values to find it.
  // Encoding comes before a slot is taken, so this record costs none.
  reporter.ReportAsync("sess-5", "gateway_run_completed", {{"durationMs", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_TRUE(reporter.WaitIdle(10s));

  EXPECT_TRUE(server.Requests().empty());
  auto failed = logs.sink().Find("trace: marshal failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::kWarn);
  EXPECT_EQ(base::AttrText(failed[0], "action"), "gateway_run_completed");
  EXPECT_EQ(base::AttrText(failed[0], "err"), "json: unsupported value: NaN");
}

TEST(TruncateTest, CutsAtTheByteLimit) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  // The limit covers the kept text, not the suffix: 201 bytes cut at 200 become 225, longer than
  // the input. A limit of 0 leaves the suffix alone.
  const Case cases[] = {
      {"", 200, ""},
      {std::string(200, 'a'), 200, std::string(200, 'a')},
      {std::string(201, 'a'), 200, std::string(200, 'a') + "...(truncated, total 201)"},
      {std::string(250, 'a'), 200, std::string(200, 'a') + "...(truncated, total 250)"},
      {"abc", 0, "...(truncated, total 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, limit {}", c.text.size(), c.limit));
    EXPECT_EQ(Truncate(c.text, c.limit), c.want);
  }
}

TEST(TruncateTest, NeverSplitsACharacter) {
  // Characters of one to four bytes; `ends` holds each character's end offset.
  const std::vector<std::string> chars = {"a", "é", "€", "😀", "ß", "中", "b", "🎉"};
  std::string text;
  // Starts with 0 so that a limit smaller than the first character still finds a boundary to fall
  // back to.
  std::vector<size_t> ends = {0};
  for (int round = 0; round < 3; ++round) {
    for (const auto& ch : chars) {
      text += ch;
      ends.push_back(text.size());
    }
  }
  // One round is 20 bytes, so the text has 60 and the limits run from 0 to 61, covering each
  // offset inside a character, the exact length and one beyond it.
  for (size_t limit = 0; limit <= text.size() + 1; ++limit) {
    SCOPED_TRACE(limit);
    const std::string got = Truncate(text, limit);
    if (limit >= text.size()) {
      EXPECT_EQ(got, text);
      continue;
    }
    // The largest boundary not above the limit. For limit 8 the boundaries begin 0, 1, 3, 6, 10;
    // the first above 8 is 10, so 6 bytes are kept.
    const size_t keep = *std::prev(std::upper_bound(ends.begin(), ends.end(), limit));
    EXPECT_EQ(got, text.substr(0, keep) + fmt::format("...(truncated, total {})", text.size()));
    EXPECT_TRUE(base::IsValidUTF8(got));
  }
}

TEST(TruncateTest, CutMultiByteErrorReachesTheRecordIntact) {
  TraceServer server;
  Reporter reporter = NewReporter(configFor(server));
  std::string error;
  for (int i = 0; i < 100; ++i) error += "€";  // 300 bytes; 200 falls inside a character
  const std::string cut = Truncate(error, 200);
  reporter.ReportAsync("sess-6", "gateway_run_failed", {{"runId", "r6"}, {"error", cut}});
  ASSERT_TRUE(reporter.WaitIdle(10s));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string want;
  // Each character takes 3 bytes: 66 of them fill 198, and the 67th would end at 201, past the
  // limit of 200.
  for (int i = 0; i < 66; ++i) want += "€";
  want += "...(truncated, total 300)";
  EXPECT_EQ(bodyOf(requests[0])["content"]["error"], want);
}

}  // namespace
}  // namespace corvane::trace
