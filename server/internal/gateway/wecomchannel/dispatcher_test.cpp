/*
 * Drives a real dispatcher over a file store in a temporary directory, with a recording sender on
 * one side and a fake run manager on the other. Tests feed messages through Handle, then check the
 * payloads the fake received and the replies and stream frames the sender recorded. Whether a run
 * stays open or ends inside the dispatch call is set by the fake's mode, which is how the queueing
 * and the re-entry are exercised without threads of the test's own.
 */
#include "server/internal/gateway/wecomchannel/dispatcher.h"

#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/gateway/wecomchannel/testing_sender.h"
#include "server/internal/gateway/wecomchannel/texts.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/testing/temp_dir.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::wecomchannel {
namespace {

using testing::RecordingSender;

// A run manager stand-in: records each dispatch and answers it as told.
struct FakeRuns {
  // kHold keeps the messenger so that the test ends the run through Finish; the other two end it
  // before the dispatch call returns.
  enum class Mode { kHold, kErrorAtOnce, kCompleteAtOnce };
  Mode mode = Mode::kHold;
  std::vector<pb::RunDispatchPayload> payloads;
  std::vector<runmanager::MessengerPtr> held;

  runmanager::DispatchFunc Func() {
    // Captures this, so the fake has to outlive every call the dispatcher makes to it.
    return [this](pb::RunDispatchPayload p, runmanager::MessengerPtr m, runmanager::Source source) {
      EXPECT_EQ(source, "wecom");
      // Recorded before answering, because an answer can end the run and start the chat's next
      // message, which calls this function again. The payloads therefore stand in the order the
      // runs started.
      payloads.push_back(p);
      if (mode == Mode::kErrorAtOnce) {
        pb::ErrorPayload e;
        e.set_code("unsupported_agent_type");
        e.set_run_id(p.run_id());
        (void)m->SendError(e);
      } else if (mode == Mode::kCompleteAtOnce) {
        pb::RunResultPayload r;
        r.mutable_result()->set_status("completed");
        (void)m->SendRunResult(r, "runtime:run_complete");
      } else {
        held.push_back(std::move(m));
      }
    };
  }
  // While the mode stays kHold, index i is the same run in held and in payloads. Ending it calls
  // the dispatcher back, so a waiting message is dispatched before this returns.
  void Finish(std::size_t i) {
    pb::RunResultPayload r;
    r.mutable_result()->set_status("completed");
    r.mutable_result()->set_output("out");
    (void)held.at(i)->SendRunResult(r, "runtime:run_complete");
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // The second bot's work_dir has blanks and a tab around it and a space inside, to show that
    // only the outer ones are trimmed.
    WriteBots(R"([{"bot_id":"bot","agent_type":"mock-agent","agent_id":"agent-7"},
                  {"bot_id":"wd","agent_type":"mock-agent","work_dir":"  /srv/my dir \t"}])");
    store = *NewFileStore(dir_);
    dispatcher = NewDispatcher(store, runs.Func(), {});
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // store is created.
  void WriteBots(const std::string& text) const { std::ofstream(dir_ + "/wecom.json") << text; }

  // Every message goes to the same chat, whichever bot it names, so all of them compete for one
  // queue. The request id is derived from the message id, so "m1" is answered under "req-m1".
  InboundMessage msg(const std::string& id, const std::string& content, const std::string& bot = "bot") {
    return {bot, "chat", "single", id, "req-" + id, content};
  }
  // Collects only the direct replies; placeholders and run output are recorded as "stream" calls.
  std::vector<std::string> markdownTo(const std::string& req) const {
    std::vector<std::string> out;
    for (const auto& c : sender->Calls()) {
      if (c.kind == "markdown" && c.req_id == req) out.push_back(c.content);
    }
    return out;
  }

