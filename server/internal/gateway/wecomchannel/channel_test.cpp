/*
 * Drives a real channel against a fake WeCom server and a bot file in a temporary directory,
 * checking the mention stripping on its own first. Messages pushed by the server pass through the
 * channel and dispatcher into `Runs`, which records each query and answers at once. The tests
 * rewrite the bot file and then wait for log lines, since log counts show how many re-reads,
 * connects and kicks have happened. Waits that depend on a re-read use the longer `kReread` limit.
 */
#include "server/internal/gateway/wecomchannel/channel.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/gateway/wecomchannel/fake_wecom_server.h"
#include "server/internal/gateway/wecomchannel/texts.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/testing/temp_dir.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::wecomchannel {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::WaitForLog;
using testing::FakeWecomServer;

// What a wait for a state that comes with a re-read of the bot file (every
// 5 s) may take at most.
constexpr auto kReread = 30s;

// Runs complete at once; the queries are kept.
class Runs {
 public:
  // The returned function captures `this`, so the object must outlive every dispatcher holding it.
  // Runs may arrive on several threads, hence the lock, which is released before the result is
  // sent.
  runmanager::DispatchFunc Func() {
    return [this](pb::RunDispatchPayload p, runmanager::MessengerPtr m, runmanager::Source) {
      {
        std::lock_guard lock(mu_);
        payloads_.push_back(p);
      }
      pb::RunResultPayload r;
      r.mutable_result()->set_status("completed");
      r.mutable_result()->set_output("answer to " + p.params().query());
      (void)m->SendRunResult(r, "runtime:run_complete");
    };
  }
  // Returns a copy, so a test can iterate over it while further runs are added.
  std::vector<pb::RunDispatchPayload> Payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<pb::RunDispatchPayload> payloads_;
};

class ChannelTest : public ::testing::Test {
 protected:
  // Stops the watcher and the bots while the store, server and log sink they use still exist.
  // `channel` is null if a test never started one or has reset it.
  ~ChannelTest() override {
    if (channel) channel->Shutdown();
  }
  // Writes to a second name and renames it over the bot file, so the watcher cannot read a
  // half-written list. The temporary stream is closed at the end of its statement, before the
  // rename.
  void WriteBots(const std::string& text) const {
    const std::string tmp = dir_ + "/wecom.json.new";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, dir_ + "/wecom.json");
  }
  // Start checks each bot before it returns, so the outcome of the first round can be read from
  // the log at once. The failed assertion would end only this helper, not the calling test.
  void StartChannel(ChannelOptions opts = {}) {
    store = *NewFileStore(dir_);
    // With delays of 1 to 10 ms, an unwanted redial would show up in the connection count well
    // within a re-read interval.
    opts.Client.ReconnectMin = 1ms;
    opts.Client.ReconnectMax = 10ms;
    channel = Channel::New(store, std::make_shared<router::Router>(), server.URL(), opts);
    channel->SetDispatcher(NewDispatcher(store, runs.Func(), {}));
    ASSERT_TRUE(channel->Start().has_value());
  }
  // Filters on request id and message type, because replies to several requests share one command
  // in the server's record.
  std::vector<testing::Frame> markdownTo(const std::string& req) const {
    std::vector<testing::Frame> out;
    for (auto& f : server.FramesOf("aibot_respond_msg")) {
      if (f.req_id == req && base::GetString(f.body, "msgtype") == "markdown") out.push_back(f);
    }
    return out;
  }

  base::ScopedCaptureLogger log;
  FakeWecomServer server;
  base::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::shared_ptr<Store> store;
  // Declared before `channel`, so it is destroyed after it.
  Runs runs;
  std::shared_ptr<Channel> channel;
};

// A group text in a chat of its own (chat id "g-" + msgid), so no two wait for each other.
base::Json groupText(const std::string& msgid, const std::string& text, const std::string& bot = "bot") {
  return {{"msgid", msgid},
          {"aibotid", bot},
          {"chatid", "g-" + msgid},
          {"chattype", "group"},
          {"from", {{"userid", "u1"}}},
          {"msgtype", "text"},
          {"text", {{"content", text}}}};
}

// The rows cover wide spaces, repeated mentions, a mention with nothing after it, a lone "@" and a
// mention in mid-sentence. In "@ keep all" the space directly follows the "@", so nothing is
// stripped.
TEST(StripLeadingMentionsTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"@bot what now", "what now"},
      {"\u3000@bot\u3000@other  two mentions ", "two mentions"},
      {"@bot", "@bot"},
      {"@ keep all", "@ keep all"},
      {"ask @bot later", "ask @bot later"},
      {"  plain  ", "plain"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripLeadingMentions(in), want) << in;
}

