// The ACP client fed lines in-process, with its writes captured; the MCP
// conversion; the provider-error sniffer.
#include <condition_variable>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/acp.h"
#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Summary;

// Keeps every write; can be told to fail.
class captureWriter final : public Writer {
 public:
  // A failing write is refused before it is stored, so the kept lines show only what really went
  // out.
  base::Result<> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fail_) return base::Fail("write |1: broken pipe");
    writes_.emplace_back(data);
    cv_.notify_all();
    return {};
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  // Waits until `n` writes came; the writes so far.
  std::vector<std::string> Await(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so writes that came earlier are not missed. The
    // time limit keeps a broken client from hanging the run; callers that care must check the
    // count they get back.
    cv_.wait_for(lock, 10s, [&] { return writes_.size() >= n; });
    return writes_;
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  bool fail_ = false;
};

// Drives a client without a process: requests block on threads of their own while the test thread
// plays the agent by calling HandleLine. Messages and prompt results are collected in plain
// vectors without a lock, so lines should be fed from one thread only.
class ACPClient : public ::testing::Test {
 protected:
  ACPClient() : in_(std::make_shared<captureWriter>()), client_(config(), in_) {
    client_.OnMessage = [this](Message m) { messages_.push_back(std::move(m)); };
    client_.OnPromptDone = [this](HermesPromptResult r) { prompts_.push_back(std::move(r)); };
  }

  Config config() {
    Config cfg;
    cfg.Logger = base::Logger(log_);
    return cfg;
  }

  // Starts a request on a thread of its own and waits until its line is out.
  std::future<RPCResult> Start(const std::string& method, Json params = Json::object()) {
    // Counting first lets a test start several requests in turn: the wait is for one line more
    // than before, not for a fixed number.
    const std::size_t before = in_->Writes().size();
    // Request blocks until its reply comes, so it needs a thread of its own; on the test thread
    // nobody would be left to feed that reply.
    auto f = std::async(std::launch::async, [this, method, p = std::move(params)]() mutable {
      return client_.Request(base::Context::Background(), method, std::move(p));
    });
    // Once the line is out the request is already registered, so the test may answer it straight
    // away. The equality also catches a request that writes more than one line.
    EXPECT_EQ(in_->Await(before + 1).size(), before + 1);
    return f;
  }

  // A request answered with a plain result.
  void Answered(const std::string& method) {
    auto f = Start(method);
    const int64_t id = base::ParseJSON(in_->Writes().back())->at("id").get<int64_t>();
    client_.HandleLine(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id));
    EXPECT_FALSE(f.get().err.has_value());
  }

  // Wraps one update object in the envelope of a notification; the closing braces end the params
  // and the message.
  void Update(const std::string& update) {
    client_.HandleLine(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S","update":)" + update +
                       "}}");
  }

  // Members are initialized in the order of declaration: the sink must come before the client,
  // whose constructor argument config() reads it, and the writer must come before the client that
  // shares it.
  std::shared_ptr<base::CaptureSink> log_ = std::make_shared<base::CaptureSink>();
  std::shared_ptr<captureWriter> in_;
  HermesClient client_;
  std::vector<Message> messages_;
  std::vector<HermesPromptResult> prompts_;
};

// Pins the exact bytes of a request: keys in sorted order, < and > escaped, one newline at the
// end, and ids counted from 0 for each client.
TEST_F(ACPClient, RequestLinesAndIdsFromZero) {
  auto first = Start("initialize", Json{{"protocolVersion", 1}, {"clientInfo", {{"name", "<x>"}}}});
  EXPECT_EQ(in_->Writes().back(),
            R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"\u003cx\u003e"},)"
            R"("protocolVersion":1}})"
            "\n");
  // The result comes back as its raw text, byte for byte.
  client_.HandleLine(R"({"result" : {"b": 1.0, "a":[ ]}, "id":0, "jsonrpc":"2.0"})");
  RPCResult r = first.get();
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.result, R"({"b": 1.0, "a":[ ]})");

  auto second = Start("session/new");
  EXPECT_EQ(in_->Writes().back(), R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":{}})"
                                  "\n");
  // A null result is still a result: the member is present, so the request completes with the text
  // "null" rather than waiting on.
  client_.HandleLine(R"({"id":1,"result":null})");
  EXPECT_EQ(second.get().result, "null");
}

