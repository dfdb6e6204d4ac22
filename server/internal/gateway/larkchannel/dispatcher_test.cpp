/*
 * Drives the dispatcher against a fake Lark API, a fake upload server and FakeRuns in the run
 * manager's place. A test calls Handle on its own thread; FakeRuns keeps the messenger, so the
 * chat stays busy until FinishElsewhere sends a result from another thread and waits for it.
 * Because of that wait, whatever the end of a run sets off has happened before the next assertion.
 * Outcomes are read from the recorded payloads, the calls the fake API received and the log sink.
 * Messages go to one default chat unless a test names another, so successive calls compete for the
 * same slot.
 */
#include "server/internal/gateway/larkchannel/dispatcher.h"

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/larkchannel/cardkit.h"
#include "server/internal/gateway/larkchannel/media_fixture_test.h"
#include "server/internal/gateway/larkchannel/messenger_fixture_test.h"
#include "server/internal/gateway/larkchannel/texts.h"
#include "server/pkg/base/task.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::larkchannel {
namespace {

using base::testing::Eventually;
using larkapi::testing::Call;
using ::testing::ElementsAre;
using testing::UploadServer;

// The API sender that also offers CardKit, as the channel's bot sender does.
class CardkitSender final : public LarkSender, public CardkitCapable {
 public:
  // Both halves are built on one client, so plain messages and card calls land on the same fake
  // server and can be counted there.
  explicit CardkitSender(std::shared_ptr<larkapi::Client> client)
      : api_(NewAPISender(client)), cards_(NewLarkCardkitClient(client)) {}

  base::Result<std::string> DownloadMessageResource(const base::Context& ctx, std::string_view message_id,
                                                    std::string_view file_key,
                                                    std::string_view resource_type) override {
    return api_->DownloadMessageResource(ctx, message_id, file_key, resource_type);
  }
  base::Result<larkapi::SendResult> Send(const base::Context& ctx, const larkapi::SendRequest& req) override {
    return api_->Send(ctx, req);
  }
  base::Result<std::shared_ptr<larkapi::StreamController>> Stream(const base::Context& ctx,
                                                                  const larkapi::SendRequest& req) override {
    return api_->Stream(ctx, req);
  }
  // The dispatcher gets here by a dynamic_cast from LarkSender across to CardkitCapable, which
  // works only while both are public bases.
  std::shared_ptr<CardkitClient> cardkitClient() override { return cards_; }

 private:
  const std::shared_ptr<LarkSender> api_;
  const std::shared_ptr<CardkitClient> cards_;
};

// The run manager's stand-in: records each dispatch with its thread, then
// holds the run or, for the queries in `answer_inside`, answers it with
// SendError inside the call as the manager does for an agent type without
// a backend. Held runs are finished later from a task of their own.
class FakeRuns {
 public:
  struct Run {
    pb::RunDispatchPayload payload;
    runmanager::MessengerPtr messenger;
    std::thread::id thread;
  };

  // Matched against the payload's query, that is, the text after any placeholder stripping. Not
  // guarded by mu_, so fill it before the messages are handled.
  std::set<std::string> answer_inside;

  runmanager::DispatchFunc Func() {
    // Captures this, so the FakeRuns has to outlive every dispatcher that may still dispatch
    // through the function.
    return [this](pb::RunDispatchPayload p, runmanager::MessengerPtr m, runmanager::Source source) {
      EXPECT_EQ(source, "lark");
      const bool inside = answer_inside.contains(p.params().query());
      {
        // The lock covers the push alone. SendError below ends the run, and the dispatcher may
        // then start the waiting message through this same function, which would deadlock if mu_
        // were still held.
        std::lock_guard lock(mu_);
        runs_.push_back({p, m, std::this_thread::get_id()});
      }
      if (inside) {
        pb::ErrorPayload e;
        e.set_run_id(p.run_id());
        e.set_code("unsupported_agent_type");
        e.set_message("no backend");
        (void)m->SendError(e);
      }
    };
  }

