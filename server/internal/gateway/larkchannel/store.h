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

#include "server/internal/gateway/chatchannel/bot_store.h"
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

// The channel's store; the app id is the bot's id.
using Store = chatchannel::Store<BotConfig>;

using DedupOptions = chatchannel::DedupSet::Options;

// Creates the data directory with its parents (mode 0755) and starts the
// de-duplication sweeper, which ends with the store. Nothing is read yet.
// Error: "create lark data dir <dir>: <cause>".
[[nodiscard]] base::Result<std::shared_ptr<Store>> NewFileStore(const std::string& data_dir, DedupOptions dedup = {});

// The entries of one region's bot file, in file order, each with Region set
// to `region`. Empty text and "null" hold none. Error: "parse <region>.json:
// <cause>".
[[nodiscard]] base::Result<std::vector<BotConfig>> ParseBotFile(std::string_view region, std::string_view text);

}  // namespace corvane::larkchannel
