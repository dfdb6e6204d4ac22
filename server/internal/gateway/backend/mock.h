// The mock backend: runs no agent; every run replays five canned messages and
// ends with the same completed result.
#pragma once

#include <string>

#include "server/internal/gateway/router/router.h"

namespace corvane::backend {

// The number of canned messages of every mock run.
inline constexpr int MessageCount = 5;

class MockBackend final : public router::Backend {
 public:
  explicit MockBackend(std::string agent_type) : AgentType(std::move(agent_type)) {}

  // router::Backend
  // Does nothing; a mock run sees cancellation only through its context.
  base::Result<> Cancel(const base::Context& ctx, const router::CancelOpts& opts) override;
  // Never fails; the parameters are not read. The session comes back filled:
  // five messages and the result are waiting, both queues closed.
  base::Result<agent::Session> Execute(const base::Context& ctx, const pb::ExecuteParams& params) override;
  router::BackendMeta Meta() const override { return {"mock", "", ""}; }
  bool ExecutesInline() const override { return true; }

  const std::string AgentType;
};

}  // namespace corvane::backend
