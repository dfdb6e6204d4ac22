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

#include "server/internal/gateway/chatchannel/bindings.h"
#include "server/internal/gateway/chatchannel/dedup.h"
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

class Store {
 public:
  virtual ~Store() = default;
  // Removes every binding of the pair and rewrites the file, also when
  // nothing was removed.
  [[nodiscard]] virtual base::Result<> DeleteBinding(std::string_view bot_id, std::string_view chat_id) = 0;
  // The first binding of the pair (byte for byte), read from the file now.
  [[nodiscard]] virtual base::Result<std::optional<SessionBinding>> GetBinding(std::string_view bot_id,
                                                                               std::string_view chat_id) = 0;
  // "bot not found: <id>".
  [[nodiscard]] virtual base::Result<BotConfig> GetBot(std::string_view bot_id) = 0;
  [[nodiscard]] virtual bool IsDuplicate(std::string_view message_id) = 0;
  // The cached bots (read once), in no fixed order.
  [[nodiscard]] virtual base::Result<std::vector<BotConfig>> ListBots() = 0;
  // Reads the bot file now; on failure the cache stays as it was.
  [[nodiscard]] virtual base::Result<std::vector<BotConfig>> ReloadBots() = 0;
  // Replaces the pair's first binding in its place, or appends it.
  [[nodiscard]] virtual base::Result<> SetBinding(const SessionBinding& b) = 0;
};

// The de-duplication settings (tests shorten them).
using DedupOptions = chatchannel::DedupSet::Options;

// Creates the data directory with its parents (mode 0755) and starts the
// de-duplication sweeper, which ends with the store. Nothing is read yet.
// Error: "create wecom data dir <dir>: <cause>".
[[nodiscard]] base::Result<std::shared_ptr<Store>> NewFileStore(const std::string& data_dir,
                                                               DedupOptions dedup = {});

// The bot file's entries in file order; errors: "parse wecom.json: %w",
// "wecom.json: bot_id is required", "duplicate bot_id %s in wecom.json".
[[nodiscard]] base::Result<std::vector<BotConfig>> ParseBotFile(std::string_view text);

}  // namespace corvane::wecomchannel