// Shows that a reply id is matched by its value as an integer, not by its spelling, and that
// strings, null and numbers outside int64 match no request.
TEST_F(ACPClient, WhichReplyIdsCompleteARequest) {
  struct Case {
    std::string id;
    bool completes;
  } cases[] = {
      {"3", true},
      {"3.0", true},
      {"3.9", true},  // truncated toward zero
      {"3e0", true},
      {R"("3")", false},
      {"1e300", false},  // outside int64: the cast would be undefined
      {"9223372036854775808", false},
      {"-9.3e18", false},
      {"null", false},
      {"4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto in = std::make_shared<captureWriter>();
    // A new client for each case restarts the ids at 0, so the request under test has id 3 every
    // time.
    HermesClient client(config(), in);
    // Three answered requests use up the ids 0 to 2. With a target of 3, a truncated 3.9 can be
    // told from a rounded 4, and a refused id cannot pass as a default of 0.
    for (int i = 0; i < 3; ++i) {
      auto f = std::async(std::launch::async, [&] { return client.Request(base::Context::Background(), "m", {}); });
      in->Await(static_cast<std::size_t>(i + 1));
      client.HandleLine(fmt::format(R"({{"id":{},"result":"earlier"}})", i));
      ASSERT_EQ(f.get().result, R"("earlier")");
    }
    auto f = std::async(std::launch::async, [&] { return client.Request(base::Context::Background(), "m", {}); });
    in->Await(4);
    // Two replies are sent for one request. If the variant id matches, it completes the request
    // and the exact one finds no entry; if not, the exact one completes it. The wait below
    // therefore ends in both cases, and the text tells which reply won.
    client.HandleLine(R"({"id":)" + c.id + R"(,"result":"variant"})");
    client.HandleLine(R"({"id":3,"result":"exact"})");
    EXPECT_EQ(f.get().result, c.completes ? R"("variant")" : R"("exact")");
  }
}

// Each case gives the raw error member and what must be read from it. A code that is no integer
// leaves 0 without spoiling the message, data that is not a string keeps its raw text, and member
// names inside the error match without regard to case, unlike those of the envelope.
TEST_F(ACPClient, ErrorRepliesAreDecodedMemberByMember) {
  struct Case {
    std::string error;
    std::string text;
    int64_t code;
    std::string message;
    std::string data;
  } cases[] = {
      {R"({"code":-32603,"message":"boom","data":"more"})", "session/prompt: boom (code=-32603, data=more)", -32603,
       "boom", "more"},
      {R"({"code":1,"message":"m","data":{"k": [1, 2]}})", R"(session/prompt: m (code=1, data={"k": [1, 2]}))", 1, "m",
       R"({"k": [1, 2]})"},
      {R"({"code":2,"message":"m","data":null})", "session/prompt: m (code=2)", 2, "m", ""},
      {R"({"code":2,"message":"m"})", "session/prompt: m (code=2)", 2, "m", ""},
      // A member that does not fit stays empty; the others still count.
      {R"({"code":2.5,"message":"m","data":7})", "session/prompt: m (code=0, data=7)", 0, "m", "7"},
      {R"({"code":"x","message":["not text"]})", "session/prompt:  (code=0)", 0, "", ""},
      {R"({"CODE":5,"Message":"folded"})", "session/prompt: folded (code=5)", 5, "folded", ""},
      {R"("just text")", "session/prompt:  (code=0)", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto f = Start("session/prompt");
    // The id is taken from the line just written, since it grows by one with each case.
    const std::string id = base::WriteJSON(base::ParseJSON(in_->Writes().back())->at("id"));
    client_.HandleLine(R"({"id":)" + id + R"(,"error":)" + c.error + "}");
    RPCResult r = f.get();
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->text(), c.text);
    ASSERT_TRUE(r.acp_err.has_value());
    EXPECT_EQ(r.acp_err->Method, "session/prompt");
    EXPECT_EQ(r.acp_err->Code, c.code);
    EXPECT_EQ(r.acp_err->Message, c.message);
    EXPECT_EQ(r.acp_err->Data, c.data);
  }
  // An error reply to the prompt is not a prompt result.
  EXPECT_THAT(prompts_, IsEmpty());
}

// The code must be -32603 or -32602, and the phrase may stand in the message or the data in any
// letter case. Neither condition is enough alone.
TEST_F(ACPClient, SessionNotFoundNeedsTheCodeAndTheText) {
  struct Case {
    std::optional<ACPRPCError> err;
    bool not_found;
  } cases[] = {
      {ACPRPCError{"session/prompt", -32603, "No Session Found for id", ""}, true},
      {ACPRPCError{"session/prompt", -32602, "bad", "SESSION NOT FOUND"}, true},
      {ACPRPCError{"session/prompt", -32600, "session not found", ""}, false},
      {ACPRPCError{"session/prompt", -32603, "session missing", ""}, false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    RPCResult r;
    // The local error holds the phrase in every case, so the cases expected to be false prove that
    // only the agent's own error is consulted.
    r.err = base::Error("session not found");
    r.acp_err = c.err;
    EXPECT_EQ(IsACPSessionNotFound(r), c.not_found) << (c.err ? ACPRPCErrorText(*c.err) : "no reply");
  }
}

// The id must come back byte for byte, whatever its type: a string, 1.0 with its fraction, even an
// object with a space inside. Unknown methods get code -32601, with the method name escaped by the
// JSON writer.
TEST_F(ACPClient, AgentRequestsAreAnsweredWithTheirOwnId) {
  struct Case {
    std::string id;
    std::string method;
    std::string reply;
  } cases[] = {
      {R"("perm-1")", "session/request_permission",
       R"({"id":"perm-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"approve_for_session","outcome":"selected"}}})"},
      {"1.0", "session/request_permission",
       R"({"id":1.0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"approve_for_session","outcome":"selected"}}})"},
      {R"({"n": [1]})", "fs/read_text_file",
       R"({"error":{"code":-32601,"message":"method not found: fs/read_text_file"},"id":{"n": [1]},"jsonrpc":"2.0"})"},
      {"7", "terminal/<create>",
       R"({"error":{"code":-32601,"message":"method not found: terminal/\u003ccreate\u003e"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::size_t before = in_->Writes().size();
    client_.HandleLine(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":")" + c.method +
                       R"(","params":{"options":[{"optionId":"reject_once"}]}})");
    // No waiting is needed, because the answer is written inside HandleLine on this same thread.
    auto writes = in_->Writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back(), c.reply + "\n");
  }
  // Two of the four cases ask for permission and two name methods the client does not serve, hence
  // two entries of each kind.
  EXPECT_EQ(log_->Find("auto-approved agent permission request").size(), 2u);
  EXPECT_EQ(log_->Find("unhandled agent→client request").size(), 2u);

  // With the writer failing, the answer is lost and the only trace is one warning that carries the
  // write error.
  in_->Fail();
  client_.HandleLine(R"({"id":9,"method":"session/request_permission"})");
  auto warn = log_->Find("write agent-request response");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(base::AttrText(warn[0], "error"), "write |1: broken pipe");
}

