// The WeCom dispatcher: turns accepted chat messages into agent runs.
//
// It drops messages WeCom delivered twice, executes "/new", lets each chat
// have one run at a time with at most one message waiting behind it, builds
// the run's dispatch payload with the chat's session binding, creates the
// run's stream messenger, shows its placeholder and hands the run to the
// run manager. A run's end (the messenger's terminal callback) starts the
// chat's waiting message on the thread that ended the run.
//
// Chats are keyed by chat id alone: two bots in one group chat share a
// chat's queue.
#pragma once

#include <memory>
#include <string>

#include "server/internal/gateway/chatchannel/dispatch.h"
#include "server/internal/gateway/runmanager/messenger.h"
#include "server/internal/gateway/wecomchannel/client.h"
#include "server/internal/gateway/wecomchannel/messenger.h"
#include "server/internal/gateway/wecomchannel/store.h"

namespace corvane::wecomchannel {

// What the channel hands over; all text.
struct InboundMessage {
  std::string BotID;
  std::string ChatID;
  std::string ChatType;  // "single" or "group"
  std::string MessageID;
  std::string ReqID;    // of the message callback
  std::string Content;  // the query, trimmed
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(std::shared_ptr<Store> store, runmanager::DispatchFunc dispatch, StreamConfig stream);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs on the task that received the message, and may run the message's
  // whole dispatch there; never fails (every failure is logged or answered
  // in the chat).
  [[nodiscard]] base::Result<> Handle(std::shared_ptr<Sender> sender, InboundMessage msg);

 private:
  struct Queued {
    InboundMessage msg;
    std::shared_ptr<Sender> sender;
  };

  void enqueue(std::shared_ptr<Sender> sender, InboundMessage msg);
  void runOne(std::shared_ptr<Sender> sender, const InboundMessage& msg);
  // The terminal callback of a run of the chat.
  void done(const std::string& chat_id);
  void reply(const std::shared_ptr<Sender>& sender, const InboundMessage& msg, std::string_view text) const;

  const std::shared_ptr<Store> store_;
  const runmanager::DispatchFunc dispatch_;
  const StreamConfig stream_;
  base::Logger log_;

  chatchannel::ChatQueue<Queued> chats_;  // its lock is never held across a call: done may run inside dispatch
};

[[nodiscard]] std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<Store> store, runmanager::DispatchFunc dispatch,
                                                        StreamConfig stream);

}  // namespace corvane::wecomchannel
