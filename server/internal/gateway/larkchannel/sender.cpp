/*
 * Adapts one bot's API client to the sender interface. Send and Stream hand the client's result on
 * unchanged, while a download's response is unpacked into either the resource bytes or a single
 * error. The auth check works apart from the sender, on an error that a caller already holds.
 */
#include "server/internal/gateway/larkchannel/sender.h"

#include <utility>

namespace corvane::larkchannel {

namespace {

class APISender final : public LarkSender {
 public:
  explicit APISender(std::shared_ptr<larkapi::Client> client) : client_(std::move(client)) {}

  base::Result<std::string> DownloadMessageResource(const base::Context& ctx, std::string_view message_id,
                                                    std::string_view file_key,
                                                    std::string_view resource_type) override {
    auto res = client_->GetMessageResource(ctx, message_id, file_key, resource_type);
    if (!res) return base::Fail(res.error());
    // A call that went through can still carry a refusal in its code, so the body is looked at
    // only after the code is zero, and dereferenced only once it is known to exist.
    if (res->code != 0) return base::Fail("message resource get failed: code={} msg={}", res->code, res->msg);
    if (!res->body) return base::Fail("message resource get returned empty body");
    return std::move(*res->body);
  }

  base::Result<larkapi::SendResult> Send(const base::Context& ctx, const larkapi::SendRequest& req) override {
    return client_->Send(ctx, req);
  }

  base::Result<std::shared_ptr<larkapi::StreamController>> Stream(const base::Context& ctx,
                                                                  const larkapi::SendRequest& req) override {
    return client_->Stream(ctx, req);
  }

 private:
  const std::shared_ptr<larkapi::Client> client_;
};

}  // namespace

std::shared_ptr<LarkSender> NewAPISender(std::shared_ptr<larkapi::Client> client) {
  return std::make_shared<APISender>(std::move(client));
}

bool IsOutboundAuthError(const base::Error& err) {
  // The match is on the typed detail, not the message text; an error without a CodeError yields
  // false.
  const auto* refused = err.Detail<larkapi::CodeError>();
  return refused != nullptr && larkapi::IsAccessTokenCode(refused->code);
}

}  // namespace corvane::larkchannel
