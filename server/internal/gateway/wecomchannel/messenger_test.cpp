/*
 * Drives WecomMessenger against a sender that records its calls and a file store in a temporary
 * directory, and checks the exact frames. In the recorded streams a trailing "|F" marks the
 * finishing frame, so a normal end shows the last text twice, the second time with the mark. Most
 * tests send from their own thread, which makes the order of frames fixed; the throttle, keepalive
 * and overtaking tests wait for other threads instead.
 */
#include "server/internal/gateway/wecomchannel/messenger.h"

#include <gtest/gtest.h>

#include "server/internal/gateway/wecomchannel/testing_sender.h"
#include "server/internal/gateway/wecomchannel/texts.h"
#include "server/pkg/base/queue.h"
#include "server/pkg/base/testing/temp_dir.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::wecomchannel {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using testing::RecordingSender;

const std::string kPlaceholder(kReplyTexts.placeholder);

class MessengerTest : public ::testing::Test {
 protected:
  MessengerTest() { store = *NewFileStore(dir_); }

  // Uses store and sender as they are at the call, so a test can swap in a new recorder for its
  // next messenger. The default settings mean no throttle, no finish delay, no keepalive and a
  // lifetime of 540 s.
  std::shared_ptr<WecomMessenger> make(int64_t chat_type, StreamConfig cfg = {}) {
    return std::make_shared<WecomMessenger>("bot", "chat", chat_type, "req", "stream", store, sender, cfg,
                                            [this] { ++terminals; });
  }

  static pb::RunMessagePayload message(const std::string& type, const std::string& content) {
    pb::RunMessagePayload p;
    p.mutable_message()->set_type(type);
    p.mutable_message()->set_content(content);
    return p;
  }
  static pb::RunResultPayload result(const std::string& status, const std::string& output = "") {
    pb::RunResultPayload p;
    p.set_run_id("run");
    p.mutable_result()->set_status(status);
    p.mutable_result()->set_output(output);
    return p;
  }

  // Declared first because dir_ is built from it. Members go in reverse order, so the fixture lets
  // go of the store before the directory.
  base::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::shared_ptr<Store> store;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  // Shared by the messengers of a test, so it counts their ends together.
  std::atomic<int> terminals{0};
};

TEST_F(MessengerTest, ASingleChatStreamsTextsAfterThePlaceholderAndFinishesWithTheSameContent) {
  auto m = make(kSendChatTypeSingle);
  m->Prime();
  (void)m->SendRuntimeMessage(message("text", "\n\nHello"));
  (void)m->SendRuntimeMessage(message("text", " world"));
  (void)m->SendRunResult(result("completed", "ignored output"), "runtime:run_complete");
  // The line breaks before "Hello" go with the placeholder. The last two frames are the commit,
  // and the result's output is left out because answer text was already shown.
  EXPECT_EQ(sender->Streams(),
            (std::vector<std::string>{kPlaceholder, "Hello", "Hello world", "Hello world", "Hello world|F"}));
  EXPECT_EQ(terminals.load(), 1);
  for (const auto& c : sender->Calls()) {
    EXPECT_EQ(c.req_id, "req");
    EXPECT_EQ(c.stream_id, "stream");
  }
  EXPECT_FALSE(sender->Overlapped());
}

TEST_F(MessengerTest, AThrottledTextWaitsForOneTimerThatCarriesEverythingAddedMeanwhile) {
  auto m = make(kSendChatTypeSingle, {.Throttle = 1s});
  m->Prime();
  (void)m->SendRuntimeMessage(message("text", "a"));
  (void)m->SendRuntimeMessage(message("text", "b"));
  // Prime's own frame starts the one-second interval, so both texts fall inside it and nothing
  // more is sent yet.
  EXPECT_EQ(sender->Streams(), std::vector<std::string>{kPlaceholder});
  // The second call is the timer's. It reads the content when it fires, hence "ab" in one frame.
  ASSERT_TRUE(sender->WaitForCalls(2));
  EXPECT_EQ(sender->Streams(), (std::vector<std::string>{kPlaceholder, "ab"}));
}

