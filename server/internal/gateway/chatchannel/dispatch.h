// What the chat dispatchers share: one run per chat at a time with at most
// one message waiting behind it, the session a chat resumes, and the run's
// agent input.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/internal/gateway/chatchannel/bot_store.h"
#include "server/pkg/base/error.h"
#include "server/pkg/proto/runtime/codec.h"

namespace corvane::chatchannel {

// The running and waiting messages of each chat, by chat id. An entry is
// made for every chat seen and never removed. The lock is held only inside
// each call, so the caller may run a message, and end it, from anywhere.
template <class Item>
class ChatQueue {
 public:
  enum class Admission {
    kRun,     // the chat was idle and is now running: run the item
    kQueued,  // the item was moved in as the chat's waiting message
    kBusy,    // a message waits already: the item is left to the caller
  };

  [[nodiscard]] Admission Enter(const std::string& chat_id, Item& item) {
    std::lock_guard lock(mu_);
    State& chat = chats_[chat_id];
    if (!chat.running) {
      chat.running = true;
      return Admission::kRun;
    }
    if (chat.queued) return Admission::kBusy;
    chat.queued.emplace(std::move(item));
    return Admission::kQueued;
  }

  // The end of the chat's current run: its waiting message, which becomes
  // the current one (the chat stays running), or none (the chat is idle).
  [[nodiscard]] std::optional<Item> Next(const std::string& chat_id) {
    std::lock_guard lock(mu_);
    auto it = chats_.find(chat_id);
    if (it == chats_.end()) return std::nullopt;
    std::optional<Item> next = std::exchange(it->second.queued, std::nullopt);
    if (!next) it->second.running = false;
    return next;
  }

 private:
  struct State {
    bool running = false;
    std::optional<Item> queued;
  };

  std::mutex mu_;
  std::unordered_map<std::string, State> chats_;  // guarded by mu_
};

// The chat's bound session id, or "" for a new session (no binding, or a
// bindings file that cannot be read).
template <class Bot>
[[nodiscard]] std::string ResumeSessionID(Store<Bot>& store, std::string_view bot_id, std::string_view chat_id) {
  auto binding = store.GetBinding(bot_id, chat_id);
  if (!binding || !binding->has_value()) return {};
  return (*binding)->tolvek_session_id;
}

// Sets "resume_session_id" and "work_dir" (`work_dir` trimmed) of the run's
// agent input when they are not empty; with neither, the agent input stays
// absent. A value that is not valid UTF-8 sets nothing and fails with
// "invalid UTF-8 in string: %q".
[[nodiscard]] base::Result<> SetAgentInput(pb::ExecuteParams& params, std::string_view resume_session_id,
                                           std::string_view work_dir);

}  // namespace corvane::chatchannel
