// A bot's outbound side as the messengers and the dispatcher use it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/internal/gateway/larkapi/client.h"
#include "server/internal/gateway/larkchannel/media.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::larkchannel {

// The download of a message's resources comes with the bot (MediaDownloader).
class LarkSender : public MediaDownloader {
 public:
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