TEST_F(ACPClient, EnvelopeMembersMatchOnlyByExactName) {
  // "ID" and "Method" are other members: this is neither a reply nor a
  // request, and nothing is written.
  client_.HandleLine(R"({"ID":0,"Method":"session/request_permission","Result":{}})");
  client_.HandleLine(
      R"({"jsonrpc":"2.0","Method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"x"}}}})");
  client_.HandleLine("not json");
  client_.HandleLine(R"(["id",1])");
  client_.HandleLine(R"({"id":5})");  // neither result, error nor method
  EXPECT_THAT(in_->Writes(), IsEmpty());
  EXPECT_THAT(messages_, IsEmpty());
}

// Each line goes through the whole path from envelope to message. The cases cover spellings of the
// kind, both accepted methods, the single-member form, and updates that must produce nothing
// because the text is empty, a type is wrong or the kind or method is unknown.
TEST_F(ACPClient, UpdateSpellingsAndMethods) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent-message-chunk","content":{"type":"text","text":"a"}}}})",
       {"text a"}},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":" Agent_Message-Chunk ","content":{"text":"b"}}}})",
       {"text b"}},
      {R"({"method":"session/notification","params":{"update":{"type":"agent_thought_chunk","content":{"type":"text","text":"c"}}}})",
       {"thinking c"}},
      // No "sessionUpdate" or "type": the only member names the kind.
      {R"({"method":"session/update","params":{"update":{"AgentThoughtChunk":{"content":{"type":"text","text":"d"}}}}})",
       {"thinking d"}},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","text":"e"}}}})",
       {"text e"}},
      {R"({"method":"session/update","params":{"UPDATE":{"sessionUpdate":"agent_message_chunk","content":{"text":"f"}}}})",
       {"text f"}},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":""}}}})",
       {}},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":"g"}}})", {}},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"available_commands_update","content":{"text":"h"}}}})",
       {}},
      {R"({"method":"session/update","params":{"sessionId":5,"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"i"}}}})",
       {}},
      {R"({"method":"session/other","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"j"}}}})",
       {}},
      {R"({"method":"session/update","params":{"update":{"a":{},"b":{}}}})", {}},
      {R"({"method":"session/update","params":{}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The client is shared by all cases, so earlier messages are cleared to leave only those of
    // the current line.
    messages_.clear();
    client_.HandleLine(c.line);
    EXPECT_THAT(Summary(messages_), ElementsAreArray(c.want));
  }
}

