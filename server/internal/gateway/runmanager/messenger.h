// The outbound sink of one run, and the channels' handle on the run manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/pkg/base/error.h"
#include "server/pkg/proto/runtime/codec.h"

namespace corvane::runmanager {

// Where a run came from: "ws", "lark" or "wecom".
using Source = std::string;

inline constexpr const char* kSourceWS = "ws";
inline constexpr const char* kSourceLark = "lark";
inline constexpr const char* kSourceWecom = "wecom";

// The outbound sink of one run. A messenger may be called for one run from
// several threads at once (the run task, FailAllRuns, a cancel
// acknowledgement), so implementations must be safe for that. The
// WebSocket client's never blocks: it queues or refuses, then returns. A
// chat channel's may block the calling thread for the chat platform's
// acknowledgements: the run's thread, and inside Start the caller's (a
// SendError for an unknown agent type), so a caller of Start must not hold
// a lock that a messenger's work could need.
class Messenger {
 public:
  virtual ~Messenger() = default;
  [[nodiscard]] virtual base::Result<> SendCancelAck(const pb::RunCancelAckPayload& ack) = 0;
  [[nodiscard]] virtual base::Result<> SendError(const pb::ErrorPayload& error) = 0;
  // `frame_type` is "runtime:run_complete" or "runtime:run_fail".
  [[nodiscard]] virtual base::Result<> SendRunResult(const pb::RunResultPayload& result,
                                                     std::string_view frame_type) = 0;
  [[nodiscard]] virtual base::Result<> SendRuntimeMessage(const pb::RunMessagePayload& msg) = 0;
  // Whether no call ever waits for anything but a short lock (the call
  // queues or refuses, then returns).
  [[nodiscard]] virtual bool NeverBlocks() const { return false; }
};

using MessengerPtr = std::shared_ptr<Messenger>;

// A chat channel's handle on Manager::Start.
using DispatchFunc = std::function<void(pb::RunDispatchPayload, MessengerPtr, Source)>;

}  // namespace corvane::runmanager
