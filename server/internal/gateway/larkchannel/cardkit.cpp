/*
 * Streams one chat reply into a CardKit card through two layers: a client that turns card
 * operations into HTTP calls, and a messenger that decides when to make them. The messenger
 * creates the card, posts a message that shows it, then replaces the text of its one element as
 * segments arrive. `mu_` guards the text and flags but is released before a network call, so a
 * ticket from `order_` is taken in the same locked section as the sequence number and keeps the
 * calls in order. A reply ends with the final text and then the stop, or with a plain post if no
 * card was opened.
 */
#include "server/internal/gateway/larkchannel/cardkit.h"

#include <utility>

#include "server/internal/gateway/chatchannel/render.h"
#include "server/internal/gateway/larkchannel/texts.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/uuid.h"

namespace corvane::larkchannel {

using base::Fail;
using base::Json;

namespace {

constexpr std::string_view kCardsPath = "/open-apis/cardkit/v1/cards";
// Sent as a string that itself holds JSON, not as a nested object; `data` in Create works the same
// way.
constexpr std::string_view kStopStreamingSettings = "{\"config\":{\"streaming_mode\":false}}";

class LarkCardkitClient final : public CardkitClient {
 public:
  explicit LarkCardkitClient(std::shared_ptr<larkapi::Client> client) : client_(std::move(client)) {}

  // Fails on three levels: the call itself, a non-zero platform code, and an answer with code 0
  // but no id. The last must be an error too, or the messenger would mark a card opened that it
  // can't address.
  base::Result<std::string> Create(const base::Context& ctx, std::string_view card_json) override {
    auto answer = client_->Call(ctx, "POST", kCardsPath, Json{{"type", "card_json"}, {"data", card_json}});
    if (!answer) return Fail(answer.error());
    if (answer->code != 0) return Fail("cardkit create: code={} msg={}", answer->code, answer->msg);
    const Json* data = base::FindMember(answer->body, "data");
    std::string id = data != nullptr ? base::GetString(*data, "card_id") : "";
    if (id.empty()) return Fail("cardkit create: empty card_id");
    return id;
  }

  base::Result<> StopStreaming(const base::Context& ctx, std::string_view card_id, int64_t sequence,
                               std::string_view uuid) override {
    return call(ctx, "PATCH", fmt::format("{}/{}/settings", kCardsPath, larkapi::PathEscape(card_id)),
                Json{{"settings", kStopStreamingSettings}, {"uuid", uuid}, {"sequence", sequence}}, "cardkit settings");
  }

  base::Result<> UpdateContent(const base::Context& ctx, std::string_view card_id, std::string_view element_id,
                               std::string_view content, int64_t sequence, std::string_view uuid) override {
    return call(ctx, "PUT",
                fmt::format("{}/{}/elements/{}/content", kCardsPath, larkapi::PathEscape(card_id),
                            larkapi::PathEscape(element_id)),
                Json{{"uuid", uuid}, {"content", content}, {"sequence", sequence}}, "cardkit content");
  }

 private:
  // Shared by the two calls whose answer body is not needed. `what` starts the error text, so a
  // refused content update reads "cardkit content: code=99991663 msg=token".
  base::Result<> call(const base::Context& ctx, std::string_view method, const std::string& path, const Json& body,
                      std::string_view what) {
    auto answer = client_->Call(ctx, method, path, body);
    if (!answer) return Fail(answer.error());
    if (answer->code != 0) return Fail("{}: code={} msg={}", what, answer->code, answer->msg);
    return {};
  }

  const std::shared_ptr<larkapi::Client> client_;
};

}  // namespace

std::shared_ptr<CardkitClient> NewLarkCardkitClient(std::shared_ptr<larkapi::Client> client) {
  return std::make_shared<LarkCardkitClient>(std::move(client));
}

std::string BuildCardkitCard(std::string_view md) {
  return base::WriteJSON(Json{
      {"body",
       {{"elements", Json::array({Json{{"content", md}, {"element_id", kStreamElementID}, {"tag", "markdown"}}})}}},
      {"config", {{"streaming_mode", true}, {"update_multi", true}}},
      {"schema", "2.0"}});
}

std::string EntityCardContent(std::string_view card_id) {
  return base::WriteJSON(Json{{"data", {{"card_id", card_id}}}, {"type", "card"}});
}

// Of `cfg`, just the throttle is used: there is one card per run, so a card size limit plays no
// part. The name given to the base starts the log lines, as in "cardkit_messenger: send failed".
CardkitMessenger::CardkitMessenger(std::string app_id, std::string chat_id, std::shared_ptr<Store> store,
                                   std::shared_ptr<LarkSender> sender, std::shared_ptr<CardkitClient> cards,
                                   StreamConfig cfg, std::function<void()> on_terminal)
    : StreamReply("cardkit_messenger", std::move(app_id), std::move(chat_id), std::move(store), std::move(sender),
                  cfg.Throttle, std::move(on_terminal)),
      cards_(std::move(cards)) {}

std::shared_ptr<CardkitMessenger> NewCardkitMessenger(std::string app_id, std::string chat_id,
                                                      std::shared_ptr<Store> store, std::shared_ptr<LarkSender> sender,
                                                      std::shared_ptr<CardkitClient> cards, StreamConfig cfg,
                                                      std::function<void()> on_terminal) {
  return std::make_shared<CardkitMessenger>(std::move(app_id), std::move(chat_id), std::move(store), std::move(sender),
                                            std::move(cards), cfg, std::move(on_terminal));
}

// Shows a placeholder card before the run has text. The lock is dropped around `open`, which locks
// `mu_` itself, and `opened_` is read again afterwards because `open` reports failure only through
// the flags.
void CardkitMessenger::Prime() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || opened_ || failed_) return;
  }
  open(kReplyTexts.placeholder);
  std::lock_guard lock(mu_);
  if (opened_) placeholder_active_ = true;
}