// Follows tool calls from start to result. A tool-use must come once and before its result: at the
// start when the input is known, else on completion with the latest content text. A completion
// without a record makes up its own tool-use, whose name may be empty.
TEST_F(ACPClient, ToolCallFlows) {
  struct Case {
    std::string name;
    std::vector<std::string> updates;
    std::vector<std::string> want;
  } cases[] = {
      {"input at the start: tool-use at once, then only the result",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"terminal: ls -l","kind":"execute","rawInput":{"command":"ls","n":2}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"late"}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"a.txt"})"},
       {R"(tool-use terminal t1 {"command":"ls","n":2})", "tool-result t1 a.txt"}},
      {"input from the content text, deferred to the result",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t2","title":"Fetch","kind":"fetch","content":[{"type":"content","content":{"type":"text","text":" {\"url\": \"u\"} "}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"completed","output":"body"})"},
       {R"(tool-use web_search t2 {"url":"u"})", "tool-result t2 body"}},
      {"text that is not an object, replaced by a later update",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t3","name":"grep","content":[{"type":"content","content":{"type":"text","text":"first"}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t3","content":[{"type":"content","content":{"type":"text","text":"  pattern x  "}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t3","status":"failed"})"},
       {R"(tool-use grep t3 {"text":"pattern x"})", "tool-result t3 "}},
      {"no text and no input",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t4","title":"Think","kind":"think"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t4","status":"completed","content":[{"type":"diff","path":"/a","oldText":"","newText":"hello, world"}]})"},
       {"tool-use thinking t4 null", "tool-result t4 --- /a\n+++ /a\n(new file, 12 bytes)"}},
      {"an update alone gives both",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"t5","name":"read: /etc/hosts","status":"completed","rawInput":{"path":"/etc/hosts"},"content":[{"type":"diff","path":"/b","oldText":"ab","newText":"abcd"},{"type":"content","content":{"type":"text","text":"done"}},{"type":"image"},5]})"},
       {R"(tool-use read_file t5 {"path":"/etc/hosts"})",
        "tool-result t5 --- /b\n+++ /b\n(edited: 2 → 4 bytes)\ndone"}},
      // The protocol lets rawOutput be any value; an object is kept as its
      // JSON text instead of losing the result.
      {"rawOutput that is not a string",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t6","title":"search: x","rawInput":{}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t6","status":"completed","rawOutput":{"z":1,"a":"<b>"},"output":"unused"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t7","status":"completed","rawOutput":[1,2]})"},
       {"tool-use search_files t6 {}", R"(tool-result t6 {"a":"<b>","z":1})", "tool-use  t7 null",
        "tool-result t7 [1,2]"}},
      {"other strict rules stay",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t8","title":"x","rawInput":"ls"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t8","status":"completed","output":5})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t8","status":"completed","content":{"type":"content"}})"},
       {}},
      {"a later tool_call with the same id replaces the record",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t9","title":"one"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"t9","title":"two","parameters":{"p":true}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t9","status":"completed"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t9","status":"completed"})"},
       {R"(tool-use two t9 {"p":true})", "tool-result t9 ", "tool-use  t9 null", "tool-result t9 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages_.clear();
    // The updates of a case are fed in order to one client whose tool records persist, so each
    // case uses its own call ids to stay independent of the others.
    for (const std::string& u : c.updates) Update(u);
    EXPECT_THAT(Summary(messages_), ElementsAreArray(c.want));
  }
}

// The number is odd and above 2^53, so a double cannot hold it exactly. It must still arrive as a
// floating-point value, as every number in tool input does.
TEST_F(ACPClient, ToolInputNumbersAreDoubles) {
  Update(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x","rawInput":{"n":10000000000000001}})");
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].Input["n"].is_number_float());
}

