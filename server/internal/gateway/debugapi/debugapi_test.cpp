/*
 * Drives the debug routes over real HTTP: for each test the fixture starts a server on a loopback
 * port, and the test compares status, headers and body text with what it expects. The router
 * starts empty and is shared between fixture and handler, so calling addMock before or between
 * requests decides whether a backend exists. The handler refers to the fixture's configuration and
 * the server to the handler's routes, which is why the server must be stopped and destroyed first.
 */
#include "server/internal/gateway/debugapi/debugapi.h"

#include <gtest/gtest.h>

#include "server/internal/gateway/backend/mock.h"
#include "server/internal/gateway/httpserver/server.h"
#include "server/internal/gateway/httpserver/testing/http_client.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"

namespace corvane::debugapi {
namespace {

using httpserver::testing::Reply;

// A transport failure is recorded with EXPECT, which does not end the test: the caller goes on
// with whatever the reply holds.
Reply request(const std::string& method, const std::string& url, const char* body = nullptr) {
  Reply r = httpserver::testing::Request(method, url, body);
  EXPECT_EQ(r.code, CURLE_OK);
  return r;
}

class DebugAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.RuntimeID = "host::10.0.0.1";
    cfg_.Version = "1.2.3";
    handler_ = std::make_unique<Handler>(router_, cfg_);
    httpserver::Mux mux;
    ASSERT_TRUE(handler_->RegisterRoutes(mux).has_value());
    server_ = std::make_unique<httpserver::Server>(std::move(mux));
    // Port 0 lets the system pick a free port. Port() is asked after Listen has succeeded, so the
    // base URL cannot be built any earlier.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).has_value());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  // Stops the server while the handler, router and configuration still exist.
  void TearDown() override { server_->Stop(); }

  void addMock() { router_->Add("mock-agent", std::make_shared<backend::MockBackend>("mock-agent")); }

  base::ScopedCaptureLogger logs_{base::Level::kInfo};
  config::Config cfg_;
  std::shared_ptr<router::Router> router_ = std::make_shared<router::Router>();
  // Declared before server_ and so destroyed after it, since members go in reverse order.
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<httpserver::Server> server_;
  std::string base_;
};

TEST_F(DebugAPITest, ExecuteStreamsTheMockRunAsEvents) {
  addMock();
  Reply r = request("POST", base_ + "/debug/execute", R"({"agent_type":"mock-agent","run_id":"r1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(r.headers.find("cache-control: no-cache"), std::string::npos);

  std::vector<std::string> events;
  // Splits the stream at its blank lines. For the body "data: {}\n\n" start is 0 and end is 8, so
  // substr(6, 2) gives "{}" and pos moves on to 10. An event without its closing blank line fails
  // the test.
  std::size_t pos = 0;
  while (true) {
    auto start = r.body.find("data: ", pos);
    if (start == std::string::npos) break;
    auto end = r.body.find("\n\n", start);
    ASSERT_NE(end, std::string::npos);
    events.push_back(r.body.substr(start + 6, end - start - 6));
    pos = end + 2;
  }
  // Five messages and the final result. This must be an ASSERT, because the checks below index the
  // vector up to 5.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(
      events[0],
      R"({"type":"message","seq":1,"msg_type":"status","content":"","tool":"","call_id":"","output":"","session_id":""})");
  const char* types[] = {"status", "thinking", "text", "tool-use", "tool-result"};
  // Sequence numbers start at 1, so the event at index 0 carries 1.
  for (int i = 0; i < 5; i++) {
    auto ev = base::ParseJSON(events[i]);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)["seq"], i + 1);
    EXPECT_EQ((*ev)["msg_type"], types[i]);
  }
  // Compared as text, so the order of the keys and the presence of empty fields count too.
  EXPECT_EQ(events[5], R"({"type":"result","status":"completed","output":"Task completed successfully.","error":"",)"
                       R"("session_id":"mock-session-001","duration_ms":100,"usage":{"mock-model":{"InputTokens":100,)"
                       R"("OutputTokens":50,"CacheReadTokens":20,"CacheWriteTokens":10}}})");
  EXPECT_EQ(logs_.sink().Find("debug: execute started").size(), 1u);
  EXPECT_EQ(logs_.sink().Find("debug: execute completed").size(), 1u);
}

TEST_F(DebugAPITest, ExecuteErrorsInTheirOrder) {
  addMock();
  // The rows fix which error wins: JSON first, then the agent type, then the params. A bogus param
  // without an agent type reports the missing type; with a known type it reports the params. The
  // last row shows that key case and text after the first JSON value are ignored.
  struct Case {
    const char* body;
    int status;
    std::string error_prefix;
  } cases[] = {
      {"not json", 400, "invalid json"},
      {"", 400, "invalid json"},
      {R"({"agent_type": 5})", 400, "invalid json"},
      {R"({"params": {"bogus": 1}})", 400, "agent_type required"},
      {R"({"agent_type":"nope"})", 400, R"(unsupported_agent_type: "nope")"},
      {R"({"agent_type":"mock-agent","params":{"bogus":1}})", 400, "params: "},
      {R"({"AGENT_TYPE":"nope"} trailing garbage)", 400, R"(unsupported_agent_type: "nope")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = request("POST", base_ + "/debug/execute", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.headers.find("content-type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_NE(r.headers.find("x-content-type-options: nosniff"), std::string::npos);
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    auto parsed = base::ParseJSON(r.body);  // valid JSON even with quotes in the text
    ASSERT_TRUE(parsed.has_value()) << r.body;
    ASSERT_TRUE((*parsed)["error"].is_string());
    // rfind from position 0 can match at the very start or not at all, which makes this a prefix
    // test.
    EXPECT_EQ((*parsed)["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << r.body;
  }
}

TEST_F(DebugAPITest, ProbeRuntimeIDAndMethodRefusal) {
  Reply empty = request("GET", base_ + "/debug/probe");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}\n");
  // The backend is added while the server runs; the next probe has to show it.
  addMock();
  Reply probe = request("GET", base_ + "/debug/probe");
  EXPECT_NE(probe.headers.find("content-type: application/json"), std::string::npos);
  EXPECT_EQ(probe.body, R"({"mock-agent":{"Mode":"mock","Version":"","Addr":""}})"
                        "\n");
  Reply id = request("GET", base_ + "/debug/runtime-id");
  EXPECT_EQ(id.body, R"({"runtime_id":"host::10.0.0.1","version":"1.2.3"})"
                     "\n");
  // A known path with the wrong method gives 405, an unknown path 404.
  EXPECT_EQ(request("GET", base_ + "/debug/execute").status, 405);
  EXPECT_EQ(request("GET", base_ + "/debug/nothing").status, 404);
}

TEST_F(DebugAPITest, CancelForwardsToTheBackend) {
  Reply none = request("POST", base_ + "/debug/cancel/r1");  // no body at all
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"error":"no backends"})"
                       "\n");
  addMock();
  // Without agent_type the sole backend gets the call. It accepts although no run r1 was started.
  Reply ok = request("POST", base_ + "/debug/cancel/r1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"accepted":true})"
                     "\n");
  Reply unknown = request("POST", base_ + "/debug/cancel/r1?agent_type=zzz");
  EXPECT_EQ(unknown.status, 400);
  // An empty run ID still reaches the handler: 400, not 404.
  Reply empty = request("POST", base_ + "/debug/cancel/");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"runID required"})"
                        "\n");
}

}  // namespace
}  // namespace corvane::debugapi
