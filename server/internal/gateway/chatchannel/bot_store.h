// A chat channel's memory as both channels keep it: the configured bots
// (read from the channel's bot files by a reader the channel supplies,
// cached until a reload), the session bindings (`bindings.json`, read
// afresh by every call) and the ids of recently received messages, all
// under one data directory.
//
// One read-write lock covers the bot cache and the bindings file; a binding
// change holds it from its read to the end of its rename, so two chats'
// changes never lose one another, and a file that failed to parse is never
// written over. The de-duplication set has its own lock, and its sweeper
// ends with the store.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/internal/gateway/chatchannel/bindings.h"
#include "server/internal/gateway/chatchannel/dedup.h"
#include "server/internal/gateway/chatchannel/files.h"
#include "server/pkg/base/error.h"

namespace corvane::chatchannel {

template <class Bot>
class Store {
 public:
  virtual ~Store() = default;
  // Removes every binding of the pair and rewrites the file, also when
  // nothing was removed.
  [[nodiscard]] virtual base::Result<> DeleteBinding(std::string_view bot_id, std::string_view chat_id) = 0;
  // The first binding of the pair (byte for byte), read from the file now.
  [[nodiscard]] virtual base::Result<std::optional<Binding>> GetBinding(std::string_view bot_id,
                                                                        std::string_view chat_id) = 0;
  // "bot not found: <id>".
  [[nodiscard]] virtual base::Result<Bot> GetBot(std::string_view bot_id) = 0;
  [[nodiscard]] virtual bool IsDuplicate(std::string_view message_id) = 0;
  // The cached bots (read at the first call), in no fixed order.
  [[nodiscard]] virtual base::Result<std::vector<Bot>> ListBots() = 0;
  // Reads the bot files now; on failure the cache stays as it was.
  [[nodiscard]] virtual base::Result<std::vector<Bot>> ReloadBots() = 0;
  // Replaces the pair's first binding in its place, or appends it.
  [[nodiscard]] virtual base::Result<> SetBinding(const Binding& b) = 0;
};

// The bots of the channel's files by id; nothing of a failed read is used.
template <class Bot>
using BotReader = std::function<base::Result<std::unordered_map<std::string, Bot>>()>;

template <class Bot>
class FileStore final : public Store<Bot> {
 public:
  FileStore(const std::string& dir, std::string bot_key, std::string component, DedupSet::Options dedup,
            BotReader<Bot> read)
      : read_(std::move(read)), bindings_(dir, std::move(bot_key)), dedup_(std::move(component), std::move(dedup)) {}

  base::Result<> DeleteBinding(std::string_view bot_id, std::string_view chat_id) override {
    return change([&](std::vector<Binding>& list) { DeleteBindings(list, bot_id, chat_id); });
  }

  base::Result<std::optional<Binding>> GetBinding(std::string_view bot_id, std::string_view chat_id) override {
    std::shared_lock lock(mu_);
    auto list = bindings_.Read();
    if (!list) return base::Fail(list.error());
    if (const Binding* b = FindBinding(*list, bot_id, chat_id)) return std::optional(*b);
    return std::optional<Binding>();
  }

  base::Result<Bot> GetBot(std::string_view bot_id) override {
    if (auto loaded = load(false); !loaded) return base::Fail(loaded.error());
    std::shared_lock lock(mu_);
    auto it = bots_.find(std::string(bot_id));
    if (it == bots_.end()) return base::Fail("bot not found: {}", bot_id);
    return it->second;
  }

  bool IsDuplicate(std::string_view message_id) override { return dedup_.IsDuplicate(message_id); }
  base::Result<std::vector<Bot>> ListBots() override { return load(false); }
  base::Result<std::vector<Bot>> ReloadBots() override { return load(true); }

  base::Result<> SetBinding(const Binding& b) override {
    return change([&](std::vector<Binding>& list) { chatchannel::SetBinding(list, b); });
  }

 private:
  // Read, change and write under the exclusive lock.
  template <class F>
  base::Result<> change(F&& edit) {
    std::unique_lock lock(mu_);
    auto list = bindings_.Read();
    if (!list) return base::Fail(list.error());  // a file that does not parse is never written over
    edit(*list);
    return bindings_.Write(*list);
  }

  // The cached bots; read when `fresh` or not loaded yet. A failed read
  // leaves the cache and its loaded mark as they were.
  base::Result<std::vector<Bot>> load(bool fresh) {
    if (!fresh) {
      std::shared_lock lock(mu_);
      if (loaded_) return listLocked();
    }
    std::unique_lock lock(mu_);
    if (fresh || !loaded_) {  // another caller may have loaded it meanwhile
      auto bots = read_();
      if (!bots) return base::Fail(bots.error());
      bots_ = std::move(*bots);
      loaded_ = true;
    }
    return listLocked();
  }

  std::vector<Bot> listLocked() const {
    std::vector<Bot> out;
    out.reserve(bots_.size());
    for (const auto& entry : bots_) out.push_back(entry.second);
    return out;
  }

  const BotReader<Bot> read_;
  std::shared_mutex mu_;                       // the bot cache and the bindings file
  std::unordered_map<std::string, Bot> bots_;  // guarded by mu_
  bool loaded_ = false;                        // guarded by mu_
  BindingFile bindings_;
  DedupSet dedup_;
};

// Creates the data directory with its parents (mode 0755), then the store
// (nothing is read yet). `channel` names it in the error ("create <channel>
// data dir <dir>: <cause>") and, with "channel" appended, in the
// de-duplication warning; `bot_key` is the bot's key in `bindings.json`.
template <class Bot>
[[nodiscard]] base::Result<std::shared_ptr<Store<Bot>>> NewFileStore(const std::string& dir, std::string_view channel,
                                                                     std::string bot_key, DedupSet::Options dedup,
                                                                     BotReader<Bot> read) {
  if (auto made = MkdirAll(dir); !made) {
    return base::Fail(base::Error::Wrapped(fmt::format("create {} data dir {}: {}", channel, dir, made.error().text()),
                                           made.error()));
  }
  return std::shared_ptr<Store<Bot>>(std::make_shared<FileStore<Bot>>(
      dir, std::move(bot_key), fmt::format("{}channel", channel), std::move(dedup), std::move(read)));
}

}  // namespace corvane::chatchannel