TEST_F(ChannelTest, MessagesAreCheckedAndCleanedBeforeTheDispatcher) {
  WriteBots(R"([{"bot_id":"bot","secret":"s","agent_type":"mock-agent"}])");
  StartChannel();
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: bot connected"));
  // The router is given no backends, so resolving "mock-agent" fails; the bot connects all the
  // same.
  EXPECT_TRUE(WaitForLog(log.sink(), "wecom_channel: agent_type has no backend yet; connecting anyway"));
  EXPECT_EQ(channel->BotCount(), 1u);

  // The four texts should give four runs: "@bot  what is 2+2" loses its mention and both spaces,
  // while "@bot" and "@ hi" pass unchanged.
  server.PushMessage("r1", groupText("m1", "@bot  what is 2+2"));
  server.PushMessage("r2", groupText("m2", "@bot"));
  server.PushMessage("r3", groupText("m3", "@ hi"));
  // Without "aibotid" the channel has to fill in the id of the receiving bot; the run still taking
  // place shows that the message was not lost.
  base::Json no_bot = groupText("m4", "who am i");
  no_bot.erase("aibotid");
  server.PushMessage("r4", no_bot);
  ASSERT_TRUE(Eventually([&] { return runs.Payloads().size() == 4; })) << [&] {
    std::string out;
    for (const auto& l : log.sink().Lines()) out += l + "\n";
    return out;
  }();
  // Each message has its own chat, so the runs can finish in any order and are compared as a set.
  std::set<std::string> queries;
  for (const auto& p : runs.Payloads()) queries.insert(p.params().query());
  EXPECT_EQ(queries, (std::set<std::string>{"what is 2+2", "@bot", "@ hi", "who am i"}));

  // A message without text in a group has empty content and should get the prompt. The single-chat
  // message below is just as empty but should get no reply.
  base::Json picture = groupText("m5", "");
  picture.erase("text");
  server.PushMessage("r5", picture);
  base::Json single = {{"msgid", "m6"}, {"chattype", "single"}, {"from", {{"userid", "u2"}}}};
  server.PushMessage("r6", single);
  base::Json odd = groupText("m7", "hello");
  odd["chattype"] = "channel";
  server.PushMessage("r7", odd);
  // Two lines are expected, one for "r5" and one for "r6". Waiting for both, and for the dropped
  // "r7", makes the later checks for missing replies and runs meaningful.
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: empty content after parse", 2));
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: empty-content prompt sent"));
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: dropping unsupported chat type"));
  ASSERT_EQ(markdownTo("r5").size(), 1u);
  EXPECT_EQ(base::GetString(*base::FindMember(markdownTo("r5")[0].body, "markdown"), "content"), kMentionPromptReply);
  EXPECT_TRUE(markdownTo("r6").empty());
  EXPECT_EQ(runs.Payloads().size(), 4u);

  // Of the three events only "e1" earns a welcome: "e2" comes from a group and "e3" is of another
  // type.
  server.PushEvent("e1",
                   {{"chattype", "single"}, {"from", {{"userid", "u3"}}}, {"event", {{"eventtype", "enter_chat"}}}});
  server.PushEvent("e2", {{"chatid", "g1"}, {"chattype", "group"}, {"event", {{"eventtype", "enter_chat"}}}});
  server.PushEvent("e3", {{"event", {{"eventtype", "something"}}}});
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: welcome sent"));
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: skip welcome for group enter_chat"));
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: event ignored"));
  auto welcomes = server.FramesOf("aibot_respond_welcome_msg");
  ASSERT_EQ(welcomes.size(), 1u);
  EXPECT_EQ(welcomes[0].req_id, "e1");
  EXPECT_EQ(base::WriteJSON(welcomes[0].body),
            base::WriteJSON(base::Json{{"msgtype", "text"}, {"text", {{"content", kWelcomeReply}}}}));
}

