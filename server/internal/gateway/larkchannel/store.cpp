/*
 * Supplies the shared channel store with Lark's bots. The store is given a loader that reads both
 * region files, parses each one and joins the entries by app id. A read error, a parse error or a
 * repeated id fails the whole load, so the store never receives a partial map.
 */
#include "server/internal/gateway/larkchannel/store.h"

#include <unordered_map>
#include <utility>

#include "server/internal/gateway/chatchannel/files.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/json_record.h"

namespace corvane::larkchannel {

using base::Fail;
using base::Result;

Result<std::vector<BotConfig>> ParseBotFile(std::string_view region, std::string_view text) {
  const std::string step = fmt::format("parse {}.json", region);
  std::vector<BotConfig> bots;
  // Only zero bytes count as an empty list here; a text of blanks goes on to the parser and fails.
  if (text.empty()) return bots;
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error().Wrap(step));
  if (parsed->is_null()) return bots;
  if (!parsed->is_array()) {
    return Fail(base::Errorf(base::ErrorCode::kInvalidArgument,
                             "json: cannot unmarshal {} into Go value of type []BotConfig", base::JSONKind(text))
                    .Wrap(step));
  }
  for (const base::Json& elem : *parsed) {
    BotConfig b;
    base::JsonRecord r(elem, "BotConfig");
    r.String("app_id", b.AppID);
    r.String("app_secret", b.AppSecret);
    r.String("agent_type", b.AgentType);
    r.String("agent_id", b.AgentID);
    r.String("work_dir", b.WorkDir);
    // One check after the last field covers them all. A missing app_id is no error and leaves the
    // id empty.
    if (auto ok = r.Status(); !ok) return Fail(ok.error().Wrap(step));
    b.Region = std::string(region);  // a "region" key of the file does not count
    bots.push_back(std::move(b));
  }
  return bots;
}

namespace {

using BotMap = std::unordered_map<std::string, BotConfig>;

// Both region files into one map; an app id may stand once in all of them.
Result<BotMap> readBotsFromDisk(const std::string& dir) {
  BotMap out;
  for (std::string_view region : {kRegionFeishu, kRegionLark}) {
    auto data = chatchannel::ReadFileIfExists(fmt::format("{}/{}.json", dir, region));
    if (!data) return Fail(data.error().Wrap(fmt::format("read {}.json", region)));
    if (!data->has_value()) continue;
    auto bots = ParseBotFile(region, **data);
    if (!bots) return Fail(bots.error());
    for (BotConfig& b : *bots) {
      // The map also holds this file's earlier entries, so an id repeated within lark.json is
      // reported as "lark.json and lark.json".
      if (auto it = out.find(b.AppID); it != out.end()) {
        return Fail("duplicate app_id {} in {}.json and {}.json", b.AppID, it->second.Region, region);
      }
      // The key needs its own copy, because moving b takes b.AppID along.
      std::string id = b.AppID;
      out.emplace(std::move(id), std::move(b));
    }
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Store>> NewFileStore(const std::string& data_dir, DedupOptions dedup) {
  // The loader captures data_dir by value, since it runs after this call has returned.
  return chatchannel::NewFileStore<BotConfig>(data_dir, "lark", "app_id", std::move(dedup),
                                              [data_dir] { return readBotsFromDisk(data_dir); });
}

}  // namespace corvane::larkchannel