// Call without `mu_` held. The seed becomes the card's first content and uses no sequence number,
// so the first update after it is number 1.
void CardkitMessenger::open(std::string_view seed) {
  seed = TrimLeadingLineFeeds(seed);
  const base::Context bg;
  auto id = cards_->Create(bg, BuildCardkitCard(seed));
  if (!id) {
    markFailed("cardkit_create", id.error());
    return;
  }
  // Creating the card doesn't put it in the chat; this message does.
  if (auto sent = sender_->Send(bg, {chat_id_, "interactive", EntityCardContent(*id)}); !sent) {
    markFailed("cardkit_deliver", sent.error());  // the created card is not used
    return;
  }
  // State changes only after both calls succeeded, so `opened_` implies a delivered card and a
  // usable `card_id_`.
  std::lock_guard lock(mu_);
  content_ = std::string(seed);
  card_id_ = std::move(*id);
  opened_ = true;
  throttle_.Pushed();
}

// Nothing clears `failed_`: later segments are dropped, the card is not tried again, and `finish`
// or `SendError` posts the reply instead.
void CardkitMessenger::markFailed(std::string_view op, const base::Error& err) {
  logOutboundFailure(op, err);
  std::lock_guard lock(mu_);
  failed_ = true;
}

void CardkitMessenger::appendSegment(std::string text) {
  std::unique_lock lock(mu_);
  if (closed_ || failed_) return;
  // The first real text replaces the placeholder. The size difference is the number of leading
  // line feeds: "\n\nfirst" has 7 characters, 5 after trimming, so 2 are erased.
  if (placeholder_active_) {
    content_.clear();
    placeholder_active_ = false;
    text.erase(0, text.size() - TrimLeadingLineFeeds(text).size());
  }
  if (opened_) {
    content_ += text;
    lock.unlock();
    triggerUpdate();
    return;
  }
  // No card yet, so this text opens one and is its seed; no update follows.
  lock.unlock();
  open(text);
}

void CardkitMessenger::pushCurrent() {
  std::unique_lock lock(mu_);
  if (!pushableLocked()) return;
  // Sequence, text and ticket are taken under one lock. Taken apart, a newer text could get a
  // lower number than an older one.
  const int64_t seq = ++seq_;
  const std::string content = content_;
  const std::string card_id = card_id_;
  const uint64_t ticket = order_.Take();
  lock.unlock();
  updateInTurn(card_id, content, seq, ticket, "update_content");
}

void CardkitMessenger::updateInTurn(const std::string& card_id, const std::string& content, int64_t seq,
                                    uint64_t ticket, std::string_view op) {
  // The turn is held until this function returns, so a later ticket waits for the call to end. A
  // failed update is only logged; the next one carries the whole text and makes up for it.
  const SendOrder::Turn turn = order_.Wait(ticket);
  if (auto done =
          cards_->UpdateContent(base::Context::Background(), card_id, kStreamElementID, content, seq, base::NewUUID());
      !done) {
    logOutboundFailure(op, done.error());
  }
}

void CardkitMessenger::endCardLocked(std::unique_lock<std::mutex>& lock, std::string_view op) {
  const int64_t seq = ++seq_;
  const std::string content = content_;
  const std::string card_id = card_id_;
  // Set before the lock is released, so `pushableLocked` refuses further pushes and no update can
  // come after the final text.
  closed_ = true;
  const uint64_t ticket = order_.Take();
  lock.unlock();
  updateInTurn(card_id, content, seq, ticket, op);
  stopStreaming(card_id);
}

// Takes its own sequence and ticket after the final update has given up its turn. It runs even if
// that update failed, so the card is still asked to leave streaming mode.
void CardkitMessenger::stopStreaming(const std::string& card_id) {
  std::unique_lock lock(mu_);
  const int64_t seq = ++seq_;
  const uint64_t ticket = order_.Take();
  lock.unlock();
  const SendOrder::Turn turn = order_.Wait(ticket);
  if (auto done = cards_->StopStreaming(base::Context::Background(), card_id, seq, base::NewUUID()); !done) {
    logOutboundFailure("stop_streaming", done.error());
  }
}

// A null result counts as empty status and output. Without an open card the streamed segments were
// not shown, so the reply is one post built from status and output, or none if that text is empty.
void CardkitMessenger::finish(const pb::AgentResult* result) {
  const std::string status = result != nullptr ? result->status() : "";
  const std::string output = result != nullptr ? result->output() : "";
  std::unique_lock lock(mu_);
  stopTimerLocked();
  logTerminalError(result);
  if (opened_ && !failed_) {
    composeFinalLocked(status, output);
    endCardLocked(lock, "finish_content");
    return;
  }
  closed_ = true;
  lock.unlock();
  if (const std::string text = fallbackText(status, output); !text.empty()) sendOneShot(text);
}

// Returns success even when sending fails, since those failures are logged. The terminal callback
// fires last, after the card or post has been sent.
base::Result<> CardkitMessenger::SendError(const pb::ErrorPayload& error) {
  log_.Error(msg("error"),
             {{"run_id", error.run_id()}, {"code", error.code()}, {"message", error.message()}, {"app_id", app_id_}});
  const std::string text(chatchannel::ErrorReply(kReplyTexts, error));
  std::unique_lock lock(mu_);
  stopTimerLocked();
  if (!opened_ || failed_) {
    closed_ = true;
    lock.unlock();
    sendOneShot(text);
  } else {
    appendErrorReplyLocked(text);
    endCardLocked(lock, "error_content");
  }
  fireTerminal();
  return {};
}

}  // namespace corvane::larkchannel