  // Ends run `i` from a task of its own; returns that task's thread.
  std::thread::id FinishElsewhere(std::size_t i) {
    // A copy, so mu_ is free while the result is sent: ending the run can dispatch the next
    // message, which locks mu_ and appends to runs_.
    runmanager::MessengerPtr m = At(i).messenger;
    std::mutex mu;
    std::thread::id finisher;
    EXPECT_TRUE(tasks_.Go([m, &mu, &finisher] {
      {
        std::lock_guard lock(mu);
        finisher = std::this_thread::get_id();
      }
      (void)m->SendRunResult(testing::result("completed", "done"), "runtime:run_complete");
    }));
    // Returns only after the task is through, including a waiting message's dispatch that ran
    // inside SendRunResult. It also keeps mu and finisher alive while the task refers to them.
    tasks_.Wait();
    std::lock_guard lock(mu);
    return finisher;
  }

  [[nodiscard]] std::size_t Count() const {
    std::lock_guard lock(mu_);
    return runs_.size();
  }
  // Returns a copy taken under the lock, since a later dispatch may reallocate runs_. An index
  // past the end throws instead of reading stray memory.
  [[nodiscard]] Run At(std::size_t i) const {
    std::lock_guard lock(mu_);
    return runs_.at(i);
  }
  [[nodiscard]] std::vector<std::string> Queries() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Run& r : runs_) out.push_back(r.payload.params().query());
    return out;
  }
  ~FakeRuns() { tasks_.Wait(); }

 private:
  mutable std::mutex mu_;
  std::vector<Run> runs_;  // guarded by mu_
  base::TaskGroup tasks_;
};

class DispatcherTest : public testing::MessengerFixture {
 protected:
  DispatcherTest() {
    // cli_app has an agent id and no work dir, cli_wd a padded work dir and no agent id;
    // cli_ghost, used further down, is absent. The string is raw, so \t reaches the JSON parser as
    // an escape and becomes a tab. The temporary stream closes at the end of the statement, so the
    // file is complete when a test starts.
    std::ofstream(dir + "/lark.json") << R"([
      {"app_id":"cli_app","app_secret":"s","agent_type":"mock-agent","agent_id":"agent-7"},
      {"app_id":"cli_wd","app_secret":"s","agent_type":"mock-agent","work_dir":"  /srv/my dir \t"}])";
  }

  std::shared_ptr<Dispatcher> dispatcher(StreamConfig cfg = {}, std::shared_ptr<MediaUploader> uploader = nullptr) {
    return NewDispatcher(store, runs.Func(), std::move(uploader), cfg);
  }
  static InboundMessage msg(const std::string& id, const std::string& content, const std::string& chat = "oc_chat",
                            const std::string& app = "cli_app") {
    return {app, chat, id, content, "p2p", {}};
  }
  // Plain text messages the chat was sent, as "<chat>|<text>".
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Call& c : fake.CallsTo("POST", "/open-apis/im/v1/messages")) {
      // Placeholder cards are posted to the same endpoint with type "interactive", so they have to
      // be filtered out here.
      if (base::GetString(c.json, "msg_type") != "text") continue;
      // The API carries a message's content as JSON inside a JSON string, hence the second parse.
      auto content = base::ParseJSON(base::GetString(c.json, "content"));
      out.push_back(base::GetString(c.json, "receive_id") + "|" + base::GetString(*content, "text"));
    }
    return out;
  }
  static std::string reply(const std::string& chat, std::string_view text) { return chat + "|" + std::string(text); }

  FakeRuns runs;
};

