// The Lark channel's memory: the configured bot apps (one bot file per
// platform region, `feishu.json` and `lark.json`, read, never written), the
// session bindings (`bindings.json`) and the ids of recently received
// messages, all under one data directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gateway/chatchannel/bindings.h"
#include "server/internal/gateway/chatchannel/dedup.h"
#include "server/pkg/base/error.h"

namespace corvane::larkchannel {

inline constexpr std::string_view kRegionFeishu = "feishu";
inline constexpr std::string_view kRegionLark = "lark";

// One bot app of a bot file.
struct BotConfig {
  std::string AppID;      // "app_id"
  std::string AppSecret;  // "app_secret": for the token exchange only, never logged
  std::string AgentType;  // "agent_type"
  std::string AgentID;    // "agent_id"
  std::string WorkDir;    // "work_dir"
  std::string Region;     // the file it came from: "feishu" or "lark"

  friend bool operator==(const BotConfig&, const BotConfig&) = default;
};

// One chat's agent session; its bot_id is written as "app_id".
using SessionBinding = chatchannel::Binding;

class Store {
 public:
  virtual ~Store() = default;
  // Removes every binding of the pair and rewrites the file, also when
  // nothing was removed.
  [[nodiscard]] virtual base::Result<> DeleteBinding(std::string_view app_id, std::string_view chat_id) = 0;
  // The first binding of the pair (byte for byte), read from the file now.
  [[nodiscard]] virtual base::Result<std::optional<SessionBinding>> GetBinding(std::string_view app_id,
                                                                               std::string_view chat_id) = 0;
  // "bot not found: <app id>".
  [[nodiscard]] virtual base::Result<BotConfig> GetBot(std::string_view app_id) = 0;
  [[nodiscard]] virtual bool IsDuplicate(std::string_view message_id) = 0;
  // The cached bots (read at the first call), in no fixed order.
  [[nodiscard]] virtual base::Result<std::vector<BotConfig>> ListBots() = 0;
  // Reads the bot files now; on failure the cache stays as it was.
  [[nodiscard]] virtual base::Result<std::vector<BotConfig>> ReloadBots() = 0;
  // Replaces the pair's first binding in its place, or appends it.
  [[nodiscard]] virtual base::Result<> SetBinding(const SessionBinding& b) = 0;
};

using DedupOptions = chatchannel::DedupSet::Options;

// Creates the data directory with its parents (mode 0755) and starts the
// de-duplication sweeper, which ends with the store. Nothing is read yet.
// Error: "create lark data dir <dir>: <cause>".
[[nodiscard]] base::Result<std::shared_ptr<Store>> NewFileStore(const std::string& data_dir,
                                                               DedupOptions dedup = {});

// The entries of one region's bot file, in file order, each with Region set
// to `region`. Empty text and "null" hold none. Error: "parse <region>.json:
// <cause>".
[[nodiscard]] base::Result<std::vector<BotConfig>> ParseBotFile(std::string_view region, std::string_view text);

}  // namespace corvane::larkchannel
