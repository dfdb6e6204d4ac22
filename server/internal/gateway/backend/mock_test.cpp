/*
 * Runs the mock backend under a live context, a cancelled one, beside a second run and with task
 * starts refused, and compares what each session holds. Every test calls Execute and then empties
 * the session through one helper, which reads the messages up to the close of their queue before
 * it takes the result.
 */
#include "server/internal/gateway/backend/mock.h"

#include <gtest/gtest.h>

#include "server/pkg/base/task_testing.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::backend {
namespace {

struct Drained {
  std::vector<agent::Message> messages;
  agent::Result result;
  // Tells a missing result from one that arrived with default fields.
  bool had_result = false;
};

// The loop ends at the first empty Receive, so it relies on the producer closing Messages.
// TryReceive does not wait: a result sent after that close could be missed.
Drained drain(const agent::Session& s) {
  Drained d;
  while (auto m = s.Messages->Receive()) d.messages.push_back(std::move(*m));
  // The result is there by the time the message queue is closed.
  if (auto r = s.Result->TryReceive()) {
    d.result = std::move(*r);
    d.had_result = true;
  }
  return d;
}

TEST(MockBackend, ReplaysFiveMessagesAndTheCompletedResult) {
  MockBackend be("mock-agent");
  auto session = be.Execute(base::Context(), pb::ExecuteParams());
  ASSERT_TRUE(session.has_value());
  // Reading nothing until the producer is done loses nothing: all fit.
  ASSERT_TRUE(base::testing::Eventually([&] { return session->Messages->Closed(); }));
  Drained d = drain(*session);

  ASSERT_EQ(d.messages.size(), 5u);
  // Spelled out instead of using the agent constants, so a changed constant value fails here.
  const char* types[] = {"status", "thinking", "text", "tool-use", "tool-result"};
  for (int i = 0; i < 5; i++) EXPECT_EQ(d.messages[i].Type, types[i]);
  EXPECT_EQ(d.messages[0].Status, "started");
  EXPECT_EQ(d.messages[3].CallID, "call_001");
  EXPECT_EQ(d.messages[4].CallID, "call_001");
  ASSERT_TRUE(d.messages[3].Input.contains("file_path"));
  EXPECT_EQ(d.messages[3].Input["file_path"].get<std::string>().rfind("/tmp/", 0), 0u);
  // Three lines, the second empty.
  EXPECT_NE(d.messages[4].Output.find("\n\n"), std::string::npos);

  ASSERT_TRUE(d.had_result);
  EXPECT_EQ(d.result.Status, "completed");
  EXPECT_EQ(d.result.Output, "Task completed successfully.");
  EXPECT_EQ(d.result.DurationMs, 100);
  EXPECT_EQ(d.result.SessionID, "mock-session-001");
  ASSERT_EQ(d.result.Usage.count("mock-model"), 1u);
  EXPECT_EQ(d.result.Usage["mock-model"], (agent::TokenUsage{100, 50, 20, 10}));
}

TEST(MockBackend, CancelledContextEndsCancelled) {
  MockBackend be("x");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto session = be.Execute(ctx, pb::ExecuteParams());
  ASSERT_TRUE(session.has_value());
  Drained d = drain(*session);
  ASSERT_TRUE(d.had_result);
  EXPECT_EQ(d.result.Status, "cancelled");
  // The context is done before Execute, so the producer queues nothing and the count is 0. The
  // looser bound also admits a run cancelled after its messages were queued.
  EXPECT_LE(d.messages.size(), 5u);
  EXPECT_TRUE(d.result.Usage.empty());
  EXPECT_TRUE(d.result.SessionID.empty());
}

TEST(MockBackend, ConcurrentRunsAreIndependentAndCancelDoesNothing) {
  MockBackend be("other-type");
  EXPECT_EQ(be.Meta(), (router::BackendMeta{"mock", "", ""}));
  EXPECT_TRUE(be.Cancel(base::Context(), {"s", "r"}).has_value());
  auto a = be.Execute(base::Context(), pb::ExecuteParams());
  auto b = be.Execute(base::Context(), pb::ExecuteParams());
  // Both sessions are filled before either is drained, so a queue shared between runs would show
  // up as a wrong count.
  Drained da = drain(*a), db = drain(*b);
  EXPECT_EQ(da.messages.size(), 5u);
  EXPECT_EQ(db.messages.size(), 5u);
  EXPECT_EQ(da.result.Status, "completed");
  EXPECT_EQ(db.result.Status, "completed");
}

// A mock run needs no task: with no thread to give, it still replays.
TEST(MockBackend, WithoutATaskTheRunStillReplays) {
  MockBackend be("mock-agent");
  base::ScopedTaskStartFailure no_threads;
  auto session = be.Execute(base::Context(), pb::ExecuteParams());
  ASSERT_TRUE(session.has_value());
  Drained d = drain(*session);
  EXPECT_EQ(d.messages.size(), 5u);
  EXPECT_EQ(d.result.Status, "completed");
  // Zero refusals mean that no task start was even tried.
  EXPECT_EQ(no_threads.Refused(), 0);
}

}  // namespace
}  // namespace corvane::backend
