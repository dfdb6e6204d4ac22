// The WeCom channel's memory: the configured bots (the bot file
// `wecom.json`, read, never written), the session bindings (`bindings.json`)
// and the ids of recently received messages, all under one data directory.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/internal/gateway/chatchannel/bot_store.h"
#include "server/pkg/base/error.h"

namespace corvane::wecomchannel {

// One bot of `wecom.json`.
struct BotConfig {
  std::string BotID;      // "bot_id": unique in the file, never empty
  std::string Secret;     // "secret"
  std::string AgentType;  // "agent_type"
  std::string AgentID;    // "agent_id"
  std::string WorkDir;    // "work_dir"

  friend bool operator==(const BotConfig&, const BotConfig&) = default;
};

// One chat's agent session; BotID is written as "bot_id".
using SessionBinding = chatchannel::Binding;

// The channel's store; the bot id is the bot's id.
using Store = chatchannel::Store<BotConfig>;

// The de-duplication settings (tests shorten them).
using DedupOptions = chatchannel::DedupSet::Options;

// Creates the data directory with its parents (mode 0755) and starts the
// de-duplication sweeper, which ends with the store. Nothing is read yet.
// Error: "create wecom data dir <dir>: <cause>".
[[nodiscard]] base::Result<std::shared_ptr<Store>> NewFileStore(const std::string& data_dir, DedupOptions dedup = {});

// The bot file's entries in file order; errors: "parse wecom.json: %w",
// "wecom.json: bot_id is required", "duplicate bot_id %s in wecom.json".
[[nodiscard]] base::Result<std::vector<BotConfig>> ParseBotFile(std::string_view text);

}  // namespace corvane::wecomchannel
