// The pending-request records of the drivers' JSON-RPC clients (the Codex
// app-server client and the Agent Client Protocol client).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/pkg/base/error.h"
#include "server/pkg/base/queue.h"

namespace corvane::agent {

// The outcome of one request: the raw JSON of the reply's "result", kept
// undecoded, or an error.
struct RPCResult {
  std::string result;
  std::optional<base::Error> err;
};

// One outstanding request. Exactly one RPCResult is ever put into `ch`, so
// putting never blocks.
struct PendingRPC {
  std::shared_ptr<base::Queue<RPCResult>> ch = std::make_shared<base::Queue<RPCResult>>(1);
  std::string method;
};

}  // namespace corvane::agent
