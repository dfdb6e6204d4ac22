/*
 * Reads the channel's bots from wecom.json and builds the file store that uses them. ParseBotFile
 * turns text into a checked list, readBotFile keys that list by bot id, and NewFileStore hands the
 * reader to the shared chat channel store as a callback.
 */
#include "server/internal/gateway/wecomchannel/store.h"

#include <set>
#include <utility>

#include "server/internal/gateway/chatchannel/files.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/json_record.h"

namespace corvane::wecomchannel {

using base::Fail;
using base::Result;

Result<std::vector<BotConfig>> ParseBotFile(std::string_view text) {
  std::vector<BotConfig> bots;
  if (text.empty()) return bots;
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error().Wrap("parse wecom.json"));
  // A JSON null means no bots, the same as empty text.
  if (parsed->is_null()) return bots;
  if (!parsed->is_array()) {
    return Fail(base::Errorf(base::ErrorCode::kInvalidArgument,
                             "json: cannot unmarshal {} into Go value of type []BotConfig", base::JSONKind(text))
                    .Wrap("parse wecom.json"));
  }
  for (const base::Json& elem : *parsed) {
    BotConfig b;
    base::JsonRecord r(elem, "BotConfig");
    r.String("bot_id", b.BotID);
    r.String("secret", b.Secret);
    r.String("agent_type", b.AgentType);
    r.String("agent_id", b.AgentID);
    r.String("work_dir", b.WorkDir);
    // One check after the five fields covers a wrong type in any of them.
    if (auto ok = r.Status(); !ok) return Fail(ok.error().Wrap("parse wecom.json"));
    bots.push_back(std::move(b));
  }
  // Runs after the whole array is read, so a malformed element is reported before a missing or
  // repeated id. One bad entry rejects the whole file.
  std::set<std::string, std::less<>> seen;
  for (const BotConfig& b : bots) {
    if (b.BotID.empty()) return Fail("wecom.json: bot_id is required");
    if (!seen.insert(b.BotID).second) return Fail("duplicate bot_id {} in wecom.json", b.BotID);
  }
  return bots;
}

namespace {

Result<std::unordered_map<std::string, BotConfig>> readBotFile(const std::string& dir) {
  auto data = chatchannel::ReadFileIfExists(dir + "/wecom.json");
  if (!data) return Fail(data.error().Wrap("read wecom.json"));
  std::unordered_map<std::string, BotConfig> out;
  // A missing file is no error: the channel simply has no bots.
  if (!data->has_value()) return out;
  auto bots = ParseBotFile(**data);
  if (!bots) return Fail(bots.error());
  // The key is copied before the config is moved, since a pair builds its first member first. Ids
  // are already unique, so no entry is dropped.
  for (BotConfig& b : *bots) out.emplace(b.BotID, std::move(b));
  return out;
}

}  // namespace

Result<std::shared_ptr<Store>> NewFileStore(const std::string& data_dir, DedupOptions dedup) {
  // data_dir is captured by value, so the callback can run after this call has returned.
  return chatchannel::NewFileStore<BotConfig>(data_dir, "wecom", "bot_id", std::move(dedup),
                                              [data_dir] { return readBotFile(data_dir); });
}

}  // namespace corvane::wecomchannel
