// The messenger of one Lark chat run without CardKit: the reply is an
// interactive card with one markdown element, sent at once (Prime shows a
// placeholder) and replaced in place as the run streams, at most once per
// Throttle (a leading push and one trailing timer that carries the newest
// content). A segment that would carry the card past CardMaxBytes closes it
// and opens the next. At the end the final text replaces the card and
// closes it; when no card could be opened it goes out as one post. The
// run's agent session becomes the chat's binding.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/internal/gateway/larkapi/client.h"
#include "server/internal/gateway/larkchannel/reply.h"

namespace corvane::larkchannel {

struct StreamConfig {
  base::Clock::duration Throttle{};  // least time between two pushes; <= 0: every segment at once
  int64_t CardMaxBytes = 0;          // markdown bytes of one card; <= 0: no rollover
  bool UseCardkit = false;           // stream through CardKit cards when the sender offers them
};

// The card text of a markdown text:
// {"body":{"elements":[{"content":md,"tag":"markdown"}]},"config":{"update_multi":true},"schema":"2.0"}.
[[nodiscard]] std::string BuildCard(std::string_view md);

class LarkMessenger final : public StreamReply {
 public:
  LarkMessenger(std::string app_id, std::string chat_id, std::shared_ptr<Store> store,
                std::shared_ptr<LarkSender> sender, StreamConfig cfg, std::function<void()> on_terminal);

  void Prime() override;
  [[nodiscard]] base::Result<> SendError(const pb::ErrorPayload& error) override;

 private:
  [[nodiscard]] bool pushableLocked() const override { return !closed_ && stream_ != nullptr; }
  void appendSegment(std::string text) override;
  void pushCurrent() override;
  void finish(const pb::AgentResult* result) override;
  void openCard(std::string_view seed);
  void rollover();
  // Takes the open card with its content, releases `lock`, replaces the
  // card (on failure: `op`) and closes it.
  void endCardLocked(std::unique_lock<std::mutex>& lock, std::string_view op);
  // Replaces the card with `card` (on failure: `op`) and closes the stream,
  // in the turn of `ticket`.
  void closeCard(const std::shared_ptr<larkapi::StreamController>& stream, uint64_t ticket, const std::string& card,
                 std::string_view op);

  const StreamConfig cfg_;
  std::shared_ptr<larkapi::StreamController> stream_;  // guarded by mu_; the open card
};

[[nodiscard]] std::shared_ptr<LarkMessenger> NewLarkMessenger(std::string app_id, std::string chat_id,
                                                              std::shared_ptr<Store> store,
                                                              std::shared_ptr<LarkSender> sender, StreamConfig cfg,
                                                              std::function<void()> on_terminal);

}  // namespace corvane::larkchannel
