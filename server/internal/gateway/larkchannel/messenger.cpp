/*
 * Shows an agent's reply in a chat as a card whose full text is sent again as it grows. Segments
 * collect in content_, a card that would grow too large is closed and the next one opened, and
 * finish or SendError writes the last text and sets closed_. A null stream_ means that no card is
 * open. mu_ guards this state and is released before calls to the platform; a ticket taken from
 * order_ under mu_ fixes the order in which a card's updates and its closing go out.
 */
#include "server/internal/gateway/larkchannel/messenger.h"

#include <utility>

#include "server/internal/gateway/chatchannel/render.h"
#include "server/internal/gateway/larkchannel/texts.h"
#include "server/pkg/base/json.h"

namespace corvane::larkchannel {

using base::Json;

// The text sits in one markdown element, so an update carries the whole text and not just the new
// piece.
std::string BuildCard(std::string_view md) {
  return base::WriteJSON(Json{{"body", {{"elements", Json::array({Json{{"content", md}, {"tag", "markdown"}}})}}},
                              {"config", {{"update_multi", true}}},
                              {"schema", "2.0"}});
}

LarkMessenger::LarkMessenger(std::string app_id, std::string chat_id, std::shared_ptr<Store> store,
                             std::shared_ptr<LarkSender> sender, StreamConfig cfg, std::function<void()> on_terminal)
    : StreamReply("lark_messenger", std::move(app_id), std::move(chat_id), std::move(store), std::move(sender),
                  cfg.Throttle, std::move(on_terminal)),
      cfg_(cfg) {}

std::shared_ptr<LarkMessenger> NewLarkMessenger(std::string app_id, std::string chat_id, std::shared_ptr<Store> store,
                                                std::shared_ptr<LarkSender> sender, StreamConfig cfg,
                                                std::function<void()> on_terminal) {
  return std::make_shared<LarkMessenger>(std::move(app_id), std::move(chat_id), std::move(store), std::move(sender),
                                         cfg, std::move(on_terminal));
}

void LarkMessenger::Prime() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || stream_ != nullptr) return;
  }
  // openCard locks mu_ itself, so the lock above must have ended by now.
  openCard(kReplyTexts.placeholder);
  std::lock_guard lock(mu_);
  // After a failed opening stream_ is still null and the flag stays unset; the next segment then
  // opens a card itself.
  if (stream_ != nullptr) placeholder_active_ = true;
}

void LarkMessenger::openCard(std::string_view seed) {
  seed = TrimLeadingLineFeeds(seed);
  auto opened = sender_->Stream(base::Context::Background(), {chat_id_, "interactive", BuildCard(seed)});
  std::lock_guard lock(mu_);
  if (!opened) {
    logOutboundFailure("open_stream", opened.error());
    return;  // the seed is lost; the next segment tries again
  }
  // Set after the opening succeeded, so content_ matches what the card shows.
  content_ = std::string(seed);
  stream_ = std::move(*opened);
  throttle_.Pushed();
}

void LarkMessenger::appendSegment(std::string text) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (placeholder_active_) {
    // The first real text replaces the placeholder in the same card instead of following it.
    content_.clear();
    placeholder_active_ = false;
    // The difference in size is the number of leading line feeds: "\n\nHi" has 4 bytes, 2 after
    // trimming, so 2 are erased.
    text.erase(0, text.size() - TrimLeadingLineFeeds(text).size());
  }
  // Counts bytes of text, and a limit of 0 or less switches the check off. With a limit of 100 and
  // 90 bytes shown, 10 more stay in the card; 11 more close it, and the segment goes whole into
  // the next one.
  if (stream_ != nullptr && cfg_.CardMaxBytes > 0 &&
      content_.size() + text.size() > static_cast<std::size_t>(cfg_.CardMaxBytes)) {
    lock.unlock();
    rollover();
    lock.lock();
    if (closed_) return;  // ended meanwhile: no new card after the end
  }
  if (stream_ != nullptr) {
    content_ += text;
    lock.unlock();
    triggerUpdate();
    return;
  }
  lock.unlock();
  openCard(text);
}

void LarkMessenger::pushCurrent() {
  std::unique_lock lock(mu_);
  if (!pushableLocked()) return;
  const std::string card = BuildCard(content_);
  const std::shared_ptr<larkapi::StreamController> stream = stream_;
  // Card text, stream and ticket are taken under one lock, so a later ticket cannot carry older
  // text. The copied pointer keeps the stream alive if the card is ended while this push waits.
  const uint64_t ticket = order_.Take();
  lock.unlock();
  const SendOrder::Turn turn = order_.Wait(ticket);
  if (auto done = stream->Replace(base::Context::Background(), card); !done) {
    // Logging is enough: a later update sends the full text again.
    logOutboundFailure("update_card", done.error());
  }
}

void LarkMessenger::closeCard(const std::shared_ptr<larkapi::StreamController>& stream, uint64_t ticket,
                              const std::string& card, std::string_view op) {
  const SendOrder::Turn turn = order_.Wait(ticket);
  // The stream is null when finish or SendError ended the card just before rollover got the lock.
  if (stream == nullptr) return;
  if (auto done = stream->Replace(base::Context::Background(), card); !done) logOutboundFailure(op, done.error());
  // Runs even if the last update failed, so the card is still closed.
  if (auto done = stream->Close(); !done) logOutboundFailure("close", done.error());
}

void LarkMessenger::rollover() {
  std::unique_lock lock(mu_);
  stopTimerLocked();
  endCardLocked(lock, "rollover_update");
}

// Expects `lock` to be held and returns with it released. Stream and text are detached before
// that, so a push arriving meanwhile cannot write to the ending card, and the next card counts its
// bytes from zero.
void LarkMessenger::endCardLocked(std::unique_lock<std::mutex>& lock, std::string_view op) {
  const std::string card = BuildCard(content_);
  const std::shared_ptr<larkapi::StreamController> stream = std::move(stream_);
  stream_ = nullptr;
  content_.clear();
  const uint64_t ticket = order_.Take();
  lock.unlock();
  closeCard(stream, ticket, card, op);
}

void LarkMessenger::finish(const pb::AgentResult* result) {
  const std::string status = result != nullptr ? result->status() : "";
  const std::string output = result != nullptr ? result->output() : "";
  std::unique_lock lock(mu_);
  stopTimerLocked();
  logTerminalError(result);
  if (stream_ != nullptr) {
    composeFinalLocked(status, output);
    // Set before endCardLocked releases the lock; a waiting appendSegment then sees the end and
    // opens no new card.
    closed_ = true;
    endCardLocked(lock, "finish_update");
    return;
  }
  closed_ = true;
  lock.unlock();
  if (const std::string text = fallbackText(status, output); !text.empty()) sendOneShot(text);
}

base::Result<> LarkMessenger::SendError(const pb::ErrorPayload& error) {
  log_.Error(msg("error"),
             {{"run_id", error.run_id()}, {"code", error.code()}, {"message", error.message()}, {"app_id", app_id_}});
  const std::string text(chatchannel::ErrorReply(kReplyTexts, error));
  std::unique_lock lock(mu_);
  stopTimerLocked();
  if (stream_ != nullptr) {
    appendErrorReplyLocked(text);
    closed_ = true;
    endCardLocked(lock, "error_update");
  } else {
    closed_ = true;
    lock.unlock();
    sendOneShot(text);
  }
  // Both branches have released mu_ by now, and the error text was sent or its failure logged for
  // an open card. The result is success either way.
  fireTerminal();
  return {};
}

}  // namespace corvane::larkchannel
