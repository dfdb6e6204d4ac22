/*
 * Handle filters out repeats and "/new" and passes the rest to enqueue, which asks the chat's
 * queue whether to run, hold or refuse the message. A message that may run goes through runOne on
 * the calling thread, which prepares the payload and the messenger and calls the dispatch
 * function. From then on the message occupies its chat, and each way out of runOne has to lead to
 * done: early failures call it directly, a dispatched run through the messenger's callback. done
 * takes the waiting message, if there is one, and enters runOne again, so the two can nest on one
 * stack.
 */
#include "server/internal/gateway/wecomchannel/dispatcher.h"

#include <utility>

#include "server/internal/gateway/wecomchannel/texts.h"
#include "server/pkg/base/uuid.h"

namespace corvane::wecomchannel {

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<Store> store, runmanager::DispatchFunc dispatch,
                                          StreamConfig stream) {
  return std::make_shared<Dispatcher>(std::move(store), std::move(dispatch), stream);
}

Dispatcher::Dispatcher(std::shared_ptr<Store> store, runmanager::DispatchFunc dispatch, StreamConfig stream)
    : store_(std::move(store)), dispatch_(std::move(dispatch)), stream_(stream), log_(base::DefaultLogger()) {}

base::Result<> Dispatcher::Handle(std::shared_ptr<Sender> sender, InboundMessage msg) {
  // Checked before anything else, so a second delivery of "/new" neither resets the session nor
  // answers again.
  if (store_->IsDuplicate(msg.MessageID)) {
    log_.Info("wecom_dispatcher: duplicate ignored",
              {{"bot_id", msg.BotID}, {"msg_id", msg.MessageID}, {"chat_id", msg.ChatID}, {"chat_type", msg.ChatType}});
    return {};
  }
  log_.Info("wecom_dispatcher: accepted", {{"bot_id", msg.BotID},
                                           {"msg_id", msg.MessageID},
                                           {"chat_id", msg.ChatID},
                                           {"chat_type", msg.ChatType},
                                           {"content", ClipRunes(msg.Content)}});
  // An exact match: "/NEW" or "/new" with more text after it goes to the agent as an ordinary
  // query.
  if (msg.Content == "/new") {
    // Bypasses the chat's queue: a running run that records a session
    // later binds the chat again.
    if (auto deleted = store_->DeleteBinding(msg.BotID, msg.ChatID); !deleted) {
      log_.Warn("wecom_dispatcher: failed to delete binding",
                {{"bot_id", msg.BotID}, {"chat_id", msg.ChatID}, {"err", deleted.error()}});
    }
    log_.Info("wecom_dispatcher: session reset", {{"bot_id", msg.BotID}, {"chat_id", msg.ChatID}});
    reply(sender, msg, kSessionResetReply);
    return {};
  }
  enqueue(std::move(sender), std::move(msg));
  return {};
}

void Dispatcher::enqueue(std::shared_ptr<Sender> sender, InboundMessage msg) {
  // Copied first, because msg is moved into the item and the queue may then take the item, while
  // the log lines below still need the ids.
  const std::string bot = msg.BotID, chat_id = msg.ChatID, msg_id = msg.MessageID;
  Queued item{std::move(msg), std::move(sender)};
  switch (chats_.Enter(chat_id, item)) {
    case chatchannel::ChatQueue<Queued>::Admission::kBusy:
      log_.Warn("wecom_dispatcher: conversation busy, dropping message",
                {{"bot_id", bot}, {"chat_id", chat_id}, {"msg_id", msg_id}});
      reply(item.sender, item.msg, kConversationBusyReply);
      return;
    case chatchannel::ChatQueue<Queued>::Admission::kQueued:
      log_.Info("wecom_dispatcher: message queued (depth-1)",
                {{"bot_id", bot}, {"chat_id", chat_id}, {"msg_id", msg_id}});
      return;
    case chatchannel::ChatQueue<Queued>::Admission::kRun: runOne(std::move(item.sender), item.msg); return;
  }
}

