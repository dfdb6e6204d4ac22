// A bot's outbound side as the messengers and the dispatcher use it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/internal/gateway/larkapi/client.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::larkchannel {

class LarkSender {
 public:
  virtual ~LarkSender() = default;
  // The bytes of a message's image or file ("image" or "file"). Errors:
  // the call's own, "message resource get failed: code=%d msg=%s",
  // "message resource get returned empty body".
  [[nodiscard]] virtual base::Result<std::string> DownloadMessageResource(const base::Context& ctx,
                                                                          std::string_view message_id,
                                                                          std::string_view file_key,
                                                                          std::string_view resource_type) = 0;
  [[nodiscard]] virtual base::Result<larkapi::SendResult> Send(const base::Context& ctx,
                                                               const larkapi::SendRequest& req) = 0;
  // One interactive message with the request's card, replaced in place.
  [[nodiscard]] virtual base::Result<std::shared_ptr<larkapi::StreamController>> Stream(
      const base::Context& ctx, const larkapi::SendRequest& req) = 0;
};

// A sender straight over a bot's API client.
[[nodiscard]] std::shared_ptr<LarkSender> NewAPISender(std::shared_ptr<larkapi::Client> client);

// Whether the error's chain holds the platform's refusal of the access
// token (99991663, 99991664, 99991671): replies of that bot are lost until
// its credentials work again.
[[nodiscard]] bool IsOutboundAuthError(const base::Error& err);

}  // namespace corvane::larkchannel