// Covers the two ways token counts arrive: usage updates raise the client's own totals, while the
// usage of a finished turn goes to OnPromptDone and is not added to them.
TEST_F(ACPClient, UsageMaximaAndPromptResults) {
  Update(R"({"sessionUpdate":"usage_update","usage":{"inputTokens":100,"outputTokens":7,"totalTokens":107}})");
  Update(R"({"sessionUpdate":"usage_update","usage":{"inputTokens":80,"outputTokens":9,"cachedReadTokens":3}})");
  Update(R"({"sessionUpdate":"usage_update","usage":{"inputTokens":1.5}})");  // does not decode
  // The maxima are taken for each counter by itself: input stays at 100 from the first update,
  // output 9 and cached reads 3 come from the second. The third has a fraction and is dropped
  // whole.
  EXPECT_EQ(client_.Usage(), (TokenUsage{100, 9, 3, 0}));
  // 100 plus INT64_MAX would overflow; the total stays at the maximum instead of wrapping, while
  // the output count still goes from 9 to 10.
  client_.AddUsage(INT64_MAX, 1, 0);
  EXPECT_EQ(client_.Usage(), (TokenUsage{INT64_MAX, 10, 3, 0}));

  Update(
      R"({"sessionUpdate":"end_turn","stopReason":"max_tokens","usage":{"inputTokens":4,"cachedReadTokens":2,"thoughtTokens":9}})");
  Update(R"({"sessionUpdate":"turn_end"})");
  Update(R"({"sessionUpdate":"turn_end","stopReason":3})");
  // The first update counts, and so does the second with neither reason nor usage. The third is
  // dropped because its reason is a number.
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_[0].stop_reason, "max_tokens");
  EXPECT_EQ(prompts_[0].usage, (TokenUsage{4, 0, 2, 0}));
  EXPECT_EQ(prompts_[1].stop_reason, "");

  // The reply to "session/prompt" reaches OnPromptDone before the request
  // returns; a reply to another method does not.
  std::size_t seen_at_return = 0;
  auto f = std::async(std::launch::async, [&] {
    RPCResult r = client_.Request(base::Context::Background(), "session/prompt", {});
    // Read on the requesting thread right after Request returns, so the value shows whether the
    // callback had already run by then.
    seen_at_return = prompts_.size();
    return r;
  });
  in_->Await(1);
  // Id 0 fits because updates are notifications and use up no ids; this is the client's first
  // request.
  client_.HandleLine(R"({"id":0,"result":{"stopReason":"cancelled","usage":{"outputTokens":6}}})");
  EXPECT_FALSE(f.get().err.has_value());
  // Two results came from the updates above and the reply adds the third.
  EXPECT_EQ(seen_at_return, 3u);
  EXPECT_EQ(prompts_.back().stop_reason, "cancelled");
  EXPECT_EQ(prompts_.back().usage, (TokenUsage{0, 6, 0, 0}));
  auto other = Start("session/new");
  // The result looks like that of a prompt, but the request was "session/new", so the count below
  // must stay at 3.
  client_.HandleLine(R"({"id":1,"result":{"stopReason":"end_turn"}})");
  (void)other.get();
  EXPECT_EQ(prompts_.size(), 3u);
}

// The filter gets the normalized kind once for each update, in order of arrival, and a refusal
// stops the update before it reaches a handler.
TEST_F(ACPClient, RejectedNotificationsAreDropped) {
  std::vector<std::string> asked;
  client_.AcceptNotification = [&](std::string_view kind) {
    asked.emplace_back(kind);
    return kind == "agent_thought_chunk";
  };
  Update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"no"}})");
  Update(R"({"sessionUpdate":"usage_update","usage":{"inputTokens":5}})");
  Update(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"yes"}})");
  EXPECT_THAT(asked, ElementsAre("agent_message_chunk", "usage_update", "agent_thought_chunk"));
  EXPECT_THAT(Summary(messages_), ElementsAre("thinking yes"));
  // The refused usage update must leave the totals at zero, not just stay silent.
  EXPECT_EQ(client_.Usage(), TokenUsage{});
}

// Walks through the ways a request can end without a reply: its context ends, the client is closed
// while it waits, the client was closed before it began, or its line cannot be written.
TEST_F(ACPClient, FailuresOfRequests) {
  // The end of the context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto f = std::async(std::launch::async, [&, c = ctx] { return client_.Request(c, "session/prompt", {}); });
  // Waiting for the line makes sure that the request is registered and sent before the context is
  // cancelled.
  in_->Await(1);
  cancel();
  RPCResult r = f.get();
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->text(), "context canceled");
  client_.HandleLine(R"({"id":0,"result":{}})");  // too late: ignored

  // The reader's end fails what is outstanding and whatever comes later.
  auto pending = Start("session/new");
  client_.CloseAllPending(base::Error("hermes process exited"));
  EXPECT_EQ(pending.get().err->text(), "hermes process exited");
  // The stored closing error is returned before anything is registered or written, which the count
  // of two lines below confirms: one for "session/prompt" and one for "session/new".
  RPCResult later = client_.Request(base::Context::Background(), "session/set_model", {});
  ASSERT_TRUE(later.err.has_value());
  EXPECT_EQ(later.err->text(), "hermes process exited");
  EXPECT_EQ(in_->Writes().size(), 2u);  // nothing more was sent

  auto in = std::make_shared<captureWriter>();
  in->Fail();
  HermesClient broken(config(), in);
  RPCResult w = broken.Request(base::Context::Background(), "initialize", {});
  ASSERT_TRUE(w.err.has_value());
  EXPECT_EQ(w.err->text(), "write initialize: write |1: broken pipe");
  // The agent never replied, so no protocol error may be set; callers rely on that to tell the two
  // kinds of failure apart.
  EXPECT_FALSE(w.acp_err.has_value());
}

