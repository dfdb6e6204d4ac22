#include "server/internal/gateway/wecomchannel/store.h"

#include <mutex>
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
    if (auto ok = r.Status(); !ok) return Fail(ok.error().Wrap("parse wecom.json"));
    bots.push_back(std::move(b));
  }
  std::set<std::string, std::less<>> seen;
  for (const BotConfig& b : bots) {
    if (b.BotID.empty()) return Fail("wecom.json: bot_id is required");
    if (!seen.insert(b.BotID).second) return Fail("duplicate bot_id {} in wecom.json", b.BotID);
  }
  return bots;
}

namespace {

class FileStore final : public Store {
 public:
  FileStore(std::string dir, DedupOptions dedup)
      : dir_(std::move(dir)), bindings_(dir_, "bot_id"), dedup_("wecomchannel", std::move(dedup)) {}

  Result<> DeleteBinding(std::string_view bot_id, std::string_view chat_id) override {
    std::unique_lock lock(mu_);
    auto list = bindings_.Read();
    if (!list) return Fail(list.error());
    chatchannel::DeleteBindings(*list, bot_id, chat_id);
    return bindings_.Write(*list);
  }

  Result<std::optional<SessionBinding>> GetBinding(std::string_view bot_id, std::string_view chat_id) override {
    std::shared_lock lock(mu_);
    auto list = bindings_.Read();
    if (!list) return Fail(list.error());
    if (const SessionBinding* b = chatchannel::FindBinding(*list, bot_id, chat_id)) return std::optional(*b);
    return std::optional<SessionBinding>();
  }

  Result<BotConfig> GetBot(std::string_view bot_id) override {
    if (auto loaded = ensureLoaded(); !loaded) return Fail(loaded.error());
    std::shared_lock lock(mu_);
    auto it = bots_.find(std::string(bot_id));
    if (it == bots_.end()) return Fail("bot not found: {}", bot_id);
    return it->second;
  }

  bool IsDuplicate(std::string_view message_id) override { return dedup_.IsDuplicate(message_id); }

  Result<std::vector<BotConfig>> ListBots() override {
    if (auto loaded = ensureLoaded(); !loaded) return Fail(loaded.error());
    std::shared_lock lock(mu_);
    return listLocked();
  }

  Result<std::vector<BotConfig>> ReloadBots() override {
    std::unique_lock lock(mu_);
    auto bots = readBots();
    if (!bots) return Fail(bots.error());
    bots_ = std::move(*bots);
    loaded_ = true;
    return listLocked();
  }

  Result<> SetBinding(const SessionBinding& b) override {
    std::unique_lock lock(mu_);
    auto list = bindings_.Read();
    if (!list) return Fail(list.error());  // a file that does not parse is never written over
    chatchannel::SetBinding(*list, b);
    return bindings_.Write(*list);
  }

 private:
  Result<> ensureLoaded() {
    {
      std::shared_lock lock(mu_);
      if (loaded_) return {};
    }
    std::unique_lock lock(mu_);
    if (loaded_) return {};  // filled meanwhile
    auto bots = readBots();
    if (!bots) return Fail(bots.error());
    bots_ = std::move(*bots);
    loaded_ = true;
    return {};
  }

  Result<std::unordered_map<std::string, BotConfig>> readBots() const {
    auto data = chatchannel::ReadFileIfExists(dir_ + "/wecom.json");
    if (!data) return Fail(data.error().Wrap("read wecom.json"));
    std::unordered_map<std::string, BotConfig> out;
    if (!data->has_value()) return out;
    auto bots = ParseBotFile(**data);
    if (!bots) return Fail(bots.error());
    for (BotConfig& b : *bots) out.emplace(b.BotID, std::move(b));
    return out;
  }

  std::vector<BotConfig> listLocked() const {
    std::vector<BotConfig> out;
    out.reserve(bots_.size());
    for (const auto& [id, b] : bots_) out.push_back(b);
    return out;
  }

  const std::string dir_;
  std::shared_mutex mu_;  // the bot cache and the bindings file
  std::unordered_map<std::string, BotConfig> bots_;  // guarded by mu_
  bool loaded_ = false;                               // guarded by mu_
  chatchannel::BindingFile bindings_;
  chatchannel::DedupSet dedup_;
};

}  // namespace

Result<std::shared_ptr<Store>> NewFileStore(const std::string& data_dir, DedupOptions dedup) {
  if (auto made = chatchannel::MkdirAll(data_dir); !made) {
    return Fail(base::Error::Wrapped(fmt::format("create wecom data dir {}: {}", data_dir, made.error().text()),
                                     made.error()));
  }
  return std::shared_ptr<Store>(std::make_shared<FileStore>(data_dir, std::move(dedup)));
}

}  // namespace corvane::wecomchannel
