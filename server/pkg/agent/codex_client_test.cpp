// The app-server client on its own: the test plays the server, reading the
// lines the client writes and handing it lines as its reader task would.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/codex.h"

namespace corvane::agent {
namespace {

using base::Json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Every line the client writes, in order.
class LineSink final : public Writer {
 public:
  // Writer
  base::Result<> Write(std::string_view data) override {
    // The flag is checked before the queue, so a refused write leaves no line behind for Next to
    // return.
    if (fail_) return base::Fail(base::Error("broken pipe"));
    (void)lines_.TrySend(std::string(data));
    // What TrySend returned is dropped, so the client is told of success whether or not the line
    // was queued.
    return {};
  }
  // The next line written, waiting up to 10 s; "" when none came.
  std::string Next() {
    // The limit turns a line that never comes into a failed comparison with "" instead of a test
    // that hangs.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto l = lines_.Receive(ctx);
    cancel();
    return l ? *l : "";
  }
  // A snapshot of the queue. It proves that nothing was written only when the client call in
  // question has already returned.
  [[nodiscard]] bool Empty() const { return lines_.Size() == 0; }
  // There is no way back: the flag stays set for the rest of the test, and each test gets a new
  // sink with its own fixture.
  void FailWrites() { fail_ = true; }

 private:
  base::Queue<std::string> lines_{1024};
  // Atomic because Write may run on a request's thread while the test's thread sets the flag.
  std::atomic<bool> fail_{false};
};

// What the callbacks saw.
struct Seen {
  // Guards the three vectors in the callbacks. Tests that only use Feed read them without it,
  // since the lines were handled on their own thread.
  std::mutex mu;
  std::vector<Message> messages;
  std::vector<std::string> activities;
  // One entry for each onTurnDone call, holding its aborted flag: false for a turn that ended or
  // failed, true for one that was interrupted.
  std::vector<bool> turn_done;
};

// Puts a client between two ends that the test holds: what the client writes lands in sink_, and
// what the server would say goes in through HandleLine. A test either does both by hand, with Next
// and Feed, or lets Serve answer on a thread. GoogleTest builds a new fixture for each test, so
// request ids and recorded callbacks do not carry over from one test to another.
class CodexClientTest : public ::testing::Test {
 protected:
  CodexClientTest() { NewClient(); }

  // A fresh client over the same sink and callbacks.
  void NewClient() {
    Config cfg;
    cfg.Logger = base::Logger(log_);
    CodexClient::Callbacks cb;
    // The callbacks hold a bare pointer to the fixture. That works because client_ is declared
    // after seen_ and is therefore destroyed before it.
    cb.onMessage = [this](Message m) {
      std::lock_guard lock(seen_.mu);
      seen_.messages.push_back(std::move(m));
    };
    cb.onSemanticActivity = [this](std::string a) {
      std::lock_guard lock(seen_.mu);
      seen_.activities.push_back(std::move(a));
    };
    cb.onTurnDone = [this](bool aborted) {
      std::lock_guard lock(seen_.mu);
      seen_.turn_done.push_back(aborted);
    };
    // Replacing the client restarts its request ids at 1, while sink_, log_ and seen_ keep what
    // they already hold.
    client_ = std::make_unique<CodexClient>(cfg, sink_, std::move(cb));
  }

  // Feeds lines as the reader task does.
  void Feed(std::initializer_list<std::string_view> lines) {
    // The lines are handled one after another on the calling thread, so a test can check the
    // outcome as soon as Feed returns.
    for (std::string_view l : lines) client_->HandleLine(l);
  }