TEST_F(DispatcherTest, DuplicatesAndTheResetCommand) {
  auto d = dispatcher();
  // Bound beforehand, so that the missing binding below proves the reset and not just an empty
  // store.
  ASSERT_TRUE(store->SetBinding({"cli_app", "oc_chat", "S1", {}}));
  (void)d->Handle(sender, msg("m1", "/new"));
  (void)d->Handle(sender, msg("m1", "/new"));  // seen: nothing at all
  EXPECT_THAT(texts(), ElementsAre(reply("oc_chat", kSessionResetReply)));
  EXPECT_EQ(log.sink().Find("lark_dispatcher: duplicate message, skipping").size(), 1u);
  EXPECT_FALSE(store->GetBinding("cli_app", "oc_chat")->has_value());

  // Only the bare command resets; anything else is a message.
  (void)d->Handle(sender, msg("m2", "/new please"));
  (void)d->Handle(sender, msg("m3", "/NEW"));  // waits behind m2
  EXPECT_EQ(runs.Queries(), std::vector<std::string>{"/new please"});

  // While a run is in flight with one message waiting: the reset neither
  // waits nor cancels, and the waiting one stays.
  (void)d->Handle(sender, msg("m4", "/new"));
  // One reset reply for m1 and one for m4. A reset that had gone through the queue would have met
  // a busy chat here and been refused.
  EXPECT_EQ(texts().size(), 2u);
  runs.FinishElsewhere(0);
  // "/NEW" was waiting when m4 reset the session and still starts once the first run ends.
  EXPECT_THAT(runs.Queries(), ElementsAre("/new please", "/NEW"));
  EXPECT_TRUE(log.sink().Find("lark_dispatcher: conversation busy, dropping message").empty());
}

TEST_F(DispatcherTest, OneRunPerChatOneWaitingTheRestRefused) {
  auto d = dispatcher();
  (void)d->Handle(sender, msg("a", "first"));
  (void)d->Handle(sender, msg("b", "second"));
  (void)d->Handle(sender, msg("c", "third"));
  ASSERT_EQ(runs.Queries(), std::vector<std::string>{"first"});
  // "first" runs, "second" waits and "third" finds both places taken, so it alone is answered with
  // the busy text.
  EXPECT_THAT(texts(), ElementsAre(reply("oc_chat", kConversationBusyReply)));
  EXPECT_EQ(log.sink().Find("lark_dispatcher: message queued (depth-1)").size(), 1u);
  // The placeholder went out before the run was handed over.
  EXPECT_THAT(created(), ElementsAre(kReplyTexts.placeholder));

  // The waiting message starts on the thread that ended the first run.
  const std::thread::id finisher = runs.FinishElsewhere(0);
  ASSERT_THAT(runs.Queries(), ElementsAre("first", "second"));
  EXPECT_EQ(runs.At(1).thread, finisher);
  EXPECT_NE(finisher, std::this_thread::get_id());
  EXPECT_EQ(created().size(), 2u);

  // The first run's reply is whole before the second's placeholder.
  runs.FinishElsewhere(1);
  (void)d->Handle(sender, msg("d", "fourth"));
  // "third" does not come back: a refused message is dropped. "fourth" starts at once because
  // nothing is running or waiting after the second run.
  EXPECT_THAT(runs.Queries(), ElementsAre("first", "second", "fourth"));
  EXPECT_EQ(texts().size(), 1u);
}

// Three messages in two chats: "one" and "two" start immediately, while "one more" waits for "one"
// only, whatever happens in oc_b.
TEST_F(DispatcherTest, ChatsRunSideBySide) {
  auto d = dispatcher();
  (void)d->Handle(sender, msg("a", "one", "oc_a"));
  (void)d->Handle(sender, msg("b", "two", "oc_b"));
  (void)d->Handle(sender, msg("c", "one more", "oc_a"));
  EXPECT_THAT(runs.Queries(), ElementsAre("one", "two"));
  runs.FinishElsewhere(1);  // oc_b's end starts nothing of oc_a
  EXPECT_EQ(runs.Count(), 2u);
  runs.FinishElsewhere(0);
  EXPECT_THAT(runs.Queries(), ElementsAre("one", "two", "one more"));
}

