/*
 * Carries a chat message from arrival to a running agent: Handle filters it, enqueue asks the
 * chat's queue for the slot, and runOne builds the payload and hands it over. A message that gets
 * the slot owes exactly one release. runOne calls done itself where it stops before the dispatch;
 * otherwise the messenger from newMessenger calls it when the run ends. done takes the waiting
 * message straight back into runOne, so runs that end at once nest on one stack.
 */
#include "server/internal/gateway/larkchannel/dispatcher.h"

#include <utility>

#include "server/internal/gateway/larkchannel/cardkit.h"
#include "server/internal/gateway/larkchannel/texts.h"
#include "server/pkg/base/uuid.h"

namespace corvane::larkchannel {

// Shared ownership is required, not a convenience: newMessenger calls shared_from_this, which
// throws on a Dispatcher that no shared_ptr owns.
std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<Store> store, runmanager::DispatchFunc dispatch,
                                          std::shared_ptr<MediaUploader> uploader, StreamConfig stream) {
  return std::make_shared<Dispatcher>(std::move(store), std::move(dispatch), std::move(uploader), stream);
}

Dispatcher::Dispatcher(std::shared_ptr<Store> store, runmanager::DispatchFunc dispatch,
                       std::shared_ptr<MediaUploader> uploader, StreamConfig stream)
    : store_(std::move(store)),
      dispatch_(std::move(dispatch)),
      uploader_(std::move(uploader)),
      stream_(stream),
      log_(base::DefaultLogger()) {}

base::Result<> Dispatcher::Handle(std::shared_ptr<LarkSender> sender, InboundMessage msg) {
  // Comes before the "/new" test so that a redelivered reset is not answered twice. Nothing else
  // here records the id, so the check itself has to remember it, and a message later refused as
  // busy still counts as seen.
  if (store_->IsDuplicate(msg.MessageID)) {
    log_.Debug("lark_dispatcher: duplicate message, skipping", {{"message_id", msg.MessageID}});
    return {};
  }
  if (msg.Content == "/new") {
    // Bypasses the chat's queue: a run in flight that records a session
    // later binds the chat again.
    if (auto deleted = store_->DeleteBinding(msg.AppID, msg.ChatID); !deleted) {
      log_.Warn("lark_dispatcher: failed to delete binding",
                {{"app_id", msg.AppID}, {"chat_id", msg.ChatID}, {"err", deleted.error()}});
    }
    log_.Info("lark_dispatcher: session reset", {{"app_id", msg.AppID}, {"chat_id", msg.ChatID}});
    reply(sender, msg.ChatID, kSessionResetReply);
    return {};
  }
  enqueue(std::move(sender), std::move(msg));
  return {};
}

void Dispatcher::enqueue(std::shared_ptr<LarkSender> sender, InboundMessage msg) {
  // Copied first, because msg is moved into item on the next line while the id is still needed as
  // queue key and for the replies.
  const std::string chat_id = msg.ChatID;
  Queued item{std::move(msg), std::move(sender)};
  // item goes in as an lvalue because the busy and run cases still read it afterwards. Only kRun
  // gives this thread the chat's slot, so only that case goes on to runOne and owes a done.
  switch (chats_.Enter(chat_id, item)) {
    case chatchannel::ChatQueue<Queued>::Admission::kBusy:
      log_.Warn("lark_dispatcher: conversation busy, dropping message", {{"chat_id", chat_id}});
      reply(item.sender, chat_id, kConversationBusyReply);
      return;
    case chatchannel::ChatQueue<Queued>::Admission::kQueued:
      log_.Info("lark_dispatcher: message queued (depth-1)", {{"chat_id", chat_id}});
      return;
    case chatchannel::ChatQueue<Queued>::Admission::kRun: runOne(item.sender, item.msg); return;
  }
}