  // Answers each request the client writes with `answer(method, params)`
  // (a JSON reply body: {"result": ...} or {"error": ...}), on a thread of
  // its own, until `stop`. The lines it read stay in `written`.
  void Serve(std::function<Json(const std::string&, const Json&)> answer) {
    // The thread must be joined by StopServing before the next Serve or the end of the test:
    // assigning to or destroying a joinable std::thread terminates the program.
    server_ = std::thread([this, answer = std::move(answer)] {
      for (;;) {
        std::string line = sink_->Next();
        // An empty line means that Next waited its 10 s in vain, so an idle server thread ends by
        // itself even without the stop line.
        if (line.empty() || line == "stop\n") return;
        {
          // The line is recorded before it is answered, so it is already in written_ when the
          // waiting request returns. The lock is released before HandleLine runs.
          std::lock_guard lock(written_mu_);
          written_.push_back(line);
        }
        Json req = *base::ParseJSON(line);
        // A message without an id is a notification: it stays in written_ but gets no reply.
        if (!req.contains("id")) continue;
        Json reply = answer(req["method"].get<std::string>(), req.value("params", Json()));
        reply["jsonrpc"] = "2.0";
        // Echoing the id is what lets the client match the reply to the request that waits for it.
        reply["id"] = req["id"];
        client_->HandleLine(base::WriteJSON(reply));
      }
    });
  }
  // The stop line queues up behind whatever the client wrote before, so those lines are still read
  // and answered first. The result is a copy and written_ is not emptied, so a test that serves
  // twice clears it in between.
  std::vector<std::string> StopServing() {
    (void)sink_->Write("stop\n");
    // Joining before the copy makes sure that no further line is added to written_.
    server_.join();
    std::lock_guard lock(written_mu_);
    return written_;
  }

  std::shared_ptr<base::CaptureSink> log_ = std::make_shared<base::CaptureSink>();
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  Seen seen_;
  std::unique_ptr<CodexClient> client_;
  std::thread server_;
  std::mutex written_mu_;
  std::vector<std::string> written_;
};

// Two requests wait at once and are answered in reverse, which shows that a reply is matched by
// its id and not by arrival.
TEST_F(CodexClientTest, IdsStartAtOneAndRepliesOutOfOrderReachTheirWaiters) {
  base::Result<std::string> first, second;
  std::thread a([&] { first = client_->Request(base::Context::Background(), "initialize", Json{{"x", 1}}); });
  // Taking the first line before the second thread starts fixes the numbering: "initialize" has id
  // 1 by then, so "thread/start" must get id 2.
  EXPECT_EQ(sink_->Next(), R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"x":1}})"
                           "\n");
  std::thread b([&] { second = client_->Request(base::Context::Background(), "thread/start", Json::object()); });
  EXPECT_EQ(sink_->Next(), R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{}})"
                           "\n");
  // A string id and an id nobody waits for change nothing.
  Feed({R"({"jsonrpc":"2.0","id":"1","result":{"wrong":true}})", R"({"jsonrpc":"2.0","id":9,"result":{}})",
        R"({"jsonrpc":"2.0","id":2,"result":{"thread":{"id":"t"}}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"userAgent":"u"}})"});
  // The threads write first and second, so both must be joined before the results are read.
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value());
  // A successful request returns the "result" member as JSON text, without the envelope around it.
  EXPECT_EQ(*first, R"({"userAgent":"u"})");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, R"({"thread":{"id":"t"}})");
  // The same ids again are no longer pending.
  Feed({R"({"jsonrpc":"2.0","id":1,"result":{}})"});
}

