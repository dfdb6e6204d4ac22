/*
 * Keeps one long-lived client task per configured bot and turns that client's callbacks into
 * dispatcher calls or short replies. A start passes through startBot, which runs the client, waits
 * for its subscription and then calls registerBot; a bot kicked by a newer subscription moves from
 * `bots_` to `occupied_` through markOccupied. Re-reads of the bot file consult admit and
 * forgetUnconfiguredLocked to decide whether an occupied bot may try again. Both maps change under
 * `mu_`, because a kick can arrive on the bot's task while the start is still finishing on
 * another.
 */
#include "server/internal/gateway/wecomchannel/channel.h"

#include <utility>
#include <vector>

#include "server/internal/gateway/wecomchannel/texts.h"
#include "server/pkg/base/utf8.h"

namespace corvane::wecomchannel {

// Decides both whether a running bot must restart and whether an occupied one may retry. A field
// left out here can change in the bot file without either happening.
bool BotConnEqual(const BotConfig& a, const BotConfig& b) {
  return a.BotID == b.BotID && a.Secret == b.Secret && a.AgentType == b.AgentType && a.AgentID == b.AgentID;
}

// For "@bot @other hi" the loop drops "@bot ", then "@other ", and stops at "h". "@bot " with a
// trailing space yields an empty string, while "@bot" without one is kept.
std::string StripLeadingMentions(std::string_view text) {
  auto skipSpace = [](std::string_view s) {
    while (!s.empty()) {
      const base::DecodedRune r = base::DecodeUTF8Rune(s);
      // A malformed byte counts as text, not as white space, so it ends the skipping here and
      // stays inside the mention in the loop below.
      if (!base::IsSpaceRune(r.rune) || r.Invalid()) break;
      s.remove_prefix(r.width);
    }
    return s;
  };
  std::string_view s = skipSpace(text);
  while (!s.empty() && s.front() == '@') {
    std::size_t end = 1;
    while (end < s.size()) {
      const base::DecodedRune r = base::DecodeUTF8Rune(s.substr(end));
      if (base::IsSpaceRune(r.rune) && !r.Invalid()) break;
      // Advancing by the decoded width keeps `end` on a character boundary, so wide spaces such as
      // U+3000 are recognised as the end of a mention.
      end += r.width;
    }
    if (end == 1 || end == s.size()) break;  // a lone "@", or a mention with nothing after it
    s = skipSpace(s.substr(end));
  }
  return std::string(base::TrimSpace(s));
}

// Start and startBot call shared_from_this and weak_from_this, so the channel has to be owned by a
// shared_ptr. make_shared needs a public constructor, and the Passkey argument points callers to
// this function instead.
std::shared_ptr<Channel> Channel::New(std::shared_ptr<Store> store, std::shared_ptr<router::Router> router,
                                      std::string ws_url, Options opts) {
  return std::make_shared<Channel>(Passkey{}, std::move(store), std::move(router), std::move(ws_url), std::move(opts));
}

// The base class is initialised before the members, so `opts.ReloadInterval` is read before `opts`
// is moved into `opts_`.
Channel::Channel(Passkey, std::shared_ptr<Store> store, std::shared_ptr<router::Router> router, std::string ws_url,
                 Options opts)
    : BotSet(std::move(store), "wecom_channel", "bot_id", opts.ReloadInterval),
      router_(std::move(router)),
      ws_url_(std::move(ws_url)),
      opts_(std::move(opts)) {}

// Written without a lock and read by onMessage on client tasks, so a call after Start would race
// with them.
void Channel::SetDispatcher(std::shared_ptr<Dispatcher> dispatcher) { dispatcher_ = std::move(dispatcher); }

bool Channel::Occupied(std::string_view bot_id) const {
  std::lock_guard lock(mu_);
  return occupied_.contains(std::string(bot_id));
}

base::Result<> Channel::Start() {
  auto bots = store_->ListBots();
  if (!bots) return base::Fail(bots.error());
  startAll(shared_from_this(), std::move(*bots));
  return {};
}

// ---- bots -------------------------------------------------------------------

void Channel::startBot(const BotConfig& cfg, const base::Context& ctx) {
  // Returning without registering leaves the bot out of both maps, so a later re-read can try it
  // again.
  if (cfg.BotID.empty() || cfg.Secret.empty()) {
    log_.Error("wecom_channel: skipping bot with empty bot_id/secret");
    return;
  }
  {
    // Spares a connection when shutdown has already begun. registerBot repeats the check because
    // shutdown can also begin during the subscription wait below.
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  const base::Logger blog = log_.With({{"bot_id", cfg.BotID}});
  if (!router_ || !router_->Resolve(cfg.AgentType)) {
    blog.Warn("wecom_channel: agent_type has no backend yet; connecting anyway", {{"agent_type", cfg.AgentType}});
  }
  ClientOptions copts = opts_.Client;
  copts.URL = ws_url_;
  auto client = Client::New(cfg.BotID, cfg.Secret, std::move(copts));
  // The handlers hold the channel and the client weakly: the client holds
  // the handlers.
  std::weak_ptr<Channel> weak_self = weak_from_this();
  std::weak_ptr<Client> weak_client = client;
  client->SetHandlers(
      [weak_self, weak_client, id = cfg.BotID](InboundCallback cb) {
        auto self = weak_self.lock();
        auto c = weak_client.lock();
        if (self && c) self->onMessage(id, c, cb);
      },
      [weak_self, weak_client, id = cfg.BotID](std::string type, InboundCallback cb) {
        auto self = weak_self.lock();
        auto c = weak_client.lock();
        if (self && c) self->onEvent(id, c, type, cb);
      });

  // Not derived from `ctx`: that context only bounds the start check, while the client runs on
  // until `cancel` is called.
  auto [bot_ctx, cancel] = base::WithCancel(base::Context::Background());
  // Run has to be under way before WaitSubscribed below can succeed. The task owns the channel and
  // the client strongly, so both live until Run returns.
  if (auto started = tasks_.Go([self = shared_from_this(), client, bot_ctx, cancel, cfg, blog] {
        auto ran = client->Run(bot_ctx);
        // Tested before the result, so a deliberate stop is neither logged as a failure nor
        // recorded as occupied.
        if (bot_ctx.Done()) return;  // stopped by the channel
        if (!ran && IsKicked(ran.error())) {
          self->markOccupied(client, cancel, cfg);
          return;
        }
        // The bot stays registered without a connection until its entry changes.
        blog.Error("wecom_channel: client stopped unexpectedly", {{"err", ran ? base::Error() : ran.error()}});
      });
      !started) {
    blog.Error("wecom_channel: bot not started", {{"err", started.error()}});
    return;
  }

  auto [check, end_check] = base::WithTimeout(ctx, opts_.StartCheckWait);
  auto subscribed = client->WaitSubscribed(check);
  end_check();
  if (!subscribed) {
    // Ends the task started above, which then leaves through its Done check. The bot is not
    // registered, so it does not count as running.
    cancel();
    blog.Error("wecom_channel: self-check failed (credential/connectivity), skipping bot",
               {{"err", subscribed.error()}});
    return;
  }
  if (!registerBot(cfg, client, cancel)) {
    cancel();
    return;
  }
  blog.Info("wecom_channel: bot connected", {{"agent_type", cfg.AgentType}});
}

// Makes the started client the running one, or returns false, in which case the caller must cancel
// it. An equal occupied record means the kick came between the subscription and this call; a
// record with other settings belongs to an older entry and is erased.
bool Channel::registerBot(const BotConfig& cfg, const std::shared_ptr<Client>& client, const base::CancelFunc& cancel) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Taken over while it started.
  if (auto it = occupied_.find(cfg.BotID); it != occupied_.end() && BotConnEqual(it->second, cfg)) return false;
  bots_[cfg.BotID] = internal::BotConn{cfg, client, cancel};
  occupied_.erase(cfg.BotID);
  return true;
}

// Runs on the bot's own task after Run has returned with a kick.
void Channel::markOccupied(const std::shared_ptr<Client>& client, const base::CancelFunc& cancel,
                           const BotConfig& cfg) {
  cancel();
  {
    std::lock_guard lock(mu_);
    // A kicked client that was replaced already changes nothing.
    if (auto it = bots_.find(cfg.BotID); it != bots_.end() && it->second.client != client) return;
    // Erases nothing if the kick beat registerBot; the record written next then makes registerBot
    // refuse. Changing both maps under one lock means nobody holding `mu_` sees a registered bot
    // vanish before it is marked occupied.
    bots_.erase(cfg.BotID);
    occupied_[cfg.BotID] = cfg;
  }
  log_.Error("wecom_channel: bot occupied by another device", {{"bot_id", cfg.BotID}});
}

void Channel::stopConn(const std::string& bot_id, internal::BotConn& conn) {
  (void)bot_id;
  conn.cancel();
}

// ---- the bot file -------------------------------------------------------------

void Channel::forgetUnconfiguredLocked(const std::map<std::string, BotConfig>& configured) {
  std::erase_if(occupied_, [&](const auto& e) { return !configured.contains(e.first); });
}

// Looks only at the occupied record, so a bot whose earlier start failed is admitted like a new
// one. An occupied bot with an unchanged entry is refused silently, which avoids a log line at
// every re-read.
bool Channel::admit(const BotConfig& cfg) {
  std::lock_guard lock(mu_);
  auto it = occupied_.find(cfg.BotID);
  if (it == occupied_.end()) {
    log_.Info("wecom_channel: new bot in config, starting", {{"bot_id", cfg.BotID}});
    return true;
  }
  if (!BotConnEqual(it->second, cfg)) {
    occupied_.erase(it);
    log_.Info("wecom_channel: occupied bot reconfigured, retrying now", {{"bot_id", cfg.BotID}});
    return true;
  }
  return false;
}

// ---- callbacks ------------------------------------------------------------------

void Channel::onMessage(const std::string& bot_id, const std::shared_ptr<Sender>& sender, const InboundCallback& cb) {
  const base::Logger blog = log_.With({{"bot_id", bot_id}});
  const std::string chat_type = NormalizeChatType(cb.ChatType, cb.ChatID);
  if (chat_type != "single" && chat_type != "group") {
    blog.Warn("wecom_channel: dropping unsupported chat type", {{"chat_type", chat_type},
                                                                {"chat_id", cb.ChatID},
                                                                {"from", cb.FromUser},
                                                                {"msgid", cb.MsgID},
                                                                {"content", ClipRunes(cb.Content)}});
    return;
  }
  std::string content = cb.Content;
  if (chat_type == "group") {
    content = StripLeadingMentions(cb.Content);
    blog.Info("wecom_channel: group mention strip", {{"from", cb.FromUser},
                                                     {"chat_id", cb.ChatID},
                                                     {"msgid", cb.MsgID},
                                                     {"before", ClipRunes(cb.Content)},
                                                     {"after", ClipRunes(content)}});
  }
  // After stripping, this covers messages without text and group texts such as "@bot " that hold
  // only a mention and a space. Single chats get no answer; a group gets the prompt only if there
  // is a request id to reply to.
  if (content.empty()) {
    blog.Info("wecom_channel: empty content after parse", {{"chat_type", chat_type},
                                                           {"chat_id", cb.ChatID},
                                                           {"from", cb.FromUser},
                                                           {"msgid", cb.MsgID},
                                                           {"req_id", cb.ReqID},
                                                           {"raw_content", ClipRunes(cb.Content)}});
    if (chat_type != "group" || cb.ReqID.empty()) return;
    if (auto sent = sender->RespondMarkdown(cb.ReqID, kMentionPromptReply); !sent) {
      blog.Warn("wecom_channel: empty-content prompt failed", {{"err", sent.error()}});
    } else {
      blog.Info("wecom_channel: empty-content prompt sent", {{"chat_id", cb.ChatID}, {"req_id", cb.ReqID}});
    }
    return;
  }
  // A callback without a bot id is attributed to the bot whose client received it.
  InboundMessage msg{cb.BotID.empty() ? bot_id : cb.BotID, cb.ChatID, chat_type, cb.MsgID, cb.ReqID, content};
  blog.Info("wecom_channel: dispatching", {{"chat_type", chat_type},
                                           {"chat_id", cb.ChatID},
                                           {"from", cb.FromUser},
                                           {"msgid", cb.MsgID},
                                           {"req_id", cb.ReqID},
                                           {"content", ClipRunes(content)},
                                           {"content_len", content.size()}});
  // Without a dispatcher the message ends here, after being logged.
  if (!dispatcher_) return;
  if (auto handled = dispatcher_->Handle(sender, std::move(msg)); !handled) {
    blog.Warn("wecom_channel: handle failed", {{"err", handled.error()}});
  }
}

void Channel::onEvent(const std::string& bot_id, const std::shared_ptr<Sender>& sender, const std::string& type,
                      const InboundCallback& cb) {
  const base::Logger blog = log_.With({{"bot_id", bot_id}});
  // Other events are only logged, so the welcome below is sent for "enter_chat" alone.
  if (type != "enter_chat") {
    blog.Info("wecom_channel: event ignored",
              {{"event_type", type}, {"chat_type", cb.ChatType}, {"chat_id", cb.ChatID}});
    return;
  }
  if (cb.ChatType == "group") {
    blog.Info("wecom_channel: skip welcome for group enter_chat", {{"chat_id", cb.ChatID}, {"from", cb.FromUser}});
    return;
  }
  if (auto sent = sender->RespondWelcome(cb.ReqID, kWelcomeReply); !sent) {
    blog.Warn("wecom_channel: welcome reply failed", {{"req_id", cb.ReqID}, {"err", sent.error()}});
    return;
  }
  blog.Info("wecom_channel: welcome sent", {{"from", cb.FromUser}, {"req_id", cb.ReqID}});
}

}  // namespace corvane::wecomchannel