TEST_F(DispatcherTest, ThePayload) {
  auto d = dispatcher();
  (void)d->Handle(sender, msg("1", "hello"));
  ASSERT_EQ(runs.Count(), 1u);
  const pb::RunDispatchPayload none = runs.At(0).payload;
  // The default chat has no binding and cli_app no work dir, so neither key has a value and the
  // whole struct is left unset.
  EXPECT_FALSE(none.params().has_agent_input()) << "absent, not empty, without keys";
  EXPECT_EQ(none.agent_type(), "mock-agent");
  EXPECT_EQ(none.params().agent_id(), "agent-7");
  EXPECT_EQ(none.params().source(), "lark");
  EXPECT_EQ(none.params().query(), "hello");
  EXPECT_TRUE(none.session_id().empty());
  EXPECT_TRUE(none.params().session_id().empty());
  EXPECT_TRUE(none.params().attachments().empty());
  const std::string& id = none.run_id();  // random, version 4
  // The dashes sit at 8, 13, 18 and 23. Position 14 holds the version digit and position 19 the
  // variant, which is one of 8, 9, a or b.
  EXPECT_TRUE(id.size() == 36 && id[8] == '-' && id[13] == '-' && id[14] == '4' && id[18] == '-' && id[23] == '-' &&
              std::string_view("89ab").find(id[19]) != std::string_view::npos)
      << id;
  runs.FinishElsewhere(0);

  // Bot and chat now supply both a session and a work dir, so agent_input has to hold exactly two
  // keys.
  ASSERT_TRUE(store->SetBinding({"cli_wd", "oc_wd", "S7", {}}));
  (void)d->Handle(sender, msg("2", "hi", "oc_wd", "cli_wd"));
  const pb::RunDispatchPayload both = runs.At(1).payload;
  // The session id travels in three places that have to agree: the payload, its params and
  // agent_input.
  EXPECT_EQ(both.session_id(), "S7");
  EXPECT_EQ(both.params().session_id(), "S7");
  const auto& fields = both.params().agent_input().fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at("resume_session_id").string_value(), "S7");
  // The padding around the configured directory is gone, while the space inside "my dir" stays.
  EXPECT_EQ(fields.at("work_dir").string_value(), "/srv/my dir");
  EXPECT_NE(both.run_id(), none.run_id());

  const auto dispatched = log.sink().Find("lark_dispatcher: dispatched");
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(base::AttrText(dispatched[1], "run_id"), both.run_id());
  EXPECT_EQ(base::AttrText(dispatched[1], "app_id"), "cli_wd");
  EXPECT_EQ(base::AttrText(dispatched[1], "resume_session_id"), "S7");
}

TEST_F(DispatcherTest, AMissingBotIsAnsweredAndFreesTheChat) {
  auto d = dispatcher();
  (void)d->Handle(sender, msg("a", "first"));
  (void)d->Handle(sender, msg("b", "second", "oc_chat", "cli_ghost"));
  runs.FinishElsewhere(0);  // starts the ghost's message, which ends at once
  // The ghost's message waited behind cli_app's run although it names another bot, because both
  // share oc_chat's queue. It reaches the bot lookup only when its turn comes.
  EXPECT_THAT(texts(), ElementsAre(reply("oc_chat", kBotNotFoundReply)));
  EXPECT_EQ(log.sink().Find("lark_dispatcher: bot not found").size(), 1u);
  (void)d->Handle(sender, msg("c", "third"));
  // "third" can start only if the failed lookup released the slot; otherwise it would be left
  // waiting.
  EXPECT_THAT(runs.Queries(), ElementsAre("first", "third"));
  EXPECT_EQ(created().size(), 2u) << "no placeholder for the ghost";
}

TEST_F(DispatcherTest, AnAnswerInsideTheDispatchReleasesTheChatThere) {
  auto d = dispatcher();
  runs.answer_inside = {"no backend", "queued, no backend"};
  (void)d->Handle(sender, msg("a", "no backend"));
  (void)d->Handle(sender, msg("b", "held"));  // the chat was freed inside the call
  (void)d->Handle(sender, msg("c", "queued, no backend"));
  // "no backend" was answered before Handle returned, so "held" found the chat free and took the
  // slot, leaving the third message to wait.
  ASSERT_THAT(runs.Queries(), ElementsAre("no backend", "held"));
  // The waiting message runs on the finishing task and is answered inside
  // its dispatch there; the chat is free again afterwards.
  const std::thread::id finisher = runs.FinishElsewhere(1);
  ASSERT_THAT(runs.Queries(), ElementsAre("no backend", "held", "queued, no backend"));
  EXPECT_EQ(runs.At(2).thread, finisher);
  (void)d->Handle(sender, msg("d", "free"));
  // "free" is the fourth run. A slot left taken by the run answered on the finishing task would
  // have queued it and kept the count at 3.
  EXPECT_EQ(runs.Count(), 4u);

  // Each answered run showed the not-ready text in its card.
  int not_ready = 0;
  // Each comparison adds 1 for a patch that contains the text, so the sum is the number of such
  // patches.
  for (const std::string& p : patches()) not_ready += p.find(kReplyTexts.agent_not_ready_reply) != std::string::npos;
  EXPECT_EQ(not_ready, 2);
}