TEST_F(CodexClientTest, FailuresOfARequest) {
  // An error reply, with its method, message and code.
  base::Result<std::string> r;
  // Request blocks until its reply comes, so it runs on a second thread while this one plays the
  // server.
  std::thread t([&] { r = client_->Request(base::Context::Background(), "thread/start", Json::object()); });
  // Waiting for the line ensures that the request is under way. A reply fed too early would match
  // nothing, and the join below would never return.
  EXPECT_NE(sink_->Next(), "");
  Feed({R"({"id":1,"error":{"code":-32600,"message":"bad model"}})"});
  t.join();
  ASSERT_FALSE(r.has_value());
  // The text is built as method, message, code: "thread/start", "bad model" and -32600 give
  // "thread/start: bad model (code=-32600)".
  EXPECT_EQ(r.error().text(), "thread/start: bad model (code=-32600)");

  // The context ends first; a late reply finds no entry.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread u([&] { r = client_->Request(ctx, "initialize", Json::object()); });
  EXPECT_NE(sink_->Next(), "");
  cancel();
  u.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context canceled");
  Feed({R"({"id":2,"result":{}})"});

  // A write that fails.
  sink_->FailWrites();
  // No second thread is needed here, because a failed write makes Request return without waiting
  // for a reply.
  r = client_->Request(base::Context::Background(), "turn/start", Json{{"threadId", "t"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "write turn/start: broken pipe");
  // The "sent" line must not be logged for a request whose write failed.
  EXPECT_TRUE(log_->Find("codex turn/start sent").empty());
}

// The program is killed when the run's context ends, so its output ends
// too: the request reports the cancellation, whichever it saw first.
TEST_F(CodexClientTest, AnOutputEndedByTheCancellationReportsTheCancellation) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::string> r;
  // The thread takes its own copy of the context through c = ctx.
  std::thread t([&, c = ctx] { r = client_->Request(c, "initialize", Json::object()); });
  EXPECT_NE(sink_->Next(), "");
  cancel();
  client_->CloseAllPending(base::Error(std::string(kCodexProcessExited)));
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context canceled");
}

TEST_F(CodexClientTest, TheEndOfTheOutputFailsWaitingAndLaterRequestsAtOnce) {
  base::Result<std::string> waiting;
  std::thread t([&] { waiting = client_->Request(base::Context::Background(), "initialize", Json::object()); });
  EXPECT_NE(sink_->Next(), "");
  client_->CloseAllPending(base::Error(std::string(kCodexProcessExited)));
  t.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().text(), "codex process exited");

  // No reply can come any more: a request made now fails without waiting
  // for its context (which here never ends) and writes nothing.
  auto later = client_->Request(base::Context::Background(), "thread/start", Json::object());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(), "codex process exited");
  // The only line written was the first request's, and Next took it above, so an empty queue shows
  // that the later request never reached the sink.
  EXPECT_TRUE(sink_->Empty());
}