// Expects that the queue has already admitted msg. The reference must stay valid for the whole
// call; both callers keep the message in their own frame.
void Dispatcher::runOne(std::shared_ptr<Sender> sender, const InboundMessage& msg) {
  // Looked up when the run starts, not on arrival, so a message that waited gets the bot's
  // settings as they are now.
  auto bot = store_->GetBot(msg.BotID);
  if (!bot) {
    log_.Error("wecom_dispatcher: bot not found", {{"bot_id", msg.BotID}, {"err", bot.error()}});
    reply(sender, msg, kBotNotFoundReply);
    // Last, after the reply, because it can start and even finish the chat's next message before
    // it returns.
    done(msg.ChatID);
    return;
  }
  // Read only now, so a waiting message picks up a session that the run before it has bound. It is
  // empty when the chat has no binding.
  const std::string resume = chatchannel::ResumeSessionID(*store_, msg.BotID, msg.ChatID);

  pb::RunDispatchPayload payload;
  payload.set_run_id(base::NewUUID());
  payload.set_agent_type(bot->AgentType);
  payload.set_session_id(resume);
  pb::ExecuteParams* params = payload.mutable_params();
  params->set_query(msg.Content);
  params->set_session_id(resume);
  params->set_source(runmanager::kSourceWecom);
  params->set_agent_id(bot->AgentID);
  if (auto input = chatchannel::SetAgentInput(*params, resume, bot->WorkDir); !input) {
    log_.Error("wecom_dispatcher: build params failed", {{"bot_id", msg.BotID}, {"err", input.error()}});
    reply(sender, msg, kBuildParamsFailedReply);
    done(msg.ChatID);
    return;
  }

  auto messenger = std::make_shared<WecomMessenger>(
      msg.BotID, msg.ChatID, msg.ChatType == "group" ? kSendChatTypeGroup : kSendChatTypeSingle, msg.ReqID,
      base::NewUUID(), store_, sender, stream_,
      [self = shared_from_this(), chat_id = msg.ChatID] { self->done(chat_id); });
  log_.Info("wecom_dispatcher: handle start", {{"bot_id", msg.BotID},
                                               {"chat_id", msg.ChatID},
                                               {"chat_type", msg.ChatType},
                                               {"msg_id", msg.MessageID},
                                               {"req_id", msg.ReqID},
                                               {"run_id", payload.run_id()},
                                               {"query", ClipRunes(msg.Content)},
                                               {"resume_session_id", resume}});
  // Must precede the dispatch, which can end the run before it returns; the placeholder would then
  // come after the final answer.
  messenger->Prime();
  // Kept for the log line below, as the payload is moved away.
  const std::string run_id = payload.run_id();
  dispatch_(std::move(payload), messenger, runmanager::kSourceWecom);
  log_.Info("wecom_dispatcher: dispatched", {{"run_id", run_id},
                                             {"agent_type", bot->AgentType},
                                             {"agent_id", bot->AgentID},
                                             {"bot_id", msg.BotID},
                                             {"chat_id", msg.ChatID},
                                             {"resume_session_id", resume}});
}

void Dispatcher::done(const std::string& chat_id) {
  // next stays in this frame during runOne, which takes the message by reference. With nothing
  // waiting, the chat becomes free.
  if (auto next = chats_.Next(chat_id)) runOne(std::move(next->sender), next->msg);
}

void Dispatcher::reply(const std::shared_ptr<Sender>& sender, const InboundMessage& msg, std::string_view text) const {
  // Without a sender the answer is dropped silently; a failed send is only logged, so neither
  // stops the caller from releasing the chat.
  if (!sender) return;
  if (auto sent = sender->RespondMarkdown(msg.ReqID, text); !sent) {
    log_.Warn("wecom_dispatcher: reply failed", {{"chat_id", msg.ChatID}, {"err", sent.error()}});
  }
}

}  // namespace corvane::wecomchannel
