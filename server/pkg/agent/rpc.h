// The pending-request records of the drivers' JSON-RPC clients (the Codex
// app-server client and the Agent Client Protocol client).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/pkg/base/error.h"
#include "server/pkg/base/queue.h"

namespace corvane::agent {

// An error reply of the Agent Client Protocol, decoded. Its text:
// "<Method>: <Message> (code=<Code>, data=<Data>)", without ", data=..." when
// Data is empty.
struct ACPRPCError {
  std::string Method;  // of the request that failed
  int64_t Code = 0;
  std::string Message;
  std::string Data;
};

// The outcome of one request: the raw JSON of the reply's "result", kept
// undecoded, or an error.
struct RPCResult {
  std::string result;
  std::optional<base::Error> err;
  // Set beside `err` when the ACP agent answered with an error reply, so that
  // its code and texts can be examined without parsing `err` back.
  std::optional<ACPRPCError> acp_err;
};

// One outstanding request. Exactly one RPCResult is ever put into `ch`, so
// putting never blocks.
struct PendingRPC {
  std::shared_ptr<base::Queue<RPCResult>> ch = std::make_shared<base::Queue<RPCResult>>(1);
  std::string method;
};

}  // namespace corvane::agent