// Requests can also come from the server, and each must get an answer under its own id. Approvals
// get a decision, an elicitation gets an action with null content, and a method the client does
// not handle gets error -32601.
TEST_F(CodexClientTest, ServerRequestsAreGrantedOrRefusedWithMethodNotFound) {
  struct Case {
    std::string method;
    std::string reply;
  } cases[] = {
      {"item/commandExecution/requestApproval", R"({"id":5,"jsonrpc":"2.0","result":{"decision":"accept"}})"},
      {"item/fileChange/requestApproval", R"({"id":5,"jsonrpc":"2.0","result":{"decision":"accept"}})"},
      {"execCommandApproval", R"({"id":5,"jsonrpc":"2.0","result":{"decision":"accept"}})"},
      {"applyPatchApproval", R"({"id":5,"jsonrpc":"2.0","result":{"decision":"accept"}})"},
      {"mcpServer/elicitation/request",
       R"({"id":5,"jsonrpc":"2.0","result":{"_meta":null,"action":"accept","content":null}})"},
      {"item/tool/requestUserInput",
       R"({"error":{"code":-32601,"message":"unhandled server request: item/tool/requestUserInput"},"id":5,)"
       R"("jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Each case reuses id 5, which is harmless because the server chooses these ids and the client
    // just repeats them in its reply.
    client_->HandleLine(R"({"jsonrpc":"2.0","id":5,"method":")" + c.method + R"(","params":{"threadId":"t"}})");
    EXPECT_EQ(sink_->Next(), c.reply + "\n");
  }
  // Exactly one warning for six requests: the five granted ones must not log it.
  auto warn = log_->Find("codex: unhandled server request");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(base::AttrText(warn[0], "method"), "item/tool/requestUserInput");
  EXPECT_EQ(base::AttrText(warn[0], "id"), "5");
}

// The first codex/event message switches the client to the legacy dialect, and raw notifications
// after it are dropped. The failed turn/completed near the end would otherwise set a turn error
// and add another entry to turn_done.
TEST_F(CodexClientTest, ALegacyConversationIgnoresRawNotifications) {
  Feed({
      R"({"method":"turn/started","params":{"turn":{"id":"r1"}}})",
      R"({"method":"codex/event/task_started","params":{"msg":{"type":"task_started"}}})",
      R"({"method":"codex/event","params":{"msg":{"type":"exec_command_begin","call_id":"c1","command":["ls"]}}})",
      R"({"method":"codex/event","params":{"msg":{"type":"exec_command_end","call_id":"c1","output":"a.txt"}}})",
      R"({"method":"codex/event","params":{"msg":{"type":"patch_apply_begin","call_id":"p1"}}})",
      R"({"method":"codex/event","params":{"msg":{"type":"agent_message","message":"done"}}})",
      R"({"method":"turn/completed","params":{"turn":{"id":"r1","status":"failed","error":{"message":"x"}}}})",
      R"({"method":"codex/event","params":{"msg":{"type":"task_complete","usage":{"input_tokens":10,"output_tokens":2}}}})",
  });
  EXPECT_EQ(client_->NotificationProtocol(), "legacy");
  EXPECT_EQ(client_->GetTurnError(), "");
  // The single entry comes from task_complete. The raw turn/completed before it added none.
  EXPECT_THAT(seen_.turn_done, ElementsAre(false));
  // The fields are input, output, cache read and cache write, so the 10 and 2 of task_complete
  // fill the first two.
  EXPECT_EQ(client_->Usage(), (TokenUsage{10, 2, 0, 0}));
  std::vector<std::string> got;
  for (const Message& m : seen_.messages) {
    // Flattens a message to type|tool|call id|input|rest, so that one comparison covers the order
    // as well as the fields. A null input becomes an empty part, which keeps it apart from an
    // input object such as {"command":""}.
    got.push_back(m.Type + "|" + m.Tool + "|" + m.CallID + "|" + (m.Input.is_null() ? "" : base::WriteJSON(m.Input)) +
                  "|" + m.Output + m.Content + m.Status);
  }
  // The raw turn start came before the switch: it counts; the array command
  // is not a string.
  EXPECT_THAT(got, ElementsAre("status||||running", "status||||running", R"(tool-use|exec_command|c1|{"command":""}|)",
                               "tool-result|exec_command|c1||a.txt", "tool-use|patch_apply|p1||", "text||||done"));
  Feed({R"({"method":"codex/event","params":{"msg":{"type":"turn_aborted"}}})"});
  EXPECT_THAT(seen_.turn_done, ElementsAre(false, true));
}

// Goes through the ways a raw turn can end: interrupted, failed, thread gone idle, and an error
// without a retry. Mixed in are lines that must not end it: an early idle, an error that will be
// retried, another thread's turn, and a second completion of the same turn.
TEST_F(CodexClientTest, RawTurnEnds) {
  // An error before anything chose the dialect is ignored.
  Feed({R"({"method":"error","params":{"error":{"message":"early"}}})"});
  EXPECT_EQ(client_->NotificationProtocol(), "unknown");
  EXPECT_EQ(client_->GetTurnError(), "");

  // From here on a notification that names another thread is ignored, while one that names no
  // thread is still accepted.
  client_->SetThreadID("thr");
  Feed({
      R"({"method":"thread/status/changed","params":{"status":{"type":"idle"}}})",  // not started yet: nothing
      R"({"method":"turn/started","params":{"threadId":"thr","turn":{"id":"t1"}}})",
      R"({"method":"error","params":{"willRetry":true,"error":{"message":"again"}}})",
      R"({"method":"turn/completed","params":{"threadId":"other","turn":{"id":"t0","status":"completed"}}})",
      R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"interrupted","usage":{"input_tokens":5}}}})",
      R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"completed","usage":{"input_tokens":5}}}})",
      R"({"method":"turn/completed","params":{"turn":{"status":"failed"}}})",
      R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"second"}}}})",
      R"({"method":"thread/status/changed","params":{"status":{"type":"idle"}}})",
      R"({"method":"error","params":{"message":"terminal"}})",
  });
  EXPECT_EQ(client_->NotificationProtocol(), "raw");
  EXPECT_EQ(client_->TurnID(), "t1");
  // The true is the interrupted t1, whose repeat is dropped. The four false entries are the two
  // failed turns without an id, the idle status and the final error.
  EXPECT_THAT(seen_.turn_done, ElementsAre(true, false, false, false, false));
  // The first failed turn has no message and gets this default text. Neither "second" nor
  // "terminal" replaces it, and the retried error "again" never set it.
  EXPECT_EQ(client_->GetTurnError(), "codex turn failed");  // the first one wins
  // Both completions of t1 report 5 input tokens, but the repeat is not counted, so the total is 5
  // and not 10.
  EXPECT_EQ(client_->Usage(), (TokenUsage{5, 0, 0, 0}));
  EXPECT_THAT(seen_.activities, ElementsAre("error:retry", "error:terminal"));
  ASSERT_EQ(seen_.messages.size(), 1u);
  EXPECT_EQ(seen_.messages[0].Status, "running");
  EXPECT_EQ(seen_.messages[0].SessionID, "thr");
  // Four of the five completions are logged: the repeat of t1 is among them, the one for thread
  // "other" is not.
  EXPECT_EQ(log_->Find("codex turn/completed received").size(), 4u);
  // The retried and the terminal error are logged. The early one, before the dialect was known, is
  // not.
  EXPECT_EQ(log_->Find("codex error notification").size(), 2u);
}