TEST_F(DispatcherTest, TheMessengerFollowsUseCardkitAndTheSender) {
  const auto cardkit_sender = std::make_shared<CardkitSender>(client);
  // CardKit needs both the setting and a capable sender. The warning belongs only to the case
  // where the setting asks for it and the sender cannot; with the setting off, a capable sender is
  // passed over silently.
  struct Case {
    std::string name;
    bool use_cardkit;
    std::shared_ptr<LarkSender> sender;
    bool want_cardkit;
    bool want_warning;
  } cases[] = {
      {"cardkit", true, cardkit_sender, true, false},
      {"not capable", true, sender, false, true},
      {"off", false, cardkit_sender, false, false},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by all cases, so an earlier warning would be counted again. The fake's
    // calls are not cleared, which is why the counts below are taken as differences.
    log.sink().Clear();
    auto d = dispatcher({.UseCardkit = c.use_cardkit});
    const std::size_t cards_before = fake.CallsTo("POST", "/open-apis/cardkit/v1/cards").size();
    const std::size_t messages_before = fake.CallsTo("POST", "/open-apis/im/v1/messages").size();
    (void)d->Handle(c.sender, msg(std::to_string(++id), "hi", "oc_" + c.name));
    // Exactly one message per case on either path. Each case has its own chat and message id, so
    // none is queued or dropped as a duplicate.
    ASSERT_EQ(fake.CallsTo("POST", "/open-apis/im/v1/messages").size(), messages_before + 1);
    const Call shown = fake.CallsTo("POST", "/open-apis/im/v1/messages").back();
    EXPECT_EQ(base::GetString(shown.json, "msg_type"), "interactive");
    const std::string content = base::GetString(shown.json, "content");
    EXPECT_EQ(fake.CallsTo("POST", "/open-apis/cardkit/v1/cards").size() - cards_before, c.want_cardkit ? 1u : 0u);
    // A CardKit reply refers by card_id to a card created beforehand, while the other path puts
    // the card itself in the message.
    EXPECT_EQ(content.find("card_id") != std::string::npos, c.want_cardkit) << content;
    EXPECT_EQ(log.sink()
                  .Find("lark_dispatcher: cardkit enabled but sender lacks capability, falling back to card path")
                  .size(),
              c.want_warning ? 1u : 0u);
    // Ends the run just dispatched, which is always the last one recorded.
    runs.FinishElsewhere(runs.Count() - 1);
  }
}

class DispatcherMediaTest : public DispatcherTest {
 protected:
  DispatcherMediaTest() {
    // Only these two keys exist on the fake server; keys such as img_gone and file_gone are left
    // out so that their downloads fail.
    fake.AddResource("img_ok", "png bytes");
    fake.AddResource("file_ok", "pdf bytes");
  }
  static InboundMessage withResources(const std::string& id, const std::string& content,
                                      std::vector<InboundResource> resources) {
    InboundMessage m = msg(id, content);
    m.Resources = std::move(resources);
    return m;
  }

  // Declared before uploader, whose initializer asks it for the URL: members are initialised in
  // declaration order.
  UploadServer upload;
  std::shared_ptr<MediaUploader> uploader = NewHTTPMediaUploader(upload.URL());
};