TEST_F(MessengerTest, AGroupHoldsThePlaceholderUntilTheFirstAnswer) {
  // Must exist before make, since the messenger takes its logger from the default one when it is
  // built.
  base::ScopedCaptureLogger log;
  auto m = make(kSendChatTypeGroup, {.KeepaliveInterval = 10ms});
  m->Prime();
  (void)m->SendRuntimeMessage(message("thinking", "hmm"));
  pb::RunMessagePayload tool;
  tool.mutable_message()->set_type("tool_use");
  tool.mutable_message()->set_tool("Read");
  (void)m->SendRuntimeMessage(tool);
  // Two refreshes prove that the timer arms itself again after firing.
  ASSERT_TRUE(base::testing::WaitForLog(log.sink(), "wecom_messenger: placeholder keepalive", 2));
  // The thinking and tool texts are collected but not shown.
  for (const std::string& s : sender->Streams()) EXPECT_EQ(s, kPlaceholder);
  (void)m->SendRuntimeMessage(message("text", "answer"));
  // The first answer releases the held sections in order, with a rule between them and the answer.
  const std::string shown = "**思考**\n\nhmm\n\n**调用工具** `Read`\n\n---\n\nanswer";
  ASSERT_TRUE(Eventually([&] { return sender->Streams().back() == shown; }));
  const std::size_t n = sender->Streams().size();
  (void)m->SendRunResult(result("completed"), "runtime:run_complete");
  auto streams = sender->Streams();
  // The finish adds exactly two frames, the commit's update and its finishing frame.
  ASSERT_EQ(streams.size(), n + 2);
  EXPECT_EQ(streams[n + 1], shown + "|F");
  // No keepalive after the answer.
  EXPECT_EQ(std::count(streams.begin() + static_cast<long>(n), streams.end(), kPlaceholder), 0);
  EXPECT_FALSE(sender->Overlapped());
}