// Item notifications have two separate effects: each of them reports an activity, but only some
// produce a message. The delta and the start of the reasoning item show up among the activities
// alone.
TEST_F(CodexClientTest, ItemNotifications) {
  Feed({
      R"({"method":"item/agentMessage/delta","params":{"delta":"he"}})",
      R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m0","text":"early","phase":"final_answer"}}})",
      R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})",
      R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c1","command":"ls -la"}}})",
      R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","aggregatedOutput":"x\ny"}}})",
      R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f1"}}})",
      R"({"method":"item/completed","params":{"item":{"type":"fileChange","id":"f1"}}})",
      R"({"method":"item/started","params":{"item":{"type":"reasoning","id":"r1"}}})",
      R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"final","phase":"final_answer"}}})",
  });
  EXPECT_THAT(seen_.activities, ElementsAre("item/agentMessage/delta:unknown", "item/completed:agentMessage:m0",
                                            "item/started:commandExecution:c1", "item/completed:commandExecution:c1",
                                            "item/started:fileChange:f1", "item/completed:fileChange:f1",
                                            "item/started:reasoning:r1", "item/completed:agentMessage:m1"));
  std::vector<std::string> got;
  for (const Message& m : seen_.messages) {
    // Status is left out of this form, so the message for the turn's start reads "status||||".
    got.push_back(m.Type + "|" + m.Tool + "|" + m.CallID + "|" + (m.Input.is_null() ? "" : base::WriteJSON(m.Input)) +
                  "|" + m.Output + m.Content);
  }
  EXPECT_THAT(got, ElementsAre("text||||early", "status||||", R"(tool-use|exec_command|c1|{"command":"ls -la"}|)",
                               "tool-result|exec_command|c1||x\ny", "tool-use|patch_apply|f1||",
                               "tool-result|patch_apply|f1||", "text||||final"));
  // Only the final answer after the turn's start ends it.
  EXPECT_THAT(seen_.turn_done, ElementsAre(false));
}

