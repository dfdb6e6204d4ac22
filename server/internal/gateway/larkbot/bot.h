// The bot channel of one Lark/Feishu bot app: its long connection and its
// REST client together, with the gate in front of the message handler.
//
// Before the handler sees a message the channel drops the bot's own
// messages (the sender is the bot of Identity), stale ones (created more
// than StaleAge before they arrived: the platform re-delivers old events
// after an outage), ones delivered already (a bounded set of message ids)
// and those the policy refuses: group chats outside a non-empty allowlist;
// group chats without a mention of the bot (or of everyone, "@_all", when
// that counts) while a mention is required; group chats that mention
// everyone when that does not count, even if they mention the bot too.
// Direct chats are open. Each drop is logged at DEBUG with its reason.
//
// Threads: the long connection hands each event over on its delivery task;
// the channel queues it for the message's chat. A chat's messages go to the
// handler one at a time and in order, on a worker task of that chat that
// ends once the chat's queue is empty; different chats run in parallel. The
// long connection acks an event once queued, before the handler runs.
// Messages are not merged: each arrives on its own.
//
// Usage:
//   auto bot = larkbot::BotChannel::New({.AppID = ..., .AppSecret = ..., .BaseURL = base,
//                                        .API = larkapi::NewClient(...), .policy = ...});
//   auto me = bot->Identity(ctx);          // also what the own-message drop compares with
//   bot->SetHandler([](larkbot::Message m) { ... });
//   ... on a task: auto r = bot->Start(ctx);
//   (void)bot->Stop(5s);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/gateway/larkapi/client.h"
#include "server/internal/gateway/larkws/client.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::larkbot {

struct Policy {
  std::vector<std::string> GroupAllowlist;  // empty: every group
  bool RequireMention = true;
  bool RespondToMentionAll = false;
};

struct Resource {
  std::string Type;  // "image", "file", "audio", "video", "sticker"
  std::string FileKey;
  std::string FileName;  // may be empty

  friend bool operator==(const Resource&, const Resource&) = default;
};

// A message that passed the drops and the policy, normalised.
struct Message {
  std::string MessageID;
  std::string ChatID;
  std::string ChatType;     // "p2p", "group", ...
  std::string MessageType;  // the platform's content type: "text", "post", "image", ...
  // Text with mention keys ("@_user_1") and media placeholders:
  // "![image](<image_key>)", <file key="…"/>, <audio key="…"/>,
  // <video key="…"/>, <sticker key="…"/>. No file names, which may hold ">".
  std::string Content;
  std::vector<larkws::Mention> Mentions;
  std::vector<Resource> Resources;
  std::string Raw;  // the whole event envelope JSON
};

struct Hooks {  // each may be empty; called on the connection's thread
  std::function<void()> Ready;
  std::function<void(const base::Error&)> Error;
  std::function<void()> Reconnecting;
  std::function<void()> Reconnected;
  std::function<void()> Disconnected;
};

struct Options {
  std::string AppID;
  std::string AppSecret;
  std::string BaseURL;                   // "https://open.feishu.cn", a test server; the long connection's domain
  std::shared_ptr<larkapi::Client> API;  // the bot's API client (identity, send, stream)
  Policy policy;
  larkws::PostFunc Post;  // empty: a POST through httpclient::Do, 30 s at most

  // The long connection's settings until the platform's arrive, and the
  // length of one of their seconds.
  larkws::ClientConfig Config;
  larkws::Duration Second = std::chrono::seconds(1);
  // A message created longer than this before it arrives is dropped.
  std::chrono::nanoseconds StaleAge = std::chrono::minutes(10);
  // Message ids remembered for the duplicate drop.
  std::size_t SeenLimit = 10000;
  // Messages waiting per chat; past this a message is dropped (the platform
  // does not push an acked event again, so the bound is generous).
  std::size_t ChatQueueLimit = 1024;
  // The wall clock of the stale check; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// The long connection's bootstrap POST through httpclient::Do: the headers
// and body as given, bounded by 30 s and the context. The default Post.
[[nodiscard]] larkws::PostFunc HTTPPost();

class BotChannel : public std::enable_shared_from_this<BotChannel> {
 public:
  [[nodiscard]] static std::shared_ptr<BotChannel> New(Options opts);
  ~BotChannel();
  BotChannel(const BotChannel&) = delete;
  BotChannel& operator=(const BotChannel&) = delete;

  // Before Start. Called with each accepted message on that chat's worker:
  // one chat's messages one at a time, in order; chats in parallel.
  void SetHandler(std::function<void(Message)> handler);
  void SetHooks(Hooks hooks);
  // The bot's open id and name, or none when they cannot be fetched within ctx.
  // Remembered for the own-message drop.
  [[nodiscard]] std::optional<larkapi::BotIdentity> Identity(const base::Context& ctx);
  // Connects and blocks while the connection lives (transient failures retried,
  // the first connection's too); fails only on fatal ones; none after Stop, the
  // context's error after cancel. Stop and the context's end drop the
  // messages still queued; Start returns once no chat worker is left. Call
  // once.
  [[nodiscard]] base::Result<> Start(const base::Context& ctx);
  // Reconnection off, close 1000; drops the queued messages and waits (up to
  // `deadline`) for the running handlers to return. Fails when one has not.
  [[nodiscard]] base::Result<> Stop(std::chrono::nanoseconds deadline);
  [[nodiscard]] base::Result<larkapi::SendResult> Send(const base::Context& ctx, const larkapi::SendRequest& req);
  [[nodiscard]] base::Result<std::shared_ptr<larkapi::StreamController>> Stream(const base::Context& ctx,
                                                                                const larkapi::SendRequest& req);
  [[nodiscard]] const std::shared_ptr<larkapi::Client>& API() const;

  struct Impl;

 private:
  explicit BotChannel(Options opts);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::larkbot
