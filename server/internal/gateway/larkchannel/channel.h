// The Lark channel: keeps one live connection to the open platform for
// every bot app of the bot files and hands each chat message its bots
// receive to the dispatcher.
//
// Per bot, `startBot` makes the platform's API client and bot channel on
// the bot's endpoint (its region's, or the one base address of the
// options), checks the credentials by asking for the bot's identity within
// 10 s, and runs the bot channel on a task of its own. A bot whose check
// fails is not recorded, so the watcher, which re-reads the bot files every
// 5 s, tries it again; a changed entry restarts its bot, a removed one stops
// it. A bot whose connection ends on its own stays recorded (and silent)
// until its entry changes or leaves the files.
//
// Threads: Start and Shutdown on the caller's; the watcher (re-reads, hence
// starts and stops; chatchannel::BotSet) and one task per running bot on
// tasks of the channel; the message handler on the bot channel's per-chat
// workers, the lifecycle hooks on its connection's thread. Callbacks hold
// the channel weakly. `mu_` guards the running bots only and is never held
// across a platform call, a store call or a log write.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gateway/chatchannel/lifecycle.h"
#include "server/internal/gateway/larkbot/bot.h"
#include "server/internal/gateway/larkchannel/cardkit.h"
#include "server/internal/gateway/larkchannel/dispatcher.h"
#include "server/internal/gateway/larkchannel/sender.h"
#include "server/internal/gateway/larkchannel/store.h"
#include "server/internal/gateway/router/router.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/task.h"

namespace corvane::larkchannel {

inline constexpr std::chrono::seconds kSelfCheckTimeout{10};
inline constexpr std::chrono::seconds kBotStopTimeout{5};
inline constexpr std::chrono::seconds kBotReloadInterval{5};

// Who may talk to a bot in group chats; direct messages are open to all.
struct GroupPolicy {
  std::vector<std::string> Allowlist;  // group chat ids; empty: every group
  bool RequireMention = true;
  bool RespondToMentionAll = false;
};

struct ChannelOptions {
  // The open platform's address for every bot (no trailing "/"); empty:
  // each bot's region's.
  std::string BaseURL;
  // A bot's address when BaseURL is empty; empty: its region's
  // (larkapi::BaseURLForRegion). Tests give each bot a fake platform here.
  std::function<std::string(const BotConfig&)> BotBaseURL;
  base::Clock::duration SelfCheckTimeout = kSelfCheckTimeout;
  base::Clock::duration StopTimeout = kBotStopTimeout;
  base::Clock::duration ReloadInterval = kBotReloadInterval;
  // Called with each bot's options before its bot channel is made (tests
  // shorten the long connection's periods here).
  std::function<void(larkbot::Options&)> TuneBot;
};

// The content without the bot's own mentions, trimmed. A mention key is
// removed only where no digit follows it, so "@_user_1" leaves another
// user's "@_user_10" whole. An empty bot open id leaves the content as it
// is, blanks included.
[[nodiscard]] std::string StripBotMention(std::string_view content, const std::vector<larkws::Mention>& mentions,
                                          std::string_view bot_open_id);

// The dispatcher's view of a delivered message, or none for a chat type
// other than "p2p" and "group". A post is read again from the raw event's
// content; its text and images replace the delivered content and
// resources when the read yields either.
[[nodiscard]] std::optional<InboundMessage> ShapeInbound(std::string_view app_id, std::string_view bot_open_id,
                                                         const larkbot::Message& msg);

// A bot's outbound side over its bot channel: sending and streaming through
// the bot channel, resource downloads and CardKit calls over its API
// client.
class BotSender final : public LarkSender, public CardkitCapable {
 public:
  explicit BotSender(std::shared_ptr<larkbot::BotChannel> bot);

  base::Result<std::string> DownloadMessageResource(const base::Context& ctx, std::string_view message_id,
                                                    std::string_view file_key, std::string_view resource_type) override;
  base::Result<larkapi::SendResult> Send(const base::Context& ctx, const larkapi::SendRequest& req) override;
  base::Result<std::shared_ptr<larkapi::StreamController>> Stream(const base::Context& ctx,
                                                                  const larkapi::SendRequest& req) override;
  std::shared_ptr<CardkitClient> cardkitClient() override;

 private:
  const std::shared_ptr<larkbot::BotChannel> bot_;
  const std::shared_ptr<LarkSender> api_;  // the downloads
  const std::shared_ptr<CardkitClient> cards_;
};

namespace internal {
struct BotConn {
  BotConfig cfg;
  std::shared_ptr<larkbot::BotChannel> bot;
  std::shared_ptr<BotSender> sender;  // its message handler holds it weakly
  base::CancelFunc cancel;
};
}  // namespace internal

class Channel final : public chatchannel::BotSet<BotConfig, internal::BotConn>,
                      public std::enable_shared_from_this<Channel> {
 public:
  [[nodiscard]] static std::shared_ptr<Channel> New(std::shared_ptr<Store> store,
                                                    std::shared_ptr<router::Router> router, GroupPolicy policy,
                                                    ChannelOptions opts = {});

  // Before Start.
  void SetDispatcher(std::shared_ptr<Dispatcher> dispatcher);

  // Starts the bots one after the other (up to the identity check each)
  // and the watcher. Fails only when the bot files cannot be read ("list
  // bots: <cause>"), with nothing started.
  [[nodiscard]] base::Result<> Start();

  // Stops the watcher and every running bot (up to 5 s each) and waits for
  // their tasks, not for runs; nothing unless Start succeeded.
  void Shutdown() { shutdown(); }

 private:
  Channel(std::shared_ptr<Store> store, std::shared_ptr<router::Router> router, GroupPolicy policy,
          ChannelOptions opts);

  std::string idOf(const BotConfig& b) const override { return b.AppID; }
  // Any field: the secret, the agent, the work directory and the region too.
  bool sameBot(const BotConfig& running, const BotConfig& configured) const override { return running == configured; }
  void startBot(const BotConfig& cfg, const base::Context& ctx) override;
  void stopConn(const std::string& app_id, internal::BotConn& conn) override;
  void onMessage(const std::string& app_id, const std::string& bot_open_id, const std::shared_ptr<LarkSender>& sender,
                 const larkbot::Message& msg);

  const std::shared_ptr<router::Router> router_;
  const GroupPolicy policy_;
  const ChannelOptions opts_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace corvane::larkchannel