// Feeds one completion per case and compares the running total, so an error in one case also shows
// in those after it. The cases cover the alternative key names and odd values. In the first, the
// 30 cached tokens are taken out of the 100 input tokens, leaving 70. In the second, 10 less 40
// stops at 0. A fraction is cut (9.9 gives 9), and the string "5" counts as 0.
TEST_F(CodexClientTest, UsageObjectsAddUp) {
  struct Case {
    std::string turn;
    TokenUsage want;
  } cases[] = {
      {R"({"usage":{"input_tokens":100,"cached_input_tokens":30,"output_tokens":7}})", {70, 7, 30, 0}},
      {R"({"usage":{"input":10,"cache_read_input_tokens":40}})", {0, 0, 40, 0}},
      {R"({"token_usage":{"prompt_tokens":9.9,"completion_tokens":3,"cache_creation_input_tokens":4}})", {9, 3, 0, 4}},
      {R"({"usage":"none","tokens":{"input_tokens":0,"input":6,"cache_write_tokens":1}})", {6, 0, 0, 1}},
      {R"({"usage":{"input_tokens":"5"}})", {0, 0, 0, 0}},
  };
  TokenUsage total;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turn);
    // These turns carry no id, so none of them is dropped as a repeat of the one before.
    Feed({R"({"method":"turn/completed","params":{"turn":)" + c.turn + "}}"});
    total.InputTokens += c.want.InputTokens;
    total.OutputTokens += c.want.OutputTokens;
    total.CacheReadTokens += c.want.CacheReadTokens;
    total.CacheWriteTokens += c.want.CacheWriteTokens;
    // After the second case the total is {70, 7, 70, 0}, and after the last it is {85, 10, 70, 5}.
    EXPECT_EQ(client_->Usage(), total);
  }
}

TEST_F(CodexClientTest, ThreadStartLinesNameAndReasoningEffort) {
  Serve([](const std::string& method, const Json&) -> Json {
    // The name request falls through to the error below, so this test also covers a title that
    // cannot be set.
    if (method == "thread/start") return {{"result", {{"thread", {{"id", "thr_9"}}}}}};
    return {{"error", {{"code", 1}, {"message", "no titles"}}}};
  });
  ExecOptions o;
  o.Cwd = "/w";
  // The blanks around the name are trimmed before it is sent, as the second expected line shows.
  o.ThreadName = "  My task ";
  o.ThinkingLevel = "high";
  auto t = client_->StartOrResumeThread(base::Context::Background(), base::Logger(log_), o);
  // Serving stops before the first ASSERT, because a failed ASSERT leaves the function and the
  // thread would then never be joined.
  auto lines = StopServing();
  ASSERT_TRUE(t.has_value()) << t.error().text();
  // The thread is still returned although naming it failed: that failure ends up as a warning in
  // the log.
  EXPECT_EQ(t->id, "thr_9");
  EXPECT_FALSE(t->resumed);
  EXPECT_THAT(lines,
              ElementsAre(R"({"id":1,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":null,)"
                          R"("baseInstructions":null,"compactPrompt":null,"config":{"model_reasoning_effort":"high"},)"
                          R"("cwd":"/w","developerInstructions":null,"experimentalRawEvents":false,)"
                          R"("includeApplyPatchTool":null,"model":null,"modelProvider":null,)"
                          R"("persistExtendedHistory":true,"profile":null,"sandbox":null}})"
                          "\n",
                          R"({"id":2,"jsonrpc":"2.0","method":"thread/name/set","params":{"name":"My task",)"
                          R"("threadId":"thr_9"}})"
                          "\n"));
  auto warn = log_->Find("codex thread/name/set failed; continuing without provider-native thread title");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(base::AttrText(warn[0], "error"), "thread/name/set: no titles (code=1)");
}