TEST_F(ChannelTest, AnEmptySecretAndAFailedStartCheckAreTriedAgainAtEveryReread) {
  WriteBots(R"([{"bot_id":"empty","secret":""},{"bot_id":"bot","secret":"s1","agent_type":"a","work_dir":"/one"}])");
  // The server refuses every subscription until the error code is cleared, so the start check of
  // "bot" cannot succeed.
  server.SetErrcode("aibot_subscribe", 40001, "bad secret");
  ChannelOptions opts;
  // Start blocks for up to this long on a bot that does not subscribe.
  opts.StartCheckWait = 300ms;
  StartChannel(opts);
  // Exactly one line each, because the first re-read is still about five seconds away.
  EXPECT_EQ(log.sink().Find("wecom_channel: skipping bot with empty bot_id/secret").size(), 1u);
  EXPECT_EQ(log.sink().Find("wecom_channel: self-check failed (credential/connectivity), skipping bot").size(), 1u);
  EXPECT_EQ(log.sink().Find("wecom_channel: no bots active yet; watching config for changes").size(), 1u);
  EXPECT_EQ(channel->BotCount(), 0u);

  server.SetErrcode("aibot_subscribe", 0);
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: bot connected", 1, kReread));
  // The same re-read skips "empty" again, after "bot" (bots start in id order).
  EXPECT_TRUE(WaitForLog(log.sink(), "wecom_channel: skipping bot with empty bot_id/secret", 2));
  EXPECT_EQ(channel->BotCount(), 1u);

  // work_dir alone restarts nothing; the secret does.
  const int connections = server.Connections();
  WriteBots(R"([{"bot_id":"empty","secret":""},{"bot_id":"bot","secret":"s1","agent_type":"a","work_dir":"/two"}])");
  const std::size_t rereads = log.sink().Find("wecom_channel: skipping bot with empty bot_id/secret").size();
  // Waits for two more re-reads, since the first may already have loaded the old file when it was
  // replaced. If two skip lines exist, it waits for the fourth.
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: skipping bot with empty bot_id/secret", rereads + 2, kReread));
  EXPECT_TRUE(log.sink().Find("wecom_channel: bot config changed, restarting").empty());
  EXPECT_EQ(server.Connections(), connections);
  // The new directory is visible through the store although the client kept its connection.
  EXPECT_EQ(store->GetBot("bot")->WorkDir, "/two");

  WriteBots(R"([{"bot_id":"bot","secret":"s2","agent_type":"a"}])");
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: bot config changed, restarting", 1, kReread));
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: bot connected", 2, kReread));
  // The last subscription carries the new secret, so the restart used the changed entry and not
  // the old one.
  EXPECT_EQ(base::GetString(server.FramesOf("aibot_subscribe").back().body, "secret"), "s2");

  channel->Shutdown();
  EXPECT_TRUE(WaitForLog(log.sink(), "wecom_channel: shutting down"));
  EXPECT_EQ(base::AttrText(log.sink().Find("wecom_channel: shutting down")[0], "bot_count"), "1");
  EXPECT_EQ(channel->BotCount(), 0u);
  // Keeps the fixture's destructor from shutting the channel down a second time.
  channel.reset();
}

TEST_F(ChannelTest, AKickedBotStaysOffUntilItsEntryChangesOrLeavesAndReturns) {
  // "empty" logs every re-read, which the test waits for.
  const std::string base = R"({"bot_id":"empty","secret":""},)";
  WriteBots("[" + base + R"({"bot_id":"bot","secret":"s","agent_id":"one"}])");
  StartChannel();
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: bot connected", 1, kReread));
  auto rereads = [&] { return log.sink().Find("wecom_channel: skipping bot with empty bot_id/secret").size(); };

  // The fake server announces a takeover, which ends the client with the kicked error and moves
  // the bot to the occupied ones.
  server.PushEvent("k1", {{"event", {{"eventtype", "disconnected_event"}}}});
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: bot occupied by another device"));
  EXPECT_TRUE(Eventually([&] { return channel->Occupied("bot") && channel->BotCount() == 0; }));
  const int connections = server.Connections();
  // The target is fixed when the call is made: two re-reads past the current count, enough for the
  // watcher to have had the chance to start the bot again.
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: skipping bot with empty bot_id/secret", rereads() + 2, kReread));
  EXPECT_EQ(server.Connections(), connections);  // no redial, no restart

  // Only "agent_id" differs, which is enough for the entries to compare unequal and the bot to be
  // admitted.
  WriteBots("[" + base + R"({"bot_id":"bot","secret":"s","agent_id":"two"}])");
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: occupied bot reconfigured, retrying now", 1, kReread));
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: bot connected", 2, kReread));
  EXPECT_FALSE(channel->Occupied("bot"));

  server.PushEvent("k2", {{"event", {{"eventtype", "disconnected_event"}}}});
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: bot occupied by another device", 2));
  // Drops the trailing comma of `base` so that the list stays valid JSON with "empty" as its only
  // bot.
  WriteBots("[" + base.substr(0, base.size() - 1) + "]");
  ASSERT_TRUE(Eventually([&] { return !channel->Occupied("bot"); }, kReread));
  // The same entry that was kicked. It would be refused if the occupied record still existed, so
  // the third connect proves that leaving the file cleared it.
  WriteBots("[" + base + R"({"bot_id":"bot","secret":"s","agent_id":"two"}])");
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_channel: bot connected", 3, kReread));
  EXPECT_EQ(channel->BotCount(), 1u);
}

}  // namespace
}  // namespace corvane::wecomchannel
