// The WeCom channel: runs the gateway's WeCom AI bots.
//
// Start starts one long-connection client per bot of the bot file, checking
// that each subscribes within 10 s; a watcher re-reads the file every 5 s,
// starting new bots, restarting changed ones and stopping removed ones. A
// bot that WeCom took over for a newer subscription elsewhere ("occupied")
// stays off until its entry changes (in anything but `work_dir`) or leaves
// the file. Chat messages are checked (chat type, leading mentions in group
// chats, empty content) and handed to the dispatcher; "enter_chat" events
// outside group chats get a welcome text.
//
// Threads: Start and Shutdown on the caller's; the watcher
// (chatchannel::BotSet) and one task per bot (running its client) on tasks
// of the channel; each callback on a task of its client. Callbacks hold the
// channel weakly. `mu_` guards `bots_` and `occupied_` only and is never
// held while a client starts or stops.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/internal/gateway/chatchannel/lifecycle.h"
#include "server/internal/gateway/router/router.h"
#include "server/internal/gateway/wecomchannel/client.h"
#include "server/internal/gateway/wecomchannel/dispatcher.h"
#include "server/internal/gateway/wecomchannel/store.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/task.h"

namespace corvane::wecomchannel {

inline constexpr std::chrono::seconds kBotReloadInterval{5};
inline constexpr std::chrono::seconds kStartCheckWait{10};

// Equal when BotID, Secret, AgentType and AgentID are: the dispatcher reads
// WorkDir from the store for every run.
[[nodiscard]] bool BotConnEqual(const BotConfig& a, const BotConfig& b);

// The text without its leading mentions ("@name" and the white space after
// it), trimmed; a lone "@" or a mention that runs to the end stays.
[[nodiscard]] std::string StripLeadingMentions(std::string_view text);

// Periods of the channel (tests shorten them).
struct ChannelOptions {
  base::Clock::duration StartCheckWait = kStartCheckWait;
  base::Clock::duration ReloadInterval = kBotReloadInterval;
  // Options of every bot's client; URL is the channel's WebSocket URL.
  ClientOptions Client;
};

namespace internal {
struct BotConn {
  BotConfig cfg;
  std::shared_ptr<Client> client;
  base::CancelFunc cancel;
};
}  // namespace internal

class Channel final : public chatchannel::BotSet<BotConfig, internal::BotConn>,
                      public std::enable_shared_from_this<Channel> {
 public:
  using Options = ChannelOptions;

  struct Passkey {
    explicit Passkey() = default;
  };
  // `ws_url` empty: the client's default endpoint.
  [[nodiscard]] static std::shared_ptr<Channel> New(std::shared_ptr<Store> store,
                                                    std::shared_ptr<router::Router> router, std::string ws_url,
                                                    Options opts = {});
  Channel(Passkey, std::shared_ptr<Store> store, std::shared_ptr<router::Router> router, std::string ws_url,
          Options opts);

  // Before Start.
  void SetDispatcher(std::shared_ptr<Dispatcher> dispatcher);

  // Starts the bots one after the other (up to the start check each) and
  // the watcher. Fails only when the bot list cannot be loaded: the store's
  // error, unchanged, and nothing started.
  [[nodiscard]] base::Result<> Start();

  // Stops the watcher and every running bot, and waits for their tasks
  // (not for runs); nothing unless Start succeeded.
  void Shutdown() { shutdown(); }

  // Whether the bot is kept off as taken over elsewhere (tests).
  [[nodiscard]] bool Occupied(std::string_view bot_id) const;

 private:
  std::string idOf(const BotConfig& b) const override { return b.BotID; }
  bool sameBot(const BotConfig& running, const BotConfig& configured) const override {
    return BotConnEqual(running, configured);
  }
  void startBot(const BotConfig& cfg, const base::Context& ctx) override;
  void stopConn(const std::string& bot_id, internal::BotConn& conn) override;
  bool admit(const BotConfig& cfg) override;
  void forgetUnconfiguredLocked(const std::map<std::string, BotConfig>& configured) override;
  void forgetLocked(const std::string& bot_id) override { occupied_.erase(bot_id); }

  [[nodiscard]] bool registerBot(const BotConfig& cfg, const std::shared_ptr<Client>& client,
                                 const base::CancelFunc& cancel);
  void markOccupied(const std::shared_ptr<Client>& client, const base::CancelFunc& cancel, const BotConfig& cfg);

  void onMessage(const std::string& bot_id, const std::shared_ptr<Sender>& sender, const InboundCallback& cb);
  void onEvent(const std::string& bot_id, const std::shared_ptr<Sender>& sender, const std::string& type,
               const InboundCallback& cb);

  const std::shared_ptr<router::Router> router_;
  const std::string ws_url_;
  const Options opts_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::map<std::string, BotConfig> occupied_;  // guarded by mu_
};

}  // namespace corvane::wecomchannel
