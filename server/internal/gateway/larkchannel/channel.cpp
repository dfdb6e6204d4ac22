/*
 * Connects the configured bots to the chat platform and passes their messages on to the
 * dispatcher. Start reads the bots from the store, and `startBot` checks the credentials of one,
 * installs its handler and runs its connection as a task. An incoming message goes through
 * `ShapeInbound`, which filters by chat type, rebuilds rich text and removes the bot's own
 * mention, and then to the dispatcher together with the bot's sender. The sender holds the bot
 * channel strongly while the handler holds the sender weakly, so the two form no cycle.
 */
#include "server/internal/gateway/larkchannel/channel.h"

#include <utility>

#include "server/internal/gateway/larkapi/client.h"
#include "server/internal/gateway/larkchannel/media.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/utf8.h"

namespace corvane::larkchannel {

namespace {

constexpr std::string_view kReceiveEventType = "im.message.receive_v1";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every occurrence of `key` in `s` that no digit follows.
void removeKey(std::string& s, std::string_view key) {
  std::size_t from = 0;
  while (from < s.size()) {
    const std::size_t at = s.find(key, from);
    if (at == std::string::npos) return;
    const std::size_t end = at + key.size();
    // A digit after the match means a longer key: "@_user_1" is found in "@_user_10 hi", but the
    // next character is '0', so the text stays.
    if (end < s.size() && isDigit(s[end])) {
      from = at + 1;  // another user's longer key
      continue;
    }
    s.erase(at, key.size());
    // The search goes on at the same place, because the erase moved the rest of the text there and
    // another key may now start at it.
    from = at;
  }
}

// The raw content JSON of a message-receive envelope; "" for anything else.
std::string receivedContent(std::string_view raw) {
  // Input that doesn't parse or isn't an object gives "", which makes `ShapeInbound` keep the
  // content it already has.
  auto env = base::ParseJSON(raw);
  if (!env || !env->is_object()) return "";
  const base::Json* header = base::FindMember(*env, "header");
  if (header == nullptr || base::GetString(*header, "event_type") != kReceiveEventType) return "";
  const base::Json* event = base::FindMember(*env, "event");
  const base::Json* message = event != nullptr ? base::FindMember(*event, "message") : nullptr;
  // The content is a string that holds JSON of its own; it is returned undecoded for
  // `ParseFeishuPost`.
  return message != nullptr ? base::GetString(*message, "content") : "";
}

}  // namespace

// Removes the bot's mention and then trims, so "@_user_1 hello" becomes "hello". Mentions of other
// users stay in the text.
std::string StripBotMention(std::string_view content, const std::vector<larkws::Mention>& mentions,
                            std::string_view bot_open_id) {
  // An empty id would match mentions that have no id either, so nothing is removed, and the text
  // isn't trimmed.
  if (bot_open_id.empty()) return std::string(content);
  std::string out(content);
  for (const larkws::Mention& m : mentions) {
    // `removeKey` needs a non-empty key: an empty one would be found at the same position again
    // and again, and the loop would not end.
    if (!m.Key.empty() && m.OpenID == bot_open_id) removeKey(out, m.Key);
  }
  return std::string(base::TrimSpace(out));
}

// Returns nothing for chat types other than "p2p" and "group", and `onMessage` then drops the
// message without a reply.
std::optional<InboundMessage> ShapeInbound(std::string_view app_id, std::string_view bot_open_id,
                                           const larkbot::Message& msg) {
  if (msg.ChatType != "p2p" && msg.ChatType != "group") return std::nullopt;
  std::vector<InboundResource> resources;
  resources.reserve(msg.Resources.size());
  for (const larkbot::Resource& r : msg.Resources) resources.push_back({r.Type, r.FileKey, r.FileName});
  std::string content = msg.Content;
  if (msg.MessageType == "post") {
    // Posts are read again from the raw event. If that gives neither text nor images, the content
    // and resources prepared by the bot layer are kept.
    if (const std::string raw = receivedContent(msg.Raw); !raw.empty()) {
      PostText post = ParseFeishuPost(raw);
      if (!post.Text.empty() || !post.ImageKeys.empty()) {
        content = std::move(post.Text);
        // The images found in the post replace the earlier list; adding to it could name the same
        // image twice.
        resources.clear();
        for (std::string& key : post.ImageKeys) resources.push_back({"image", std::move(key), ""});
      }
    }
  }
  return InboundMessage{.AppID = std::string(app_id),
                        .ChatID = msg.ChatID,
                        .MessageID = msg.MessageID,
                        .Content = StripBotMention(content, msg.Mentions, bot_open_id),
                        .ChatType = msg.ChatType,
                        .Resources = std::move(resources)};
}

// ---- the bot's outbound side ----------------------------------------------------

BotSender::BotSender(std::shared_ptr<larkbot::BotChannel> bot)
    : bot_(std::move(bot)), api_(NewAPISender(bot_->API())), cards_(NewLarkCardkitClient(bot_->API())) {}

// Downloads go straight to the API sender, while Send and Stream go through the bot channel.
base::Result<std::string> BotSender::DownloadMessageResource(const base::Context& ctx, std::string_view message_id,
                                                             std::string_view file_key,
                                                             std::string_view resource_type) {
  return api_->DownloadMessageResource(ctx, message_id, file_key, resource_type);
}

base::Result<larkapi::SendResult> BotSender::Send(const base::Context& ctx, const larkapi::SendRequest& req) {
  return bot_->Send(ctx, req);
}

base::Result<std::shared_ptr<larkapi::StreamController>> BotSender::Stream(const base::Context& ctx,
                                                                           const larkapi::SendRequest& req) {
  return bot_->Stream(ctx, req);
}

std::shared_ptr<CardkitClient> BotSender::cardkitClient() { return cards_; }

// ---- the channel ------------------------------------------------------------------

std::shared_ptr<Channel> Channel::New(std::shared_ptr<Store> store, std::shared_ptr<router::Router> router,
                                      GroupPolicy policy, ChannelOptions opts) {
  // The constructor is private: a channel lives in a shared_ptr, which its
  // tasks and handlers hold.
  return std::shared_ptr<Channel>(new Channel(std::move(store), std::move(router), std::move(policy), std::move(opts)));
}

// `opts.ReloadInterval` is read for the base class, which is initialized before `opts_` takes over
// the options by move.
Channel::Channel(std::shared_ptr<Store> store, std::shared_ptr<router::Router> router, GroupPolicy policy,
                 ChannelOptions opts)
    : BotSet(std::move(store), "lark_channel", "app_id", opts.ReloadInterval),
      router_(std::move(router)),
      policy_(std::move(policy)),
      opts_(std::move(opts)) {}

// Set it before Start: without a dispatcher `onMessage` drops messages silently.
void Channel::SetDispatcher(std::shared_ptr<Dispatcher> dispatcher) { dispatcher_ = std::move(dispatcher); }

// Fails only if the bots can't be listed. Trouble with a single bot is logged in `startBot`, which
// returns nothing. `shared_from_this` relies on the channel having been made by New.
base::Result<> Channel::Start() {
  auto bots = store_->ListBots();
  if (!bots) return base::Fail(bots.error().Wrap("list bots"));
  startAll(shared_from_this(), std::move(*bots));
  return {};
}

void Channel::startBot(const BotConfig& cfg, const base::Context& ctx) {
  const base::Logger blog = log_.With({{"app_id", cfg.AppID}});
  // A missing backend is no reason to skip the bot: it connects, so that users get a reply instead
  // of silence.
  if (!router_ || !router_->Resolve(cfg.AgentType)) {
    blog.Warn(
        "lark_channel: agent_type has no backend yet; connecting anyway (messages get a not-ready reply until one "
        "appears)",
        {{"agent_type", cfg.AgentType}});
  }
  // The first choice is a fixed base URL, then the per-bot function, then the address for the
  // bot's region.
  std::string base_url = opts_.BaseURL;
  if (base_url.empty()) {
    base_url = opts_.BotBaseURL ? opts_.BotBaseURL(cfg) : std::string(larkapi::BaseURLForRegion(cfg.Region));
  }
  larkbot::Options bopts;
  bopts.AppID = cfg.AppID;
  bopts.AppSecret = cfg.AppSecret;
  bopts.BaseURL = base_url;
  bopts.API = larkapi::NewClient({.AppID = cfg.AppID, .AppSecret = cfg.AppSecret, .BaseURL = base_url});
  // Copies: a started bot keeps the policy it started with.
  bopts.policy = larkbot::Policy{.GroupAllowlist = policy_.Allowlist,
                                 .RequireMention = policy_.RequireMention,
                                 .RespondToMentionAll = policy_.RespondToMentionAll};
  // Runs after the options are filled and before they are moved into the bot channel, so it can
  // change whatever was set above.
  if (opts_.TuneBot) opts_.TuneBot(bopts);
  std::shared_ptr<larkbot::BotChannel> bot = larkbot::BotChannel::New(std::move(bopts));

  // The bot's own context has no deadline; the check ends with the caller's
  // too (Shutdown during a re-read).
  auto [bot_ctx, cancel] = base::WithCancel(base::Context::Background());
  // Bounded by the self-check timeout, so a server that doesn't answer can't hold up the start
  // without limit.
  auto [check, end_check] = base::WithTimeout(ctx, opts_.SelfCheckTimeout);
  const std::optional<larkapi::BotIdentity> identity = bot->Identity(check);
  // Called before the result is looked at, so the timeout is released on both paths.
  end_check();
  if (!identity) {
    cancel();
    if (ctx.Done()) return;  // shutting down: no verdict on the bot
    blog.Error("lark_channel: self-check failed (credential/connectivity), skipping bot", {{"region", cfg.Region}});
    return;
  }

  auto sender = std::make_shared<BotSender>(bot);
  // The bot channel holds its handler, which holds the sender (and so the
  // bot channel) and the channel weakly; the record keeps the sender.
  bot->SetHandler([weak_self = weak_from_this(), weak_sender = std::weak_ptr<BotSender>(sender), app_id = cfg.AppID,
                   open_id = identity->OpenID](larkbot::Message msg) {
    // A message that arrives after the channel or the sender is gone is dropped. Otherwise both
    // locked pointers keep their objects alive until `onMessage` returns.
    auto self = weak_self.lock();
    auto s = weak_sender.lock();
    if (self && s) self->onMessage(app_id, open_id, s, msg);
  });
  // The handler and the hooks are in place before the task below starts the connection, so the
  // first message and the first event find them.
  bot->SetHooks({
      .Ready = [blog] { blog.Info("lark_channel: ws ready"); },
      .Error =
          [blog](const base::Error& err) {
            blog.Error("lark_channel: ws error", {{"err", err}});
          },
      .Reconnecting = [blog] { blog.Warn("lark_channel: ws reconnecting"); },
      .Reconnected = [blog] { blog.Info("lark_channel: ws reconnected"); },
      .Disconnected = [blog] { blog.Warn("lark_channel: ws disconnected"); },
  });

  // Recorded before the task starts, so the connection is already known with its cancel function
  // when it begins to run. If the record is refused, the bot is not started.
  if (!record(cfg.AppID, internal::BotConn{cfg, bot, sender, cancel})) {
    cancel();
    return;
  }
  // The task captures the bot by shared pointer and so keeps it alive while Start runs.
  if (auto started = tasks_.Go([bot, bot_ctx, blog] {
        auto ran = bot->Start(bot_ctx);
        // Stopped by the channel: no error, or the cancelled context's.
        if (bot_ctx.Done() || ran) return;
        blog.Error("lark_channel: sdk channel stopped unexpectedly", {{"err", ran.error()}});
      });
      !started) {
    blog.Error("lark_channel: bot not started", {{"err", started.error()}});
    return;
  }
  // Logged once the task is accepted; the Ready hook reports when the websocket is up.
  blog.Info("lark_channel: bot connected",
            {{"agent_type", cfg.AgentType}, {"region", cfg.Region}, {"bot_name", identity->Name}});
}

// Asks the bot to stop first and waits at most the stop timeout. The cancel follows even after a
// failed stop; it ends the context the task runs under, and the task then returns without logging
// an error.
void Channel::stopConn(const std::string& app_id, internal::BotConn& conn) {
  if (auto stopped = conn.bot->Stop(opts_.StopTimeout); !stopped) {
    log_.Warn("lark_channel: stop error", {{"app_id", app_id}, {"err", stopped.error()}});
  }
  conn.cancel();
}

// ---- messages -------------------------------------------------------------------------

void Channel::onMessage(const std::string& app_id, const std::string& bot_open_id,
                        const std::shared_ptr<LarkSender>& sender, const larkbot::Message& msg) {
  // Shaping comes first, so the dispatcher sees text without the bot's mention.
  std::optional<InboundMessage> inbound = ShapeInbound(app_id, bot_open_id, msg);
  if (!inbound || !dispatcher_) return;
  // The dispatcher answers every failure in the chat itself.
  (void)dispatcher_->Handle(sender, std::move(*inbound));
}

}  // namespace corvane::larkchannel