// Called with the chat's slot held. Each early return replies first and then calls done, so the
// refusal goes out before the waiting message starts; a return without done would leave the chat
// busy for good.
void Dispatcher::runOne(const std::shared_ptr<LarkSender>& sender, const InboundMessage& msg) {
  auto bot = store_->GetBot(msg.AppID);
  if (!bot) {
    log_.Error("lark_dispatcher: bot not found", {{"app_id", msg.AppID}, {"err", bot.error()}});
    reply(sender, msg.ChatID, kBotNotFoundReply);
    done(msg.ChatID);
    return;
  }
  // Read when the run starts, not when the message arrived, so a message that waited picks up a
  // session bound by the run before it.
  const std::string resume = chatchannel::ResumeSessionID(*store_, msg.AppID, msg.ChatID);

  pb::RunDispatchPayload payload;
  pb::ExecuteParams* params = payload.mutable_params();
  const bool has_resources = !msg.Resources.empty();
  // Without resources the text passes untouched, outer spaces included: a "![image](x)" typed by
  // hand is then ordinary text.
  params->set_query(has_resources ? StripMediaPlaceholders(msg.Content) : msg.Content);
  if (has_resources && uploader_ != nullptr) {
    // No deadline of its own: each resource has its limit.
    auto resolved = ResolveMedia(base::Context::Background(), msg.MessageID, msg.Resources, *sender, *uploader_);
    int64_t images = 0;
    for (ResolvedAttachment& a : resolved) {
      if (a.Type == "image") ++images;
      pb::Attachment* att = params->add_attachments();
      att->set_type(std::move(a.Type));
      att->set_url(std::move(a.URL));
      att->set_name(std::move(a.Name));
    }
    // "attachments" counts what the message carried, the other two what was resolved: three
    // resources with one failed download may log 3, 1 image and 1 file.
    log_.Info("lark_dispatcher: media resolved", {{"app_id", msg.AppID},
                                                  {"attachments", msg.Resources.size()},
                                                  {"images", images},
                                                  {"files", static_cast<int64_t>(resolved.size()) - images}});
    // Text or a single resolved attachment is enough to go on; only when both are missing is there
    // nothing to run.
    if (params->query().empty() && resolved.empty()) {
      log_.Warn("lark_dispatcher: all attachments failed to resolve and no text", {{"app_id", msg.AppID}});
      reply(sender, msg.ChatID, kMediaFailedReply);
      done(msg.ChatID);
      return;
    }
  } else if (has_resources) {
    log_.Warn("lark_dispatcher: attachments present but media upload not configured, ignoring",
              {{"app_id", msg.AppID}, {"count", msg.Resources.size()}});
  }
  if (auto input = chatchannel::SetAgentInput(*params, resume, bot->WorkDir); !input) {
    log_.Error("lark_dispatcher: build params failed", {{"app_id", msg.AppID}, {"err", input.error()}});
    reply(sender, msg.ChatID, kBuildParamsFailedReply);
    done(msg.ChatID);
    return;
  }

  // Kept in a local because the payload is moved away before the last log line reads the id.
  const std::string run_id = base::NewUUID();
  payload.set_run_id(run_id);
  payload.set_agent_type(bot->AgentType);
  payload.set_session_id(resume);
  params->set_session_id(resume);
  params->set_source(runmanager::kSourceLark);
  params->set_agent_id(bot->AgentID);

  std::shared_ptr<StreamReply> messenger = newMessenger(bot->AppID, msg.ChatID, sender);
  // Has to precede the dispatch, which takes the messenger by move and may deliver the final
  // answer inside the call.
  messenger->Prime();
  // May end the run, and start the chat's next message, before it returns.
  dispatch_(std::move(payload), std::move(messenger), runmanager::kSourceLark);
  log_.Info("lark_dispatcher: dispatched", {{"run_id", run_id},
                                            {"agent_type", bot->AgentType},
                                            {"agent_id", bot->AgentID},
                                            {"app_id", msg.AppID},
                                            {"resume_session_id", resume}});
}

std::shared_ptr<StreamReply> Dispatcher::newMessenger(const std::string& app_id, const std::string& chat_id,
                                                      const std::shared_ptr<LarkSender>& sender) {
  // The callback holds a strong reference, so the dispatcher lives as long as a messenger that may
  // still end a run. chat_id is captured by value because the message it belongs to can be gone by
  // then.
  std::function<void()> on_terminal = [self = shared_from_this(), chat_id] { self->done(chat_id); };
  if (stream_.UseCardkit) {
    auto* capable = dynamic_cast<CardkitCapable*>(sender.get());
    // A sender of another type and one that returns no client end the same way, with the warning
    // and the card messenger below.
    std::shared_ptr<CardkitClient> cards = capable != nullptr ? capable->cardkitClient() : nullptr;
    if (cards != nullptr) {
      return NewCardkitMessenger(app_id, chat_id, store_, sender, std::move(cards), stream_, std::move(on_terminal));
    }
    log_.Warn("lark_dispatcher: cardkit enabled but sender lacks capability, falling back to card path",
              {{"app_id", app_id}});
  }
  return NewLarkMessenger(app_id, chat_id, store_, sender, stream_, std::move(on_terminal));
}

void Dispatcher::done(const std::string& chat_id) {
  // next is a local that owns the message and sender, which keeps the references passed to runOne
  // valid until it returns.
  if (auto next = chats_.Next(chat_id)) runOne(next->sender, next->msg);
}

void Dispatcher::reply(const std::shared_ptr<LarkSender>& sender, const std::string& chat_id,
                       std::string_view text) const {
  if (sender == nullptr) return;
  auto sent =
      sender->Send(base::Context::Background(), {.ChatID = chat_id, .MsgType = "text", .Content = std::string(text)});
  if (!sent) log_.Warn("lark_dispatcher: reply failed", {{"chat_id", chat_id}, {"err", sent.error()}});
}

}  // namespace corvane::larkchannel
