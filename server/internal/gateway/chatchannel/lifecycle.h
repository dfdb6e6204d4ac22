// The bot lifecycle both chat channels share: at Start the bots of the bot
// files are started one after the other and a watcher begins to re-read the
// files every few seconds, stopping removed bots, restarting changed ones
// and starting new ones (in the order of PlanReload); at Shutdown the
// watcher ends and the running bots are stopped one after the other.
//
// A channel derives from BotSet and supplies what a bot is: its id, when two
// configurations are the same bot, how one starts and how a running one
// stops. Its log lines carry the channel's component ("lark_channel: ...")
// and the bot's id under the channel's key ("app_id", "bot_id").
//
// Threads: Start and Shutdown on the caller's; the watcher on a task of
// `tasks_`, which the channel also uses for its bots' tasks. `mu_` guards
// `bots_` and `stopping_` (and whatever the channel adds) and is never held
// while a bot starts or stops, nor across a log write.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/internal/gateway/chatchannel/bot_store.h"
#include "server/internal/gateway/chatchannel/reload.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/task.h"

namespace corvane::chatchannel {

template <class Bot, class Conn>
class BotSet {
 public:
  virtual ~BotSet() = default;
  BotSet(const BotSet&) = delete;
  BotSet& operator=(const BotSet&) = delete;

  [[nodiscard]] std::size_t BotCount() const {
    std::lock_guard lock(mu_);
    return bots_.size();
  }

 protected:
  BotSet(std::shared_ptr<Store<Bot>> store, std::string component, std::string id_key,
         base::Clock::duration reload_interval)
      : store_(std::move(store)),
        component_(std::move(component)),
        id_key_(std::move(id_key)),
        reload_interval_(reload_interval),
        log_(base::DefaultLogger()),
        life_(base::WithCancel(base::Context::Background())) {}

  // ---- what the channel supplies

  [[nodiscard]] virtual std::string idOf(const Bot& b) const = 0;
  // Whether a running bot's configuration still holds for the configured one.
  [[nodiscard]] virtual bool sameBot(const Bot& running, const Bot& configured) const = 0;
  // Starts the bot and, once it runs, records it (record); `ctx` ends at
  // Shutdown. Logs its own failures.
  virtual void startBot(const Bot& cfg, const base::Context& ctx) = 0;
  // Stops a bot already taken out of `bots_`.
  virtual void stopConn(const std::string& id, Conn& conn) = 0;
  // Whether a configured bot that is not running starts at this re-read;
  // logs why. By default it does.
  [[nodiscard]] virtual bool admit(const Bot& cfg) {
    log_.Info(text("new bot in config, starting"), {{id_key_, idOf(cfg)}});
    return true;
  }
  // Under mu_: at each re-read with the configured bots, and at each stop
  // with the bot's id, for state the channel keeps beside `bots_`.
  virtual void forgetUnconfiguredLocked(const std::map<std::string, Bot>& configured) { (void)configured; }
  virtual void forgetLocked(const std::string& id) { (void)id; }

  // ---- the flow

  // "<component>: <what>".
  [[nodiscard]] std::string text(std::string_view what) const { return fmt::format("{}: {}", component_, what); }

  // Start's steps once the bots are listed: each started (in id order), the
  // channel enabled, the watcher begun. `self` keeps the channel alive for
  // the watcher.
  void startAll(const std::shared_ptr<BotSet>& self, std::vector<Bot> bots) {
    std::sort(bots.begin(), bots.end(), [this](const Bot& a, const Bot& b) { return idOf(a) < idOf(b); });
    for (const Bot& b : bots) startBot(b, life_.first);
    {
      std::lock_guard lock(mu_);
      enabled_ = true;
    }
    if (auto started = tasks_.Go([self] { self->watch(); }); !started) {
      log_.Error(text("config watcher not started"), {{"err", started.error()}});
    }
    if (const std::size_t n = BotCount(); n > 0) {
      log_.Info(text("started"), {{"bot_count", n}});
    } else {
      log_.Warn(text("no bots active yet; watching config for changes"));
    }
  }

  // Stops the watcher and every running bot and waits for the channel's
  // tasks (not for runs); nothing unless startAll ran.
  void shutdown() {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      if (!enabled_) return;
      stopping_ = true;  // a re-read in progress starts no bot any more
      for (const auto& [id, c] : bots_) ids.push_back(id);
    }
    life_.second();  // ends the watcher and any start it is in
    log_.Info(text("shutting down"), {{"bot_count", ids.size()}});
    for (const std::string& id : ids) stopBot(id);
    tasks_.Wait();  // the watcher may still be stopping a bot of its own
    std::lock_guard lock(mu_);
    enabled_ = false;
  }

  // Records a started bot, replacing an entry of its id; false (nothing
  // recorded) once Shutdown has begun.
  [[nodiscard]] bool record(const std::string& id, Conn conn) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    bots_.insert_or_assign(id, std::move(conn));
    return true;
  }

  // Takes the bot out and stops it; nothing when it is not running.
  void stopBot(const std::string& id) {
    std::optional<Conn> conn;
    {
      std::lock_guard lock(mu_);
      forgetLocked(id);
      auto it = bots_.find(id);
      if (it == bots_.end()) return;
      conn = std::move(it->second);
      bots_.erase(it);
    }
    stopConn(id, *conn);
    log_.Info(text("bot disconnected"), {{id_key_, id}});
  }

  const std::shared_ptr<Store<Bot>> store_;
  const std::string component_;
  const std::string id_key_;
  const base::Clock::duration reload_interval_;
  base::Logger log_;

  mutable std::mutex mu_;
  std::map<std::string, Conn> bots_;                 // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_: no bot may start any more
  std::pair<base::Context, base::CancelFunc> life_;  // ends at Shutdown: the watcher and starts
  base::TaskGroup tasks_;                            // the watcher and the channel's own tasks

 private:
  void watch() {
    // A re-read that takes longer than the interval delays the next one.
    while (!life_.first.WaitFor(reload_interval_)) reload();
  }

  void reload() {
    auto bots = store_->ReloadBots();
    if (!bots) {
      log_.Warn(text("config reload failed, keeping current bots"), {{"err", bots.error()}});
      return;
    }
    const auto configured = BotsByID(std::move(*bots), [this](const Bot& b) { return idOf(b); });
    std::map<std::string, Bot> running;
    {
      std::lock_guard lock(mu_);
      forgetUnconfiguredLocked(configured);
      for (const auto& [id, c] : bots_) running.emplace(id, c.cfg);
    }
    using Kind = typename ReloadStep<Bot>::Kind;
    auto same = [this](const Bot& a, const Bot& b) { return sameBot(a, b); };
    for (const auto& step : PlanReload(running, configured, same)) {
      if (life_.first.Done()) return;
      switch (step.kind) {
        case Kind::kRemove:
          log_.Info(text("bot removed from config"), {{id_key_, step.id}});
          stopBot(step.id);
          break;
        case Kind::kRestart:
          log_.Info(text("bot config changed, restarting"), {{id_key_, step.id}});
          stopBot(step.id);
          startBot(step.cfg, life_.first);
          break;
        case Kind::kStart:
          if (admit(step.cfg)) startBot(step.cfg, life_.first);
          break;
      }
    }
  }

  bool enabled_ = false;  // guarded by mu_
};

}  // namespace corvane::chatchannel