  base::ScopedCaptureLogger log;  // before the components, which keep the logger
  // Declared before dir_, which is initialised from its path.
  base::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::shared_ptr<Store> store;
  FakeRuns runs;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
};

TEST_F(DispatcherTest, DuplicatesAreDroppedAndNewResetsTheSessionOutsideTheQueue) {
  ASSERT_TRUE(store->SetBinding({"bot", "chat", "S", {}}).has_value());
  (void)dispatcher->Handle(sender, msg("m1", "/new"));
  (void)dispatcher->Handle(sender, msg("m1", "/new"));
  // One reply for two deliveries: the second was stopped before the command was looked at.
  EXPECT_EQ(markdownTo("req-m1"), std::vector<std::string>{std::string(kSessionResetReply)});
  EXPECT_EQ(log.sink().Find("wecom_dispatcher: duplicate ignored").size(), 1u);
  EXPECT_FALSE(store->GetBinding("bot", "chat")->has_value());
  (void)dispatcher->Handle(sender, msg("m2", "/new"));  // without a binding too
  EXPECT_EQ(markdownTo("req-m2").size(), 1u);
  (void)dispatcher->Handle(sender, msg("m3", "/NEW"));
  // The upper-case form was not taken as the command: it is the only message so far that reached
  // the run manager.
  ASSERT_EQ(runs.payloads.size(), 1u);
  EXPECT_EQ(runs.payloads[0].params().query(), "/NEW");
  (void)dispatcher->Handle(sender, msg("m4", "/new"));  // while m3 runs
  // m3's run is still held, yet the command is answered at once and starts no run.
  EXPECT_EQ(markdownTo("req-m4").size(), 1u);
  EXPECT_EQ(runs.payloads.size(), 1u);
}

TEST_F(DispatcherTest, OneRunPerChatOneWaitingTheRestRefused) {
  (void)dispatcher->Handle(sender, msg("a", "first"));
  (void)dispatcher->Handle(sender, msg("b", "second"));
  (void)dispatcher->Handle(sender, msg("c", "third"));
  // The first message holds the chat, the second waits and the third finds the one waiting place
  // taken.
  ASSERT_EQ(runs.payloads.size(), 1u);
  EXPECT_EQ(markdownTo("req-c"), std::vector<std::string>{std::string(kConversationBusyReply)});
  runs.Finish(0);  // the waiting message starts on this thread
  ASSERT_EQ(runs.payloads.size(), 2u);
  EXPECT_EQ(runs.payloads[1].params().query(), "second");
  bool placeholder_under_b = false;
  for (const auto& c : sender->Calls()) {
    // The second run has to show its placeholder under its own request, not under that of the
    // message that ran before it.
    placeholder_under_b |= c.kind == "stream" && c.req_id == "req-b" && c.content == kReplyTexts.placeholder;
  }
  EXPECT_TRUE(placeholder_under_b);
  // Nothing is waiting now, so this frees the chat and the fourth message starts directly as the
  // third run.
  runs.Finish(1);
  (void)dispatcher->Handle(sender, msg("d", "fourth"));
  EXPECT_EQ(runs.payloads.size(), 3u);
}

TEST_F(DispatcherTest, ThePayloadCarriesTheBindingAndTheWorkDirOnly) {
  // Each run ends inside its dispatch, so the three messages follow one another without waiting in
  // the queue.
  runs.mode = FakeRuns::Mode::kCompleteAtOnce;
  (void)dispatcher->Handle(sender, msg("1", "hello"));
  ASSERT_EQ(runs.payloads.size(), 1u);
  const pb::RunDispatchPayload& none = runs.payloads[0];
  EXPECT_FALSE(none.params().has_agent_input());
  EXPECT_EQ(none.agent_type(), "mock-agent");
  EXPECT_EQ(none.params().agent_id(), "agent-7");
  EXPECT_EQ(none.params().source(), "wecom");
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(none.run_id().size(), 36u);
  EXPECT_TRUE(none.session_id().empty());

  (void)dispatcher->Handle(sender, msg("2", "hi", "wd"));
  const auto& wd = runs.payloads[1].params().agent_input().fields();
  // Exactly one field: with no session bound, nothing about resuming may appear beside the
  // directory.
  ASSERT_EQ(wd.size(), 1u);
  EXPECT_EQ(wd.at("work_dir").string_value(), "/srv/my dir");

  // Bound by hand, since the fake's results carry no session.
  ASSERT_TRUE(store->SetBinding({"bot", "chat", "S", {}}).has_value());
  (void)dispatcher->Handle(sender, msg("3", "again"));
  const pb::RunDispatchPayload& bound = runs.payloads[2];
  EXPECT_EQ(bound.session_id(), "S");
  EXPECT_EQ(bound.params().session_id(), "S");
  // This bot has no work_dir, so the session to resume is the only field.
  ASSERT_EQ(bound.params().agent_input().fields().size(), 1u);
  EXPECT_EQ(bound.params().agent_input().fields().at("resume_session_id").string_value(), "S");
}

TEST_F(DispatcherTest, AMissingBotIsAnsweredAndFreesTheChat) {
  (void)dispatcher->Handle(sender, msg("a", "first"));
  (void)dispatcher->Handle(sender, msg("b", "second", "ghost"));
  runs.Finish(0);  // starts the ghost's message, which ends at once
  // The unknown bot is noticed only when the message's turn comes, not when it is queued.
  EXPECT_EQ(markdownTo("req-b"), std::vector<std::string>{std::string(kBotNotFoundReply)});
  (void)dispatcher->Handle(sender, msg("c", "third"));
  // The two payloads are those of "a" and "c"; "b" never reached the dispatch, but it did release
  // the chat, or "c" would still be waiting.
  EXPECT_EQ(runs.payloads.size(), 2u);
}

TEST_F(DispatcherTest, AnErrorInsideTheDispatchStartsTheWaitingMessageThere) {
  runs.mode = FakeRuns::Mode::kErrorAtOnce;
  (void)dispatcher->Handle(sender, msg("a", "first"));
  // The error ended the run inside the dispatch call, so the chat is already free when Handle
  // returns.
  EXPECT_EQ(runs.payloads.size(), 1u);
  (void)dispatcher->Handle(sender, msg("b", "second"));  // the chat was freed by the error
  EXPECT_EQ(runs.payloads.size(), 2u);
  const std::string not_ready(kReplyTexts.agent_not_ready_reply);
  int finished = 0;
  // Adds 1 for each closing stream frame with the not-ready text; two runs that failed must give
  // exactly 2.
  for (const auto& c : sender->Calls()) finished += c.kind == "stream" && c.finish && c.content == not_ready;
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace corvane::wecomchannel
