#include "server/internal/gateway/backend/mock.h"

#include <vector>

namespace corvane::backend {

namespace {

constexpr const char* kMockFile = "/tmp/mock-project/main.py";
constexpr const char* kMockSource = "import sys\n\nprint(sys.argv[1:])";

std::vector<agent::Message> makeCannedMessages() {
  std::vector<agent::Message> msgs(MessageCount);
  msgs[0].Type = agent::kMessageStatus;
  msgs[0].Status = "started";
  msgs[1].Type = agent::kMessageThinking;
  msgs[1].Content = "Let me think about this...";
  msgs[2].Type = agent::kMessageText;
  msgs[2].Content = "I'll help with that.";
  msgs[3].Type = agent::kMessageToolUse;
  msgs[3].Tool = "Read";
  msgs[3].CallID = "call_001";
  msgs[3].Input = nlohmann::json{{"file_path", kMockFile}};
  msgs[4].Type = agent::kMessageToolResult;
  msgs[4].Tool = "Read";
  msgs[4].CallID = "call_001";
  msgs[4].Output = kMockSource;
  return msgs;
}

// Made once; every run offers copies.
const std::vector<agent::Message>& cannedMessages() {
  static const auto* msgs = new std::vector<agent::Message>(makeCannedMessages());
  return *msgs;
}

agent::Result completedResult() {
  agent::Result r;
  r.Status = "completed";
  r.Output = "Task completed successfully.";
  r.DurationMs = 100;
  r.SessionID = "mock-session-001";
  r.Usage["mock-model"] = agent::TokenUsage{100, 50, 20, 10};
  return r;
}

// The producer. The session's queue has room for every message, so none
// waits: a context that has ended before they are offered ends the run before
// the first. Nothing here blocks, so it needs no task of its own: Execute
// fills the session before it returns it.
void produce(const base::Context& ctx, const agent::Session& session) {
  agent::Result result;
  if (ctx.Done()) {
    result.Status = "cancelled";
  } else {
    const std::vector<agent::Message>& msgs = cannedMessages();
    (void)session.Messages->TrySendEach(msgs.begin(), msgs.end());  // copies
    if (ctx.Done()) {
      result.Status = "cancelled";
      result.DurationMs = 100;
    } else {
      result = completedResult();
    }
  }
  (void)session.Result->TrySend(std::move(result));
  session.Result->Close();
  session.Messages->Close();
}

}  // namespace

base::Result<> MockBackend::Cancel(const base::Context&, const router::CancelOpts&) { return {}; }

base::Result<agent::Session> MockBackend::Execute(const base::Context& ctx, const pb::ExecuteParams&) {
  // One more slot than messages, so the producer never waits for the consumer.
  agent::Session session = agent::Session::Make(MessageCount + 1);
  produce(ctx, session);
  return session;
}

}  // namespace corvane::backend