// Runs through the title rules: the kind matters only when nothing stands before a colon, and a
// title with a colon is cut there and trimmed, so " terminal : ls" gives "terminal". Any part that
// begins with "patch" counts as patch, "patchwork" included.
TEST(ACPToolNames, ClientNames) {
  struct Case {
    std::string title, kind, want;
  } cases[] = {
      {"execute code", "", "execute_code"},
      {"Execute code", "", "Execute code"},
      {"ls -la", "execute", "terminal"},
      {":odd", "edit", "write_file"},
      {"Read", "read", "read_file"},
      {"x", "fetch", "web_search"},
      {"x", "think", "thinking"},
      {"x", "search", "search_files"},
      {"Some Title", "other", "Some Title"},
      {"", "other", "other"},
      {"", "", ""},
      {" terminal : ls", "", "terminal"},
      {"Read: /a", "read", "Read"},  // comparisons are case-sensitive
      {"read: /a", "", "read_file"},
      {"write: /a", "", "write_file"},
      {"patch: x", "", "patch"},
      {"patchwork: x", "", "patch"},
      {"search: q", "", "search_files"},
      {"web search: q", "", "web_search"},
      {"extract: u", "", "web_extract"},
      {"delegate: t", "", "delegate_task"},
      {"analyze image: p", "", "vision_analyze"},
      {"custom tool: arg", "execute", "custom tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HermesToolNameFromTitle(c.title, c.kind), c.want) << c.title << " / " << c.kind;
  }
}

TEST(ACPToolNames, KimiAndKiroMaps) {
  struct Case {
    std::string name, kimi, kiro;
  } cases[] = {
      {"Run Shell Command: ls -la", "terminal", "terminal"},
      {"  BASH  ", "terminal", "terminal"},
      {"search_files", "search_files", "search_files"},
      {"Read File", "read_file", "read_file"},
      {"Grep", "search_files", "search_files"},
      {"Patch", "edit_file", "edit_file"},
      {"Glob", "glob", "glob"},
      {"Todo Write", "todo_write", "todo_write"},
      {"write file: /x", "write_file", "write_file"},
      {"Web Fetch", "web_fetch", "web_fetch"},
      {"web search", "web_search", "web_search"},
      {"Code", "code", "code"},
      {"Todo List", "todo_list", "todo_write"},
      {"todo_list", "todo_list", "todo_write"},
      {"Open Browser", "open_browser", "open_browser"},
      {":x", ":x", ":x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KimiToolNameFromTitle(c.name), c.kimi) << c.name;
    EXPECT_EQ(KiroToolNameFromTitle(c.name), c.kiro) << c.name;
  }
}

// One raw result is given to both readers, which judge it separately: a session id of the wrong
// type does not spoil the model id, nor the other way round. Model ids are trimmed, and a blank
// one gives way to the next place.
TEST(ACPResults, SessionAndModelIds) {
  struct Case {
    std::string raw, session, model;
  } cases[] = {
      {R"({"sessionId":"S1","models":{"currentModelId":"  m1 ","current_model_id":"m2"},"currentModelId":"m3"})", "S1",
       "m1"},
      {R"({"models":{"currentModelId":"  ","current_model_id":"m2"}})", "", "m2"},
      {R"({"models":{"currentModelId":""},"currentModelId":" ","current_model_id":"m4"})", "", "m4"},
      {R"({"SessionID":"S2","models":null})", "S2", ""},
      {R"({"sessionId":5,"currentModelId":"m"})", "", "m"},
      {R"({"sessionId":"S3","models":"none"})", "S3", ""},
      {"[1]", "", ""},
      {"not json", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractACPSessionID(c.raw), c.session) << c.raw;
    EXPECT_EQ(ExtractACPCurrentModelID(c.raw), c.model) << c.raw;
  }
}

// Each configuration must give either the server list or a parse error. Servers come out sorted by
// name and their env entries by key, which keeps the expected text stable.
TEST(ACPMcp, Conversion) {
  struct Case {
    std::string name;
    std::string config;
    std::string want;  // the servers' JSON, or the error text
    int warnings = 0;
  } cases[] = {
      {"empty", "", "[]"},
      {"blank", " \n\t", "[]"},
      {"null", "null", "[]"},
      {"no servers", R"({"other":1})", "[]"},
      {"null servers", R"({"mcpServers":null})", "[]"},
      {"array", "[1]",
       "error: parse mcp_config json: json: cannot unmarshal array into Go value of type agent.acpMcpConfig"},
      {"syntax", "{", "error: parse mcp_config json: unexpected end of JSON input"},
      {"servers not an object", R"({"mcpServers":[]})",
       "error: parse mcp_config json: json: cannot unmarshal array into Go struct field acpMcpConfig.mcpServers of "
       "type map[string]json.RawMessage"},
      {"local wins over url, names and keys in order",
       R"({"mcpServers":{"zeta":{"command":" run ","args":["-x",null],"env":{"B":"2","A":"1"},"url":"http://u","type":"sse"},"alpha":{"command":"a"}}})",
       R"([{"args":[],"command":"a","env":[],"name":"alpha"},)"
       R"({"args":["-x",""],"command":"run","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],"name":"zeta"}])"},
      {"remote transports",
       R"({"mcpServers":{"a":{"url":" http://a ","type":" SSE "},"b":{"url":"http://b","type":"streamable-http","headers":{"X":"1"}},"c":{"URL":"http://c"}}})",
       R"([{"headers":[],"name":"a","type":"sse","url":"http://a"},)"
       R"({"headers":[{"name":"X","value":"1"}],"name":"b","type":"http","url":"http://b"},)"
       R"({"headers":[],"name":"c","type":"http","url":"http://c"}])"},
      {"bad entries are skipped",
       R"({"mcpServers":{"a":{"command":"  ","url":" "},"b":{"command":"x","args":[1]},"c":{"command":"c","env":{"K":2}},"d":"text","e":{"command":"ok"}}})",
       R"([{"args":[],"command":"ok","env":[],"name":"e"}])", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<base::CaptureSink>();
    base::Logger logger(sink);
    // A new logger for each case lets the warnings be counted exactly: in the last case entries a
    // to d are skipped with one warning each, and only e is left.
    auto got = BuildACPMcpServers(c.config, &logger);
    EXPECT_EQ(got ? base::WriteJSON(*got) : "error: " + got.error().text(), c.want);
    EXPECT_EQ(sink->Find("skipping invalid mcp_config entry").size(), static_cast<std::size_t>(c.warnings));
  }

  // The causes of skipped entries.
  EXPECT_EQ(ConvertACPMcpServer("b", *base::ParseJSON(R"({"command":"x","args":[1]})")).error().text(),
            "parse entry: json: cannot unmarshal number into Go struct field acpMcpServerEntry.args of type string");
  EXPECT_EQ(ConvertACPMcpServer("a", *base::ParseJSON(R"({"command":" "})")).error().text(),
            "entry has neither command nor url");
}

// The server without a type is the local one and stays whatever the agent advertises; http and sse
// servers stay only when their own capability is true.
TEST(ACPMcp, FilterByCapabilities) {
  const Json servers = *base::ParseJSON(
      R"([{"name":"l","command":"x"},{"name":"h","type":"http","url":"u"},{"name":"s","type":"sse","url":"u"}])");
  struct Case {
    std::string init;
    std::vector<std::string> kept;
    std::vector<std::string> dropped;  // warning messages
  } cases[] = {
      {R"({"agentCapabilities":{"mcpCapabilities":{"http":true,"sse":true}}})", {"l", "h", "s"}, {}},
      {R"({"agentCapabilities":{"mcpCapabilities":{"http":true}}})",
       {"l", "h"},
       {"dropping sse MCP server: runtime did not advertise mcpCapabilities.sse"}},
      {R"({"protocolVersion":1})",
       {"l"},
       {"dropping http MCP server: runtime did not advertise mcpCapabilities.http",
        "dropping sse MCP server: runtime did not advertise mcpCapabilities.sse"}},
      // Does not decode: nothing advertised.
      {R"({"agentCapabilities":{"mcpCapabilities":{"http":"yes","sse":true}}})",
       {"l"},
       {"dropping http MCP server: runtime did not advertise mcpCapabilities.http",
        "dropping sse MCP server: runtime did not advertise mcpCapabilities.sse"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init);
    auto sink = std::make_shared<base::CaptureSink>();
    base::Logger logger(sink);
    // The capabilities are read from the raw initialize result. When one member has the wrong type
    // nothing counts as advertised, so "http":"yes" also costs the sse server its place although
    // its flag is true.
    Json kept = FilterACPMcpServersByCapability(servers, ExtractACPMcpCapabilities(c.init), "kiro", &logger);
    std::vector<std::string> names;
    for (const Json& s : kept) names.push_back(s["name"].get<std::string>());
    EXPECT_EQ(names, c.kept);
    std::vector<std::string> warned;
    for (const auto& rec : sink->Records()) {
      warned.push_back(rec.msg);
      EXPECT_EQ(base::AttrText(rec, "backend"), "kiro");
    }
    // Every record is collected, not just the expected texts, so an extra warning would fail the
    // case, as would a change in their order.
    EXPECT_EQ(warned, c.dropped);
  }
  // A null logger is accepted when there is nothing to drop, and the outcome is an empty array
  // rather than null.
  EXPECT_EQ(base::WriteJSON(FilterACPMcpServersByCapability(Json::array(), {}, "kiro", nullptr)), "[]");
}

// Feeds stderr text to the sniffer and then settles the run's status from the sniffed lines and
// the output. A completed run turns into a failed one on a final error line, on a warning without
// any output, or when the output itself reports a failed API call.
TEST(ACPProviderErrors, SniffAndPromote) {
  const std::string warn = "\xE2\x9A\xA0\xEF\xB8\x8F";  // U+26A0 U+FE0F
  const std::string cross = "\xE2\x9D\x8C";             // U+274C
  struct Case {
    std::string name;
    std::string stderr_text;
    std::string status, output;
    std::string want_status, want_error;
  } cases[] = {
      {"final header line", "[ERROR] request failed: HTTP 429 Too Many\n", "completed", "partial", "failed",
       "hermes provider error: [ERROR] request failed: HTTP 429 Too Many"},
      {"a warning alone is not final while there is output", warn + " RateLimitError: slow down\n", "completed", "ok",
       "completed", ""},
      {"a warning with no output fails the run", warn + " RateLimitError: slow down\n", "completed", "", "failed",
       "hermes provider error: slow down"},
      {"a detail line wins over an older header line",
       cross + " API call failed\nsome noise\n  Details:   quota exhausted  \n", "completed", "x", "failed",
       "hermes provider error: quota exhausted"},
      {"terminal words outside error lines do not count", "retrying after 3 retries\nNon-retryable path\n", "completed",
       "", "completed", ""},
      {"the output says the call failed", "", "completed", "Sorry: API call failed after 3 retries.", "failed",
       "hermes provider error: API call failed after 3 retries"},
      {"the output says so and a line was kept", warn + " HTTP 503 upstream\n", "completed",
       "API call failed after 1 retry", "failed", "hermes provider error: " + warn + " HTTP 503 upstream"},
      {"other statuses pass", "[ERROR] BadRequestError\n", "timeout", "", "timeout", "hermes timed out after 1s"},
      {"a last line without its newline is never examined", "[ERROR] BadRequestError", "completed", "", "completed",
       ""},
      // The program's bytes reach the result, which must stay encodable.
      {"bytes that are not UTF-8", "Error: bad \xff\xfe byte\n", "completed", "", "failed",
       "hermes provider error: bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACPProviderErrorSniffer sniffer("hermes");
    ASSERT_TRUE(sniffer.Write(c.stderr_text).has_value());
    // The timeout case comes in with an error of its own, which must pass through unchanged
    // although the stderr text also holds an error line.
    const std::string error = c.status == "timeout" ? "hermes timed out after 1s" : "";
    auto [status, text] = PromoteACPResultOnProviderError(c.status, error, c.output, sniffer);
    EXPECT_EQ(status, c.want_status);
    EXPECT_EQ(text, c.want_error);
    // Checked in every case, not only in the one with bad bytes: there 0xFF and 0xFE must each
    // have become U+FFFD.
    EXPECT_TRUE(base::IsValidUTF8(text));
  }
}

TEST(ACPProviderErrors, LinesAcrossWritesAndTheLimit) {
  ACPProviderErrorSniffer sniffer("kimi");
  // One line in three writes: only whole lines are examined.
  ASSERT_TRUE(sniffer.Write("[ERR").has_value());
  ASSERT_TRUE(sniffer.Write("OR] Authentic").has_value());
  // Two writes have come but no newline yet, so the sniffer must not report a half-read line.
  EXPECT_EQ(sniffer.Message(), "");
  ASSERT_TRUE(sniffer.Write("ationError: bad key\nnext").has_value());
  // The third write brings the newline and the three parts are judged as one line; "next" after it
  // stays unread for want of its own newline.
  EXPECT_EQ(sniffer.TerminalMessage(), "kimi provider error: bad key");

  // The same line twice is kept once; of nine different lines the last eight
  // stay, and a line that left is not kept again.
  ACPProviderErrorSniffer many("kiro");
  std::string text;
  for (int i = 0; i < 9; ++i) text += fmt::format("[ERROR] HTTP 50{} failed\n", i);
  // The nine lines run from 500 to 508, so the ninth has pushed 500 out. Here 508 repeats a line
  // that is still kept, and 500 repeats one that has left; neither may be taken in again.
  text += "[ERROR] HTTP 508 failed\n[ERROR] HTTP 500 failed\n";
  ASSERT_TRUE(many.Write(text).has_value());
  // The oldest kept line is the one reported. Had the repeated 500 been stored, 501 would have
  // been pushed out and the message would name 502.
  EXPECT_EQ(many.Message(), "kiro provider error: [ERROR] HTTP 501 failed");
}

}  // namespace
}  // namespace corvane::agent