TEST_F(MessengerTest, WhatTheFinishAppends) {
  struct Case {
    std::vector<pb::RunMessagePayload> msgs;
    pb::RunResultPayload res;
    std::string want;
  };
  // Output is used only when no answer text was shown: after thinking it follows a rule, and alone
  // it replaces the placeholder. A run that did not complete gets its status appended instead, and
  // "out" does not appear for the failed one.
  const Case cases[] = {
      {{message("text", "done")}, result("completed", "out"), "done"},
      {{message("thinking", "t")}, result("completed", "out"), "**思考**\n\nt\n\n---\n\nout"},
      {{}, result("completed", "out"), "out"},
      {{message("text", "partial")}, result("failed", "out"), "partial" + std::string(kReplyTexts.failed_status_line)},
      {{message("text", "x")}, result("killed"), "x\n\n[killed]"},
      {{message("text", "x")}, result("cancelled"), "x\n\n[已取消]"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so the last frame belongs to that case.
    sender = std::make_shared<RecordingSender>();
    auto m = make(kSendChatTypeSingle);
    m->Prime();
    for (const auto& msg : c.msgs) (void)m->SendRuntimeMessage(msg);
    (void)m->SendRunResult(c.res, "runtime:run_complete");
    EXPECT_EQ(sender->Streams().back(), c.want + "|F");
  }
}

TEST_F(MessengerTest, AnExpiredStreamIsCommittedAndLaterOutputGoesOutAsActiveMessages) {
  // One nanosecond has passed by the next call, so the stream is expired right after Prime. Zero
  // would select the default lifetime instead.
  auto m = make(kSendChatTypeGroup, {.StreamTimeout = 1ns});
  m->Prime();
  (void)m->SendRuntimeMessage(message("text", "one"));     // past the lifetime: commits the stream
  (void)m->SendRuntimeMessage(message("text", " two"));    // everything so far and its own segment
  (void)m->SendRuntimeMessage(message("text", " three"));  // alone
  (void)m->SendRunResult(result("completed", "final"), "runtime:run_complete");
  // "one" arrives on the expired stream, is still added to it and is committed there.
  EXPECT_EQ(sender->Streams(), (std::vector<std::string>{kPlaceholder, "one", "one|F"}));
  std::vector<std::string> sent;
  for (const auto& c : sender->Calls()) {
    if (c.kind == "send") {
      sent.push_back(c.content);
      EXPECT_EQ(c.chat_id, "chat");
      EXPECT_EQ(c.chat_type, kSendChatTypeGroup);
    }
  }
  // "one" appears again because the content is kept at the switch. Later messages stand alone, and
  // " three" loses its leading space to trimming.
  EXPECT_EQ(sent, (std::vector<std::string>{"one two", "three", "final"}));
}

// Fault mended: the output of a run silent past the stream's lifetime went
// into the expired stream. It is now committed and the end is an active message.
TEST_F(MessengerTest, AFinishPastTheLifetimeCommitsTheStreamAndSendsTheEndAsAnActiveMessage) {
  auto m = make(kSendChatTypeSingle, {.StreamTimeout = 1ns});
  m->Prime();
  (void)m->SendRunResult(result("completed", "the answer"), "runtime:run_complete");
  // No output came, so the commit repeats the placeholder and finishes with it.
  EXPECT_EQ(sender->Streams(), (std::vector<std::string>{kPlaceholder, kPlaceholder, kPlaceholder + "|F"}));
  auto calls = sender->Calls();
  ASSERT_EQ(calls.back().kind, "send");
  EXPECT_EQ(calls.back().content, "the answer");
  EXPECT_EQ(terminals.load(), 1);

  sender = std::make_shared<RecordingSender>();
  auto failed = make(kSendChatTypeSingle, {.StreamTimeout = 1ns});
  failed->Prime();
  (void)failed->SendRunResult(result("timeout", "lost"), "runtime:run_fail");
  // The output "lost" is dropped for a status other than "completed". The status line keeps its
  // leading line breaks, as this route does not trim.
  EXPECT_EQ(sender->Calls().back().content, "\n\n[执行超时]");
}

// Fault mended: an update that took its content before a finish could be
// written after the finishing frame.
TEST_F(MessengerTest, AnUpdateOvertakenByTheFinishSendsNothing) {
  auto m = make(kSendChatTypeSingle);
  m->Prime();
  // Two one-slot queues form a handshake: one tells that the update has reached the hook, the
  // other lets it go on.
  base::Queue<int> update_waiting(1), release(1);
  m->SetBeforeUpdateSendForTest([&] {
    (void)update_waiting.TrySend(1);
    (void)release.Receive();
  });
  base::TaskGroup timer_like;
  // Needs its own thread, because the call blocks inside the hook until it is released.
  ASSERT_TRUE(timer_like.Go([&] { (void)m->SendRuntimeMessage(message("text", "late")); }).has_value());
  // From here the text is in content_ but its frame is not sent, so the finish below is sure to
  // overtake it.
  ASSERT_TRUE(update_waiting.Receive().has_value());
  (void)m->SendRunResult(result("completed"), "runtime:run_complete");
  (void)release.TrySend(1);
  // The update must have ended before the frames are compared, or a late one could be missed.
  timer_like.Wait();
  // Both "late" frames come from the finish. The released update finds the run closed and sends
  // nothing.
  EXPECT_EQ(sender->Streams(), (std::vector<std::string>{kPlaceholder, "late", "late|F"}));
}

TEST_F(MessengerTest, ErrorsReplaceThePlaceholderOrAnswerTheCallback) {
  pb::ErrorPayload e;
  e.set_code("unsupported_agent_type");
  e.set_message("unsupported_agent_type: \"x\"");
  auto m = make(kSendChatTypeSingle);
  m->Prime();
  (void)m->SendError(e);
  const std::string not_ready(kReplyTexts.agent_not_ready_reply);
  EXPECT_EQ(sender->Streams(), (std::vector<std::string>{kPlaceholder, not_ready, not_ready + "|F"}));
  EXPECT_EQ(terminals.load(), 1);
  (void)m->SendRuntimeMessage(message("text", "after"));
  // A text after the error adds no frame to the three already sent.
  EXPECT_EQ(sender->Streams().size(), 3u);

  // The placeholder could not be sent: the error answers the callback.
  sender = std::make_shared<RecordingSender>();
  // Fails each call, so the stream never opens.
  sender->hook = [](const testing::Call&) -> base::Result<> { return base::Fail("down"); };
  auto unopened = make(kSendChatTypeSingle);
  unopened->Prime();
  e.set_code("internal");
  (void)unopened->SendError(e);
  auto calls = sender->Calls();
  // Failed calls are recorded too: the placeholder attempt and the markdown reply. The reply also
  // fails, yet the run still ends.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, "markdown");
  EXPECT_EQ(calls[1].content, kReplyTexts.generic_error_reply);
  // One end from each of the two messengers.
  EXPECT_EQ(terminals.load(), 2);
}

TEST_F(MessengerTest, WithoutAPlaceholderTheFirstSegmentOpensOrTheOutputAnswersAsMarkdown) {
  int failures = 1;
  sender->hook = [&](const testing::Call&) -> base::Result<> {
    // With failures at 1 the first call fails, and the following ones succeed as the counter drops
    // to 0 and below.
    if (failures-- > 0) return base::Fail("down");
    return {};
  };
  auto m = make(kSendChatTypeSingle);
  m->Prime();
  (void)m->SendRunResult(result("completed", "plain"), "runtime:run_complete");
  auto calls = sender->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // No segment came to open the stream, so the output answers the callback directly.
  EXPECT_EQ(calls[1].kind, "markdown");
  EXPECT_EQ(calls[1].content, "plain");

  sender = std::make_shared<RecordingSender>();
  failures = 1;
  sender->hook = [&](const testing::Call&) -> base::Result<> {
    if (failures-- > 0) return base::Fail("down");
    return {};
  };
  auto seeded = make(kSendChatTypeSingle);
  seeded->Prime();
  (void)seeded->SendRuntimeMessage(message("text", "\nfirst"));
  (void)seeded->SendRunResult(result("completed"), "runtime:run_complete");
  // The first entry is the failed attempt. "first" then opens the stream without its line break
  // and needs no update of its own; the last two frames are the commit.
  EXPECT_EQ(sender->Streams(), (std::vector<std::string>{kPlaceholder, "first", "first", "first|F"}));
}

TEST_F(MessengerTest, TheSessionIsRecordedOncePreferringTheExtraKey) {
  base::ScopedCaptureLogger log;
  auto m = make(kSendChatTypeSingle);
  m->Prime();
  // A status frame without content gives no text to show, but its session must still be recorded.
  pb::RunMessagePayload p = message("status", "");
  p.mutable_message()->set_session_id("typed");
  (*p.mutable_message()->mutable_extra()->mutable_fields())["tolvekSessionId"].set_string_value("from-extra");
  (void)m->SendRuntimeMessage(p);
  (void)m->SendRuntimeMessage(p);
  pb::RunResultPayload r = result("completed");
  r.mutable_result()->set_session_id("from-extra");
  (void)m->SendRunResult(r, "runtime:run_complete");
  auto b = store->GetBinding("bot", "chat");
  // The outer check is for a successful read, the inner one for a binding being there.
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->tolvek_session_id, "from-extra");
  // Three frames carry the same session and one capture is logged, as the later two match the id
  // already saved.
  EXPECT_EQ(log.sink().Find("wecom_messenger: captured session binding").size(), 1u);
}

TEST_F(MessengerTest, ToolBlocksAreClipped) {
  auto m = make(kSendChatTypeSingle);
  m->Prime();
  pb::RunMessagePayload use;
  use.mutable_message()->set_type("tool_use");
  (*use.mutable_message()->mutable_input()->mutable_fields())["k"].set_string_value(std::string(793, 'x'));
  (void)m->SendRuntimeMessage(use);
  pb::RunMessagePayload res;
  res.mutable_message()->set_type("tool_result");
  // A result of this length is still shown whole.
  res.mutable_message()->set_output(std::string(1200, 'y'));
  (void)m->SendRuntimeMessage(res);
  const std::string want = "**调用工具**\n```json\n{\"k\":\"" + std::string(793, 'x') +
                           "\"…(已截断)\n```\n\n**工具结果**\n" + std::string(1200, 'y');
  EXPECT_EQ(sender->Streams().back(), want);
}

}  // namespace
}  // namespace corvane::wecomchannel
