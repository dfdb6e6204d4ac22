// What a chat channel's watcher makes of a re-read bot file: the steps that
// turn the running bots into the configured ones. Both channels re-read
// their files every few seconds and apply these steps one after the other,
// so a bot is stopped, restarted or started in the same order by each.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane::chatchannel {

template <class Bot>
struct ReloadStep {
  enum class Kind {
    kRemove,   // running, no longer configured
    kRestart,  // running with a configuration that differs
    kStart,    // configured, not running
  };
  Kind kind;
  std::string id;
  Bot cfg;  // the configured entry; the running one for kRemove
};

// The configured bots by id; of two entries with one id the first wins
// (the stores refuse such files before this).
template <class Bot, class IDOf>
[[nodiscard]] std::map<std::string, Bot> BotsByID(std::vector<Bot> bots, IDOf id_of) {
  std::map<std::string, Bot> out;
  for (Bot& b : bots) {
    std::string id = id_of(b);
    out.try_emplace(std::move(id), std::move(b));
  }
  return out;
}

// The running bots in id order, each removed or restarted as needed, then
// the configured bots that are not running, in id order. `same` tells
// whether a running bot's configuration still holds.
template <class Bot, class Same>
[[nodiscard]] std::vector<ReloadStep<Bot>> PlanReload(const std::map<std::string, Bot>& running,
                                                      const std::map<std::string, Bot>& configured, Same same) {
  using Kind = typename ReloadStep<Bot>::Kind;
  std::vector<ReloadStep<Bot>> steps;
  for (const auto& [id, cfg] : running) {
    auto it = configured.find(id);
    if (it == configured.end()) {
      steps.push_back({Kind::kRemove, id, cfg});
    } else if (!same(cfg, it->second)) {
      steps.push_back({Kind::kRestart, id, it->second});
    }
  }
  for (const auto& [id, cfg] : configured) {
    if (!running.contains(id)) steps.push_back({Kind::kStart, id, cfg});
  }
  return steps;
}

}  // namespace corvane::chatchannel
