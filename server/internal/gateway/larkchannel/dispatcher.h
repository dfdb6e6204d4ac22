// The Lark dispatcher: turns accepted chat messages into agent runs.
//
// It drops messages seen before, executes "/new", lets each chat have one
// run at a time with at most one message waiting behind it, hands the
// message's attachments over (before the run starts, on the calling
// thread), builds the run's dispatch payload with the chat's session
// binding, picks the run's messenger (CardKit when configured and the
// sender offers it, else the card messenger), shows its placeholder and
// hands the run to the run manager. A run's end (the messenger's terminal
// callback) starts the chat's waiting message on the thread that ended the
// run, which is the dispatch call's own when the run manager answers
// inside it.
//
// Chats are keyed by chat id alone: two bots in one group chat share a
// chat's queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gateway/chatchannel/dispatch.h"
#include "server/internal/gateway/larkchannel/media.h"
#include "server/internal/gateway/larkchannel/messenger.h"
#include "server/internal/gateway/larkchannel/sender.h"
#include "server/internal/gateway/larkchannel/store.h"
#include "server/internal/gateway/runmanager/messenger.h"
#include "server/pkg/base/log.h"

namespace corvane::larkchannel {

// What the channel hands over.
struct InboundMessage {
  std::string AppID;  // the receiving bot's
  std::string ChatID;
  std::string MessageID;
  std::string Content;   // the text, the bot's own mentions removed
  std::string ChatType;  // "p2p" or "group"
  std::vector<InboundResource> Resources;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // `uploader` may be null: attachments are then ignored.
  Dispatcher(std::shared_ptr<Store> store, runmanager::DispatchFunc dispatch, std::shared_ptr<MediaUploader> uploader,
             StreamConfig stream);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs on the chat's delivery thread, and may run the message's whole
  // dispatch there; never fails (every failure is logged or answered in
  // the chat). A sender that is also a CardkitCapable gets CardKit replies
  // when UseCardkit is set.
  [[nodiscard]] base::Result<> Handle(std::shared_ptr<LarkSender> sender, InboundMessage msg);

 private:
  struct Queued {
    InboundMessage msg;
    std::shared_ptr<LarkSender> sender;
  };

  void enqueue(std::shared_ptr<LarkSender> sender, InboundMessage msg);
  void runOne(const std::shared_ptr<LarkSender>& sender, const InboundMessage& msg);
  // The terminal callback of a run of the chat.
  void done(const std::string& chat_id);
  [[nodiscard]] std::shared_ptr<StreamReply> newMessenger(const std::string& app_id, const std::string& chat_id,
                                                          const std::shared_ptr<LarkSender>& sender);
  void reply(const std::shared_ptr<LarkSender>& sender, const std::string& chat_id, std::string_view text) const;

  const std::shared_ptr<Store> store_;
  const runmanager::DispatchFunc dispatch_;
  const std::shared_ptr<MediaUploader> uploader_;
  const StreamConfig stream_;
  base::Logger log_;

  chatchannel::ChatQueue<Queued> chats_;  // its lock is never held across a call: done may run inside dispatch
};

[[nodiscard]] std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<Store> store, runmanager::DispatchFunc dispatch,
                                                        std::shared_ptr<MediaUploader> uploader, StreamConfig stream);

}  // namespace corvane::larkchannel
