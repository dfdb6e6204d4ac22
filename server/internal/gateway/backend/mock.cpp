#include "server/internal/gateway/backend/mock.h"

#include <vector>

#include <fmt/format.h>

#include "server/pkg/base/task.h"

namespace corvane::backend {

namespace {

constexpr const char* kMockFile = "/tmp/mock-project/main.py";
constexpr const char* kMockSource = "import sys\n\nprint(sys.argv[1:])";

std::vector<agent::Message> cannedMessages() {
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

agent::Result completedResult() {
  agent::Result r;
  r.Status = "completed";
  r.Output = "Task completed successfully.";
  r.DurationMs = 100;
  r.SessionID = "mock-session-001";
  r.Usage["mock-model"] = agent::TokenUsage{100, 50, 20, 10};
  return r;
}

void produce(const base::Context& ctx, const agent::Session& session) {
  agent::Result result;
  bool cancelled = false;
  for (auto& msg : cannedMessages()) {
    if (!session.Messages->Send(ctx, std::move(msg))) {
      cancelled = true;
      result.Status = "cancelled";
      break;
    }
  }
  if (!cancelled) {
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
  if (auto started = base::Go([ctx, session] { produce(ctx, session); }); !started) {
    return base::Fail(base::Error::Wrapped(fmt::format("start mock run: {}", started.error().text()), started.error()));
  }
  return session;
}

}  // namespace corvane::backend