// A resume is tried first, and both a refusal and a reply without a thread id lead to a fresh
// start. The warning tells the two apart.
TEST_F(CodexClientTest, ThreadResumeAndItsFallbacks) {
  struct Case {
    std::string name;
    Json resume_reply;
    bool resumed;
    std::string warn;
  } cases[] = {
      {"resumed", {{"result", {{"thread", {{"id", "old"}}}}}}, true, ""},
      {"refused",
       {{"error", {{"code", -32000}, {"message", "no rollout"}}}},
       false,
       "codex thread/resume failed; falling back to thread/start"},
      {"no id",
       {{"result", {{"thread", Json::object()}}}},
       false,
       "codex thread/resume returned no thread ID; falling back to thread/start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied so that the count of warnings below covers this case alone.
    log_->Clear();
    // A new client per case makes the resume request id 1 each time, as the expected line
    // requires.
    NewClient();
    Serve([&](const std::string& method, const Json&) -> Json {
      if (method == "thread/resume") return c.resume_reply;
      return {{"result", {{"thread", {{"id", "new"}}}}}};
    });
    ExecOptions o;
    o.ResumeSessionID = "old";
    o.Model = "gpt-5";
    o.SystemPrompt = "be brief";
    o.ThreadName = "never set on a resume";
    auto t = client_->StartOrResumeThread(base::Context::Background(), base::Logger(log_), o);
    auto lines = StopServing();
    // The server thread has been joined by now, so written_ can be cleared without its lock.
    written_.clear();
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->resumed, c.resumed);
    EXPECT_EQ(t->id, c.resumed ? "old" : "new");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","method":"thread/resume","params":{"cwd":"",)"
                        R"("developerInstructions":"be brief","model":"gpt-5","threadId":"old"}})"
                        "\n");
    // A resume that works is one line. A fallback is three: the resume, the start, and the name,
    // which applies once the thread is a new one.
    EXPECT_EQ(lines.size(), c.resumed ? 1u : 3u);
    if (!c.warn.empty()) {
      auto w = log_->Find(c.warn);
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(base::AttrText(w[0], "prior_thread_id"), "old");
    }
  }
}

TEST_F(CodexClientTest, ThreadStartFailures) {
  Serve([](const std::string&, const Json&) -> Json {
    return {{"error", {{"code", -32600}, {"message", "unknown model"}}}};
  });
  auto t = client_->StartOrResumeThread(base::Context::Background(), base::Logger(log_), ExecOptions{});
  (void)StopServing();
  ASSERT_FALSE(t.has_value());
  // Two prefixes meet here: the inner "thread/start:" comes from Request, the outer one from
  // StartOrResumeThread.
  EXPECT_EQ(t.error().text(), "codex thread/start failed: thread/start: unknown model (code=-32600)");

  written_.clear();
  // The id is the number 7, not a string, so it counts as no thread id although the reply is a
  // success.
  Serve([](const std::string&, const Json&) -> Json { return {{"result", {{"thread", {{"id", 7}}}}}}; });
  ExecOptions named;
  named.ThreadName = "x";
  t = client_->StartOrResumeThread(base::Context::Background(), base::Logger(log_), named);
  EXPECT_EQ(StopServing().size(), 1u);  // no name without a thread
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "codex thread/start returned no thread ID");
}

TEST(CodexHelpers, SmallPieces) {
  EXPECT_EQ(DescribeCodexItemProgressActivity("item/started", "commandExecution", "call_1"),
            "item/started:commandExecution:call_1");
  // Without a type the text ends in "unknown", and an empty id adds no further part.
  EXPECT_EQ(DescribeCodexItemProgressActivity("item/agentMessage/delta", "", ""), "item/agentMessage/delta:unknown");
  EXPECT_EQ(ExtractThreadID(R"({"thread":{"id":"a"}})"), "a");
  // A thread that is not an object, like text that is not JSON, yields an empty id and no error.
  EXPECT_EQ(ExtractThreadID(R"({"thread":"a"})"), "");
  EXPECT_EQ(ExtractThreadID("not json"), "");
  Json turn = {{"threadId", "t"}, {"input", Json::array()}};
  // Turn parameters get the level as a top-level "effort". Below, parameters with a config object
  // get it inside that object, and the other keys there survive.
  ApplyCodexReasoningEffort(turn, "low");
  EXPECT_EQ(base::WriteJSON(turn), R"({"effort":"low","input":[],"threadId":"t"})");
  Json thread = {{"config", {{"keep", 1}}}};
  ApplyCodexReasoningEffort(thread, "low");
  EXPECT_EQ(base::WriteJSON(thread), R"({"config":{"keep":1,"model_reasoning_effort":"low"}})");
  ApplyCodexReasoningEffort(thread, "");
  // More cached than total input tokens gives 0, never a negative count.
  EXPECT_EQ(CodexUncachedInputTokens(5, 9), 0);
}

}  // namespace
}  // namespace corvane::agent