TEST_F(DispatcherMediaTest, AttachmentsReachTheRunWithTheText) {
  auto d = dispatcher({}, uploader);
  (void)d->Handle(
      sender,
      withResources("m1", "see ![image](img_ok) and <file key=\"file_gone\"/> <file key=\"file_ok\"/>",
                    {{"image", "img_ok", ""}, {"file", "file_gone", "gone.txt"}, {"file", "file_ok", "report.pdf"}}));
  ASSERT_EQ(runs.Count(), 1u);
  const pb::ExecuteParams params = runs.At(0).payload.params();
  // Three placeholders go and the ends are trimmed, but the two spaces that surrounded the image
  // remain between the words.
  EXPECT_EQ(params.query(), "see  and");
  ASSERT_EQ(params.attachments_size(), 2);
  EXPECT_EQ(params.attachments(0).type(), "image");
  // file_gone failed at the download and never reached the upload server, so the two that did are
  // numbered 1 and 2 without a gap.
  EXPECT_EQ(params.attachments(0).url(), "https://files.test/1");
  EXPECT_EQ(params.attachments(0).name(), "");
  EXPECT_EQ(params.attachments(1).type(), "file");
  EXPECT_EQ(params.attachments(1).url(), "https://files.test/2");
  EXPECT_EQ(params.attachments(1).name(), "report.pdf");
  // Downloaded through the bot's sender, with the message's id.
  const auto downloads = fake.CallsTo("GET", "/open-apis/im/v1/messages/m1/resources/");
  // The failed download counts as well: one bad resource does not stop those after it.
  ASSERT_EQ(downloads.size(), 3u);
  EXPECT_EQ(downloads[0].query, "type=image");
  EXPECT_EQ(downloads[2].query, "type=file");

  const auto resolved = log.sink().Find("lark_dispatcher: media resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(base::AttrText(resolved[0], "attachments"), "3");
  EXPECT_EQ(base::AttrText(resolved[0], "images"), "1");
  EXPECT_EQ(base::AttrText(resolved[0], "files"), "1");
}

TEST_F(DispatcherMediaTest, NothingLeftToRunIsAnswered) {
  auto d = dispatcher({}, uploader);
  (void)d->Handle(sender, withResources("m1", "![image](img_gone)", {{"image", "img_gone", ""}}));
  // The text was nothing but the placeholder, so with the image lost neither text nor attachment
  // remains.
  EXPECT_EQ(runs.Count(), 0u);
  EXPECT_THAT(texts(), ElementsAre(reply("oc_chat", kMediaFailedReply)));
  EXPECT_EQ(log.sink().Find("lark_dispatcher: all attachments failed to resolve and no text").size(), 1u);
  EXPECT_TRUE(created().empty()) << "no placeholder without a run";
  // The chat is free again.
  (void)d->Handle(sender, msg("m2", "text"));
  EXPECT_EQ(runs.Count(), 1u);
}

TEST_F(DispatcherMediaTest, WithoutAnUploaderTheTextAloneRuns) {
  auto d = dispatcher();
  (void)d->Handle(sender, withResources("m1", "![image](img_ok)", {{"image", "img_ok", ""}}));
  ASSERT_EQ(runs.Count(), 1u);
  // An empty query still runs here. The refusal for a message with nothing left applies only where
  // an uploader was there to try.
  EXPECT_EQ(runs.At(0).payload.params().query(), "");
  EXPECT_TRUE(runs.At(0).payload.params().attachments().empty());
  EXPECT_TRUE(fake.CallsTo("GET", "/open-apis/im/v1/messages/").empty());
  const auto warned = log.sink().Find("lark_dispatcher: attachments present but media upload not configured, ignoring");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(base::AttrText(warned[0], "count"), "1");
}

TEST_F(DispatcherMediaTest, PlaceholdersStayInAMessageWithoutResources) {
  auto d = dispatcher({}, uploader);
  (void)d->Handle(sender, msg("m1", " ![image](typed by hand) "));
  ASSERT_EQ(runs.Count(), 1u);
  // The outer spaces survive too, which shows that the text was not even trimmed.
  EXPECT_EQ(runs.At(0).payload.params().query(), " ![image](typed by hand) ");
  EXPECT_TRUE(upload.Requests().empty());
}

}  // namespace
}  // namespace corvane::larkchannel
