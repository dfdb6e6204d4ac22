// CardKit streaming: the reply of a chat run streams into a CardKit card, a
// card entity the platform keeps by its id, whose one markdown element
// ("md_stream") is replaced while the card is in streaming mode. The
// messenger is the card messenger's twin without rollover: one card for the
// whole run, and a create or delivery that fails turns the run's reply into
// one post at the end.
//
// Every content update and the end of streaming carry the card's next
// sequence number, taken under `mu_` with the content they send, and go
// out in that order, so the platform never sees a sequence fall.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/internal/gateway/larkapi/client.h"
#include "server/internal/gateway/larkchannel/messenger.h"
#include "server/internal/gateway/larkchannel/reply.h"

namespace corvane::larkchannel {

class CardkitClient {
 public:
  virtual ~CardkitClient() = default;
  // The new card's id. Errors: the call's own, "cardkit create: code=%d
  // msg=%s", "cardkit create: empty card_id".
  [[nodiscard]] virtual base::Result<std::string> Create(const base::Context& ctx, std::string_view card_json) = 0;
  // Ends streaming mode. Error: "cardkit settings: code=%d msg=%s".
  [[nodiscard]] virtual base::Result<> StopStreaming(const base::Context& ctx, std::string_view card_id,
                                                     int64_t sequence, std::string_view uuid) = 0;
  // Replaces the element's content. Error: "cardkit content: code=%d msg=%s".
  [[nodiscard]] virtual base::Result<> UpdateContent(const base::Context& ctx, std::string_view card_id,
                                                     std::string_view element_id, std::string_view content,
                                                     int64_t sequence, std::string_view uuid) = 0;
};

// A sender that can also stream through CardKit.
class CardkitCapable {
 public:
  virtual ~CardkitCapable() = default;
  [[nodiscard]] virtual std::shared_ptr<CardkitClient> cardkitClient() = 0;
};

// The CardKit calls over a bot's API client. Refusals are plain texts (no
// code detail): an access-token code here is logged as any other failure.
[[nodiscard]] std::shared_ptr<CardkitClient> NewLarkCardkitClient(std::shared_ptr<larkapi::Client> client);

inline constexpr std::string_view kStreamElementID = "md_stream";

// {"body":{"elements":[{"content":md,"element_id":"md_stream","tag":"markdown"}]},
//  "config":{"streaming_mode":true,"update_multi":true},"schema":"2.0"}
[[nodiscard]] std::string BuildCardkitCard(std::string_view md);
// {"data":{"card_id":id},"type":"card"}: the message that shows the card.
[[nodiscard]] std::string EntityCardContent(std::string_view card_id);

class CardkitMessenger final : public StreamReply {
 public:
  CardkitMessenger(std::string app_id, std::string chat_id, std::shared_ptr<Store> store,
                   std::shared_ptr<LarkSender> sender, std::shared_ptr<CardkitClient> cards, StreamConfig cfg,
                   std::function<void()> on_terminal);

  void Prime() override;
  [[nodiscard]] base::Result<> SendError(const pb::ErrorPayload& error) override;

 private:
  [[nodiscard]] bool pushableLocked() const override { return opened_ && !closed_ && !failed_; }
  void appendSegment(std::string text) override;
  void pushCurrent() override;
  void finish(const pb::AgentResult* result) override;
  void open(std::string_view seed);
  void markFailed(std::string_view op, const base::Error& err);
  // Closes the reply, takes the final content with its sequence, releases
  // `lock`, sends it (on failure: `op`), then ends streaming.
  void endCardLocked(std::unique_lock<std::mutex>& lock, std::string_view op);
  void stopStreaming(const std::string& card_id);
  // One content update in the turn of `ticket`; on failure logged as `op`.
  void updateInTurn(const std::string& card_id, const std::string& content, int64_t seq, uint64_t ticket,
                    std::string_view op);

  const std::shared_ptr<CardkitClient> cards_;
  std::string card_id_;  // guarded by mu_
  int64_t seq_ = 0;      // guarded by mu_; the last sequence used
  bool opened_ = false;  // guarded by mu_
  bool failed_ = false;  // guarded by mu_
};

[[nodiscard]] std::shared_ptr<CardkitMessenger> NewCardkitMessenger(
    std::string app_id, std::string chat_id, std::shared_ptr<Store> store, std::shared_ptr<LarkSender> sender,
    std::shared_ptr<CardkitClient> cards, StreamConfig cfg, std::function<void()> on_terminal);

}  // namespace corvane::larkchannel
