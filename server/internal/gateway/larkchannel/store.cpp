#include "server/internal/gateway/larkchannel/store.h"

#include <mutex>
#include <shared_mutex>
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
    if (auto ok = r.Status(); !ok) return Fail(ok.error().Wrap(step));
    b.Region = std::string(region);  // a "region" key of the file does not count
    bots.push_back(std::move(b));
  }
  return bots;
}

namespace {

using BotMap = std::unordered_map<std::string, BotConfig>;

class FileStore final : public Store {
 public:
  FileStore(std::string dir, DedupOptions dedup)
      : dir_(std::move(dir)), bindings_(dir_, "app_id"), dedup_("larkchannel", std::move(dedup)) {}

  Result<> DeleteBinding(std::string_view app_id, std::string_view chat_id) override {
    std::unique_lock lock(mu_);  // from the read to the rename
    auto list = bindings_.Read();
    if (!list) return Fail(list.error());
    chatchannel::DeleteBindings(*list, app_id, chat_id);
    return bindings_.Write(*list);
  }

  Result<std::optional<SessionBinding>> GetBinding(std::string_view app_id, std::string_view chat_id) override {
    std::shared_lock lock(mu_);
    auto list = bindings_.Read();
    if (!list) return Fail(list.error());
    if (const SessionBinding* b = chatchannel::FindBinding(*list, app_id, chat_id)) return std::optional(*b);
    return std::optional<SessionBinding>();
  }

  Result<BotConfig> GetBot(std::string_view app_id) override {
    if (auto loaded = load(false); !loaded) return Fail(loaded.error());
    std::shared_lock lock(mu_);
    auto it = bots_.find(std::string(app_id));
    if (it == bots_.end()) return Fail("bot not found: {}", app_id);
    return it->second;
  }

  bool IsDuplicate(std::string_view message_id) override { return dedup_.IsDuplicate(message_id); }

  Result<std::vector<BotConfig>> ListBots() override { return load(false); }

  Result<std::vector<BotConfig>> ReloadBots() override { return load(true); }

  Result<> SetBinding(const SessionBinding& b) override {
    std::unique_lock lock(mu_);  // from the read to the rename
    auto list = bindings_.Read();
    if (!list) return Fail(list.error());  // a file that does not parse is never written over
    chatchannel::SetBinding(*list, b);
    return bindings_.Write(*list);
  }

 private:
  // The cached bots; read from disk when `fresh` or not loaded yet. A failed
  // read leaves the cache and its loaded mark as they were.
  Result<std::vector<BotConfig>> load(bool fresh) {
    if (!fresh) {
      std::shared_lock lock(mu_);
      if (loaded_) return listLocked();
    }
    std::unique_lock lock(mu_);
    if (fresh || !loaded_) {  // another caller may have loaded it meanwhile
      auto bots = readBotsFromDisk();
      if (!bots) return Fail(bots.error());
      bots_ = std::move(*bots);
      loaded_ = true;
    }
    return listLocked();
  }

  Result<BotMap> readBotsFromDisk() const {
    BotMap out;
    for (std::string_view region : {kRegionFeishu, kRegionLark}) {
      auto data = chatchannel::ReadFileIfExists(fmt::format("{}/{}.json", dir_, region));
      if (!data) return Fail(data.error().Wrap(fmt::format("read {}.json", region)));
      if (!data->has_value()) continue;
      auto bots = ParseBotFile(region, **data);
      if (!bots) return Fail(bots.error());
      for (BotConfig& b : *bots) {
        if (auto it = out.find(b.AppID); it != out.end()) {
          return Fail("duplicate app_id {} in {}.json and {}.json", b.AppID, it->second.Region, region);
        }
        std::string id = b.AppID;
        out.emplace(std::move(id), std::move(b));
      }
    }
    return out;
  }

  std::vector<BotConfig> listLocked() const {
    std::vector<BotConfig> out;
    out.reserve(bots_.size());
    for (const auto& entry : bots_) out.push_back(entry.second);
    return out;
  }

  const std::string dir_;
  std::shared_mutex mu_;  // the bot cache and the bindings file
  BotMap bots_;           // guarded by mu_
  bool loaded_ = false;   // guarded by mu_
  chatchannel::BindingFile bindings_;
  chatchannel::DedupSet dedup_;  // its own lock; its sweeper ends with the store
};

}  // namespace

Result<std::shared_ptr<Store>> NewFileStore(const std::string& data_dir, DedupOptions dedup) {
  if (auto made = chatchannel::MkdirAll(data_dir); !made) {
    return Fail(base::Error::Wrapped(fmt::format("create lark data dir {}: {}", data_dir, made.error().text()),
                                     made.error()));
  }
  return std::shared_ptr<Store>(std::make_shared<FileStore>(data_dir, std::move(dedup)));
}

}  // namespace corvane::larkchannel
