// The bot channel against the fake platform on 127.0.0.1: the bootstrap
// through the default HTTP post, the long connection, the REST side for the
// identity.
#include "server/internal/gateway/larkbot/bot.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/larkbot/fake_lark_platform.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/task_testing.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::larkbot {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in Resource's own
// namespace; inside the unnamed namespace below it would not be found. A failed comparison of
// Resources then reads like "image/img_p1/" instead of raw bytes.
void PrintTo(const Resource& r, std::ostream* os) { *os << r.Type << "/" << r.FileKey << "/" << r.FileName; }

namespace {

using base::testing::Eventually;
using larkws::Mention;
using testing::FakeLarkPlatform;
using testing::ReceiveEvent;
using testing::TextContent;
using namespace std::chrono_literals;

// Passed as Options::Second, so the intervals of kConfig, counted in seconds, pass a hundred times
// faster than on a real connection.
constexpr auto kSecond = 10ms;                      // one ClientConfig second here
const larkws::ClientConfig kConfig{-1, 1, 1, 100};  // reconnect at once, ping every second
// The open id has to equal the one Identity fetches from the fake, since the policy finds the bot
// by open id and not by the "@_user_1" key.
const Mention kBotMention{"@_user_1", "ou_bot"};    // the fake's bot
// Recognised by its key alone; the empty open id cannot match the bot's.
const Mention kAllMention{"@_all", ""};
const Mention kOtherMention{"@_user_2", "ou_other"};

// What the handler got, with a gate that holds it inside while closed.
class Recorder {
 public:
  // Records the message before it waits at the gate, so Got and IDs show messages whose handler
  // has begun, not those whose handler has returned. InHandler tells the two apart.
  void operator()(Message m) {
    std::unique_lock lock(mu_);
    const std::string chat = m.ChatID;
    got_.push_back(std::move(m));
    // A chat has one worker at a time, so a count of 2 here means two handlers ran for the same
    // chat. The flag is never reset: one overlap anywhere in a test stays visible at its end.
    if (++in_chat_[chat] > 1) overlapped_ = true;
    ++in_handler_;
    cv_.notify_all();
    // The wait gives up mu_, so other chats' handlers can come in and the test can read the record
    // while this one is held. Both gates must be open: releasing a chat does not let it through
    // while "*" is closed.
    cv_.wait(lock, [&] { return !gates_.contains(chat) && !gates_.contains("*"); });
    --in_chat_[chat];
    --in_handler_;
    cv_.notify_all();
  }

  // Closes the gate of one chat, or of all ("*").
  void Hold(const std::string& chat) {
    std::lock_guard lock(mu_);
    gates_.insert(chat);
  }
  void Release(const std::string& chat) {
    std::lock_guard lock(mu_);
    // Opens just the gate that was closed under this name: releasing "oc_a" leaves "*" closed, and
    // releasing "*" leaves "oc_a" closed.
    gates_.erase(chat);
    // Handlers of several chats may wait on the one condition variable, each for a different gate;
    // waking a single one could pick a handler whose gate is still closed.
    cv_.notify_all();
  }
  std::vector<Message> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // In the order the handlers were entered. Within a chat that is the order of delivery; between
  // chats it depends on how their workers were scheduled. An empty chat takes the messages of all
  // chats.
  std::vector<std::string> IDs(const std::string& chat = "") const {
    std::vector<std::string> out;
    for (const Message& m : Got()) {
      if (chat.empty() || m.ChatID == chat) out.push_back(m.MessageID);
    }
    return out;
  }
  // Waits for at least n messages, so an unwanted extra one does not fail it; tests compare the
  // ids or the count afterwards.
  bool WaitCount(std::size_t n) const {
    return Eventually([&] { return Got().size() >= n; });
  }
  int InHandler() const {
    std::lock_guard lock(mu_);
    return in_handler_;
  }
  bool Overlapped() const {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
  std::map<std::string, int> in_chat_;
  std::set<std::string> gates_;
  int in_handler_ = 0;
  bool overlapped_ = false;
};

struct HookCounts {
  std::mutex mu;
  int ready = 0, reconnecting = 0, reconnected = 0, disconnected = 0;
  std::vector<std::string> errors;
  // Takes a reference to one of this object's own counters, so that the value is read here, under
  // the lock, and not by the caller before it.
  int Get(int& n) {
    std::lock_guard lock(mu);
    return n;
  }
};

// A bot channel over the platform, its Start on a thread of the test; stopped
// at the end.
class RunningBot {
 public:
  // The order matters: adjust runs after the defaults and can replace each of them, and the
  // identity, handler and hooks are in place before Start, so the first event already meets the
  // own-message drop and the mention check.
  RunningBot(FakeLarkPlatform& lark, Policy policy, std::shared_ptr<Recorder> rec,
             const std::function<void(Options&)>& adjust = {}, base::Context ctx = {}) {
    Options o;
    o.AppID = "cli_test";
    o.AppSecret = "secret_test";
    o.BaseURL = lark.URL();
    o.API = larkapi::NewClient({.AppID = o.AppID, .AppSecret = o.AppSecret, .BaseURL = lark.URL()});
    o.policy = std::move(policy);
    o.Config = kConfig;
    o.Second = kSecond;
    if (adjust) adjust(o);
    bot = BotChannel::New(std::move(o));
    // Uses a context of its own, so the one a test cancels reaches Start alone.
    identity = bot->Identity(base::Context::Background());
    bot->SetHandler([rec](Message m) { (*rec)(std::move(m)); });
    // The hooks capture this object and write to its counters, which is why the destructor waits
    // for Start to return before the members go away.
    bot->SetHooks({.Ready = [this] { bump(hooks.ready); },
                   .Error =
                       [this](const base::Error& e) {
                         std::lock_guard lock(hooks.mu);
                         hooks.errors.push_back(e.text());
                       },
                   .Reconnecting = [this] { bump(hooks.reconnecting); },
                   .Reconnected = [this] { bump(hooks.reconnected); },
                   .Disconnected = [this] { bump(hooks.disconnected); }});
    // The baseline for the check that no worker is left: taken after the identity call and before
    // Start adds tasks of its own.
    busy_before = busyTasks();
    // Start blocks for as long as the connection lives, so it needs a real thread; a deferred
    // future would not run until asked for its result. The lambda holds its own reference to the
    // bot.
    done = std::async(std::launch::async, [b = bot, ctx] { return b->Start(ctx); });
  }
  // Stop comes first because it is what makes Start return; waiting on the future before it would
  // block. The future is no longer valid when Result has taken the value already.
  ~RunningBot() {
    (void)bot->Stop(base::testing::kWaitLimit);
    if (done.valid()) done.wait();
  }

  // Start's result, waited for within the wait limit.
  std::optional<base::Result<>> Result() {
    // None on a timeout, so a hanging Start shows up as a failed assertion. A successful call
    // consumes the future: it can be made once, and run.done cannot be waited on after it.
    if (done.wait_for(base::testing::kWaitLimit) != std::future_status::ready) return std::nullopt;
    return done.get();
  }
  static std::size_t busyTasks() {
    const base::TaskThreads t = base::CountTaskThreads();
    return t.threads - t.idle;
  }

  std::shared_ptr<BotChannel> bot;
  std::optional<larkapi::BotIdentity> identity;
  HookCounts hooks;
  std::size_t busy_before = 0;
  std::future<base::Result<>> done;

 private:
  void bump(int& n) {
    std::lock_guard lock(hooks.mu);
    ++n;
  }
};

class BotTest : public ::testing::Test {
 protected:
  // The fake hands out the same settings the bots start with, so the short intervals stay when the
  // platform's settings replace those in Options.
  BotTest() { lark.SetClientConfig(kConfig); }

  base::ScopedCaptureLogger logs;  // before the bots, which take the logger when made
  // Outlives the bots, which are locals of the test bodies, and serves several of them in turn in
  // some tests.
  FakeLarkPlatform lark;
};

// The drop reasons logged so far, by message id.
std::map<std::string, std::string> dropReasons(const base::CaptureSink& sink) {
  // Holds one reason per id, the last one logged. A test that drops the same id twice has to read
  // the log records themselves.
  std::map<std::string, std::string> out;
  for (const base::Record& r : sink.Find("larkbot: message dropped")) {
    out[base::AttrText(r, "message_id")] = base::AttrText(r, "reason");
  }
  return out;
}

// Runs one bot per policy against the same fake and checks, for each row, either the delivery or
// the exact drop reason. The reasons also pin the order of the checks: allowlist, then mention of
// everyone, then mention of the bot.
TEST_F(BotTest, GroupPolicy) {
  struct Row {
    std::string chat_type;
    std::string chat_id;
    std::vector<Mention> mentions;
    std::string want;  // the drop reason, "" delivered
  };
  struct Case {
    Policy policy;
    std::vector<Row> rows;
  };
  const std::string kNoMention = "bot not mentioned";
  const std::string kAllIgnored = "mention of everyone not answered";
  const std::string kNotAllowed = "group not in allowlist";
  // In the first case {kBotMention, kAllMention} sets both flags, and the refusal of "@_all" is
  // tested first, so naming the bot does not help. In the last case "oc_out" is refused by the
  // allowlist although "@_all" would count. The p2p rows pass in each policy, even from a chat
  // outside the allowlist.
  const std::vector<Case> cases = {
      {{.GroupAllowlist = {}, .RequireMention = true, .RespondToMentionAll = false},
       {{"group", "oc_g", {}, kNoMention},
        {"group", "oc_g", {kBotMention}, ""},
        {"group", "oc_g", {kOtherMention}, kNoMention},
        {"group", "oc_g", {kAllMention}, kAllIgnored},
        {"group", "oc_g", {kBotMention, kAllMention}, kAllIgnored},
        {"p2p", "oc_p", {}, ""},
        {"p2p", "oc_p", {kAllMention}, ""}}},
      {{.GroupAllowlist = {}, .RequireMention = true, .RespondToMentionAll = true},
       {{"group", "oc_g", {}, kNoMention},
        {"group", "oc_g", {kOtherMention}, kNoMention},
        {"group", "oc_g", {kAllMention}, ""},
        {"group", "oc_g", {kBotMention, kAllMention}, ""},
        {"group", "oc_g", {kBotMention}, ""},
        {"p2p", "oc_p", {}, ""}}},
      {{.GroupAllowlist = {}, .RequireMention = false, .RespondToMentionAll = false},
       {{"group", "oc_g", {}, ""},
        {"group", "oc_g", {kOtherMention}, ""},
        {"group", "oc_g", {kAllMention}, kAllIgnored},
        {"group", "oc_g", {kBotMention, kAllMention}, kAllIgnored}}},
      {{.GroupAllowlist = {}, .RequireMention = false, .RespondToMentionAll = true},
       {{"group", "oc_g", {}, ""}, {"group", "oc_g", {kAllMention}, ""}}},
      {{.GroupAllowlist = {"oc_in", "oc_in2"}, .RequireMention = true, .RespondToMentionAll = false},
       {{"group", "oc_in2", {kBotMention}, ""},
        {"group", "oc_out", {kBotMention}, kNotAllowed},
        {"group", "oc_in", {}, kNoMention},
        {"p2p", "oc_out", {}, ""}}},
      {{.GroupAllowlist = {"oc_in"}, .RequireMention = false, .RespondToMentionAll = true},
       {{"group", "oc_in", {}, ""}, {"group", "oc_out", {kAllMention}, kNotAllowed}}},
  };
  // Runs on across the policies, so no message id repeats and the duplicate drop cannot change a
  // row's outcome.
  int n = 0;
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    SCOPED_TRACE("policy " + std::to_string(ci));
    auto rec = std::make_shared<Recorder>();
    // The capture spans the whole test; drops left from the previous bot would count towards this
    // one's total and end the wait below too early.
    logs.sink().Clear();
    RunningBot run(lark, cases[ci].policy, rec);
    ASSERT_TRUE(run.identity.has_value());
    // The fake counts connections over its whole life: the bot of policy 0 makes the first, that
    // of policy 1 the second, and so on.
    ASSERT_TRUE(lark.WaitConnected(static_cast<int>(ci) + 1));
    std::map<std::string, std::string> want;
    std::size_t delivered = 0;
    for (const Row& row : cases[ci].rows) {
      const std::string id = "om_" + std::to_string(++n);
      want[id] = row.want;
      if (row.want.empty()) ++delivered;
      lark.PushEvent({.MessageID = id,
                      .ChatID = row.chat_id,
                      .ChatType = row.chat_type,
                      .Content = TextContent("hi"),
                      .Mentions = row.mentions});
    }
    // Each row ends as one delivery or one logged drop, so the two together say when all are
    // settled: 3 and 4 for the seven rows of the first policy.
    ASSERT_TRUE(Eventually([&] { return rec->Got().size() + dropReasons(logs.sink()).size() >= want.size(); }));
    std::map<std::string, std::string> got = dropReasons(logs.sink());
    for (const std::string& id : rec->IDs()) got[id] = "";
    EXPECT_EQ(got, want);
    // The map holds an id once, so a message delivered twice would pass the comparison above; the
    // plain count catches it.
    EXPECT_EQ(rec->Got().size(), delivered);
  }
}

// The clock stands still at `now`: created more than ten minutes before it
// is stale, exactly ten minutes is not.
TEST_F(BotTest, OwnStaleAndRepeatedMessagesDropped) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  auto rec = std::make_shared<Recorder>();
  // The clock function stays in the bot's options, so it holds a copy of the time; the outer
  // lambda runs within the constructor and may use references.
  RunningBot run(lark, {}, rec, [&](Options& o) { o.Now = [now] { return now; }; });
  ASSERT_TRUE(lark.WaitConnected());
  struct Row {
    std::string id;
    std::string sender;
    std::string created;  // as sent
    std::string want;
  };
  const std::string at = testing::MillisString(now);
  // The limit is 1,700,000,000,000 - 600,000 = 1,699,999,400,000 ms. "om_edge" equals it and
  // passes; "om_stale" is 1 ms below and drops. There is no upper limit, so the future stamps
  // pass, and "soon" is no number and skips the check. Row order matters: a repeat is a duplicate
  // only after its first was accepted, and ids are remembered after the other checks, which is why
  // "om_stale" gets through the second time.
  const std::vector<Row> rows = {
      {"om_own", "ou_bot", at, "own message"},
      {"om_stale", "ou_user", testing::MillisString(now - 10min - 1ms), "stale"},
      {"om_edge", "ou_user", testing::MillisString(now - 10min), ""},
      {"om_future", "ou_user", testing::MillisString(now + 1min), ""},
      {"om_edge", "ou_user", at, "duplicate"},
      {"om_twice", "ou_user", at, ""},
      {"om_twice", "ou_user", at, "duplicate"},
      {"om_stale", "ou_user", at, ""},  // a stale message is not remembered as delivered
      // Stamps from outside, far off either way or no number at all.
      {"om_max", "ou_user", "9223372036854775807", ""},
      {"om_min", "ou_user", "-9223372036854775808", "stale"},
      {"om_nan", "ou_user", "soon", ""},
  };
  for (const Row& r : rows) {
    lark.PushEvent({.SenderOpenID = r.sender,
                    .MessageID = r.id,
                    .ChatID = "oc_p",
                    .CreateTime = r.created,
                    .Content = TextContent(r.id)});
  }
  std::vector<std::string> want_ids;
  // "om_stale" is both dropped and delivered, so the drops are kept as id and reason together,
  // with repeats, rather than as a map by id.
  std::multiset<std::string> want_drops;
  for (const Row& r : rows) {
    if (r.want.empty()) {
      want_ids.push_back(r.id);
    } else {
      want_drops.insert(r.id + ": " + r.want);
    }
  }
  // Deliveries appear on the chat's worker and drops on the connection's side, so neither wait
  // implies the other: 6 messages and 5 drops are expected from the 11 rows.
  ASSERT_TRUE(rec->WaitCount(want_ids.size()));
  ASSERT_TRUE(base::testing::WaitForLog(logs.sink(), "larkbot: message dropped", want_drops.size()));
  EXPECT_EQ(rec->IDs(), want_ids);
  std::multiset<std::string> drops;
  for (const base::Record& r : logs.sink().Find("larkbot: message dropped")) {
    drops.insert(base::AttrText(r, "message_id") + ": " + base::AttrText(r, "reason"));
  }
  EXPECT_EQ(drops, want_drops);
}

TEST_F(BotTest, ContentAndResourcesByMessageType) {
  struct Case {
    std::string type;
    std::string content;  // the content JSON
    std::vector<Mention> mentions;
    std::string want;
    std::vector<Resource> resources;
  };
  // The file name with a quote and "/>" stays out of the placeholder and reaches the handler only
  // in Resources. A "media" message becomes a video and its thumbnail key is no resource. In the
  // first post the "at" element adds nothing, and each paragraph makes a line; the second nests
  // its body under a locale, and its empty title makes no line. A type without a rule, or content
  // that is not JSON, still arrives, with empty content.
  const std::vector<Case> cases = {
      {"text",
       R"({"text":"@_user_1 look at @_user_2"})",
       {kBotMention, kOtherMention},
       "@_user_1 look at @_user_2",
       {}},
      {"image", R"({"image_key":"img_v2_1"})", {}, "![image](img_v2_1)", {{"image", "img_v2_1", ""}}},
      {"file",
       R"({"file_key":"file_v2_1","file_name":"a\"/>b.txt"})",
       {},
       R"(<file key="file_v2_1"/>)",
       {{"file", "file_v2_1", R"(a"/>b.txt)"}}},
      {"audio",
       R"({"file_key":"file_au","duration":3000})",
       {},
       R"(<audio key="file_au"/>)",
       {{"audio", "file_au", ""}}},
      {"media",
       R"({"file_key":"file_vid","image_key":"img_thumb","file_name":"clip.mp4","duration":1200})",
       {},
       R"(<video key="file_vid"/>)",
       {{"video", "file_vid", "clip.mp4"}}},
      {"sticker", R"({"file_key":"stk_1"})", {}, R"(<sticker key="stk_1"/>)", {{"sticker", "stk_1", ""}}},
      {"post",
       R"({"title":"Plan","content":[[{"tag":"text","text":"see "},{"tag":"a","text":"the doc","href":"https://d"},
          {"tag":"at","user_id":"@_user_1"}],[{"tag":"img","image_key":"img_p1"}],[{"tag":"md","text":"**b**"},
          {"tag":"img","image_key":"img_p2"}]]})",
       {},
       "Plan\nsee the doc\n![image](img_p1)\n**b**![image](img_p2)",
       {{"image", "img_p1", ""}, {"image", "img_p2", ""}}},
      {"post", R"({"zh_cn":{"title":"","content":[[{"tag":"text","text":"only"}]]}})", {}, "only", {}},
      {"share_chat", R"({"chat_id":"oc_x"})", {}, "", {}},
      {"text", "not json", {}, "", {}},
  };
  auto rec = std::make_shared<Recorder>();
  RunningBot run(lark, {}, rec);
  ASSERT_TRUE(lark.WaitConnected());
  std::vector<std::string> envelopes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The test builds the envelope itself and pushes it as it is, so that Raw can be compared with
    // the exact text sent.
    envelopes.push_back(testing::ReceiveEnvelope({.MessageID = "om_" + std::to_string(i),
                                                  .ChatID = "oc_p",
                                                  .MessageType = cases[i].type,
                                                  .Content = cases[i].content,
                                                  .Mentions = cases[i].mentions}));
    lark.PushPayload("event", envelopes.back());
  }
  ASSERT_TRUE(rec->WaitCount(cases.size()));
  // All cases go to one chat, so the order of arrival is the order of the table and the index
  // pairs them.
  const auto got = rec->Got();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].type + " " + cases[i].content);
    EXPECT_EQ(got[i].MessageID, "om_" + std::to_string(i));
    EXPECT_EQ(got[i].ChatID, "oc_p");
    EXPECT_EQ(got[i].ChatType, "p2p");
    EXPECT_EQ(got[i].MessageType, cases[i].type);
    EXPECT_EQ(got[i].Content, cases[i].want);
    EXPECT_EQ(got[i].Resources, cases[i].resources);
    EXPECT_EQ(got[i].Mentions, cases[i].mentions);
    EXPECT_EQ(got[i].Raw, envelopes[i]);
  }
}

// Chat A's first message holds its worker until chat B's messages are all
// handled; A's stay in order, one at a time.
TEST_F(BotTest, OneChatInOrderWhileAnotherRuns) {
  auto rec = std::make_shared<Recorder>();
  // Closed before the bot exists, so the first message of the chat cannot slip through.
  rec->Hold("oc_a");
  RunningBot run(lark, {}, rec);
  ASSERT_TRUE(lark.WaitConnected());
  std::vector<std::string> want_a, want_b;
  for (int i = 0; i < 5; ++i) {
    want_a.push_back("om_a" + std::to_string(i));
    lark.PushEvent({.MessageID = want_a.back(), .ChatID = "oc_a", .Content = TextContent("a")});
    // The pushes alternate: a0, b0, a1, b1, a2, b2, a3, a4. Chat B's messages thus arrive behind
    // one that is held, and would stall if the chats shared a worker.
    if (i < 3) {
      want_b.push_back("om_b" + std::to_string(i));
      lark.PushEvent({.MessageID = want_b.back(), .ChatID = "oc_b", .Content = TextContent("b")});
    }
  }
  ASSERT_TRUE(Eventually([&] { return rec->IDs("oc_b").size() == 3; }));
  EXPECT_EQ(rec->IDs("oc_b"), want_b);
  EXPECT_EQ(rec->IDs("oc_a"), std::vector<std::string>{"om_a0"});  // the rest wait behind it
  // A handler whose gate is open enters and leaves under a single hold of the recorder's lock, so
  // once b2 is recorded it is out again and just a0 is inside.
  EXPECT_EQ(rec->InHandler(), 1);
  rec->Release("oc_a");
  ASSERT_TRUE(Eventually([&] { return rec->IDs("oc_a").size() == 5; }));
  EXPECT_EQ(rec->IDs("oc_a"), want_a);
  EXPECT_FALSE(rec->Overlapped());
}

// The platform re-pushes what is not acked within 3 s: the ack cannot wait
// for the handler.
TEST_F(BotTest, AckedWhileTheHandlerBlocks) {
  auto rec = std::make_shared<Recorder>();
  rec->Hold("*");
  RunningBot run(lark, {}, rec);
  ASSERT_TRUE(lark.WaitConnected());
  // In three parts, the last one first: one ack, for the completing frame.
  const uint64_t seq =
      lark.PushEvent({.MessageID = "om_1", .ChatID = "oc_p", .Content = TextContent("hi")}, 3, {2, 0, 1});
  ASSERT_TRUE(Eventually([&] { return rec->InHandler() == 1; }));
  // The gate is still closed here, so an ack that depended on the handler's return could not come.
  ASSERT_TRUE(lark.WaitAcks(1));
  EXPECT_EQ(rec->InHandler(), 1);
  const auto acks = lark.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].SeqID, seq);
  // The parts go out in the order 2, 0, 1, so part 1 completes the message, and the ack carries
  // that frame's header.
  EXPECT_EQ(acks[0].Header("seq"), "1");
  EXPECT_EQ(acks[0].Payload, R"({"code":200})");
  EXPECT_FALSE(acks[0].Header("biz_rt").empty());
  EXPECT_GT(acks[0].At, std::chrono::steady_clock::time_point());
  rec->Release("*");
  EXPECT_EQ(rec->Got()[0].Content, "hi");
}

TEST_F(BotTest, FullChatQueueDropsWithAWarning) {
  auto rec = std::make_shared<Recorder>();
  rec->Hold("oc_p");
  RunningBot run(lark, {}, rec, [](Options& o) { o.ChatQueueLimit = 2; });
  ASSERT_TRUE(lark.WaitConnected());
  lark.PushEvent({.MessageID = "om_0", .ChatID = "oc_p", .Content = TextContent("0")});
  // The worker has to have taken om_0 off the queue first, or it would fill one of the two places.
  // After that om_1 and om_2 wait, and om_3 and om_4 find a size of 2 against a limit of 2.
  ASSERT_TRUE(Eventually([&] { return rec->InHandler() == 1; }));
  for (int i = 1; i <= 4; ++i) {
    lark.PushEvent({.MessageID = "om_" + std::to_string(i), .ChatID = "oc_p", .Content = TextContent("n")});
  }
  ASSERT_TRUE(base::testing::WaitForLog(logs.sink(), "larkbot: chat queue full, message dropped", 2));
  // Released after both warnings: an earlier release would let the worker empty the queue and make
  // room for the later messages.
  rec->Release("oc_p");
  ASSERT_TRUE(rec->WaitCount(3));
  EXPECT_EQ(rec->IDs(), (std::vector<std::string>{"om_0", "om_1", "om_2"}));
}

// A handler that does not return within Stop's deadline fails the stop;
// Start returns once it has, and no worker of the bot is left. The queued
// messages behind it are dropped.
TEST_F(BotTest, StopClosesNormallyAndLeavesNoWorker) {
  auto rec = std::make_shared<Recorder>();
  rec->Hold("oc_a");
  RunningBot run(lark, {}, rec);
  ASSERT_TRUE(lark.WaitConnected());
  for (int i = 0; i < 3; ++i) {
    lark.PushEvent({.MessageID = "om_a" + std::to_string(i), .ChatID = "oc_a", .Content = TextContent("a")});
  }
  ASSERT_TRUE(Eventually([&] { return rec->InHandler() == 1; }));

  // By the time this fails the bot is closed to deliveries for good. Whether om_a1 and om_a2 are
  // queued or still on their way, neither reaches the handler: the queues are cleared, and an
  // event accepted later returns at the closed flag.
  auto stopped = run.bot->Stop(20ms);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), base::ErrorCode::kDeadlineExceeded);
  EXPECT_TRUE(lark.WaitClose(1000));
  EXPECT_EQ(run.done.wait_for(0s), std::future_status::timeout);  // the handler still runs

  // Stop may be called again, and this one waits for the same handler. It runs on another thread
  // because the release that lets it finish comes from this one.
  auto second = std::async(std::launch::async, [&] { return run.bot->Stop(base::testing::kWaitLimit); });
  rec->Release("oc_a");
  EXPECT_TRUE(second.get().has_value());
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << r->error().text();
  EXPECT_EQ(rec->IDs(), std::vector<std::string>{"om_a0"});
  EXPECT_EQ(rec->InHandler(), 0);
  // Waited for, since a thread may turn idle a little after its task's last visible effect. At
  // most the baseline, as tasks counted then may have ended too.
  EXPECT_TRUE(base::WaitForTaskThreads([&](base::TaskThreads t) { return t.threads - t.idle <= run.busy_before; },
                                       base::testing::kWaitLimit));
}

TEST_F(BotTest, CancelEndsStartWithTheContextsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto rec = std::make_shared<Recorder>();
  rec->Hold("oc_p");
  RunningBot run(lark, {}, rec, {}, ctx);
  ASSERT_TRUE(lark.WaitConnected());
  lark.PushEvent({.MessageID = "om_0", .ChatID = "oc_p", .Content = TextContent("0")});
  lark.PushEvent({.MessageID = "om_1", .ChatID = "oc_p", .Content = TextContent("1")});
  ASSERT_TRUE(Eventually([&] { return rec->InHandler() == 1; }));
  // The context's end closes the queues through the callback Start registered, without a call to
  // Stop; om_1 is dropped that way while om_0 is still held.
  cancel();
  EXPECT_TRUE(lark.WaitClose(1000));
  EXPECT_EQ(run.done.wait_for(0s), std::future_status::timeout);  // the handler still runs
  rec->Release("oc_p");
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  // This is where the two endings differ: after Stop, Start returns success.
  EXPECT_EQ(r->error().code(), base::ErrorCode::kCanceled);
  EXPECT_EQ(rec->IDs(), std::vector<std::string>{"om_0"});
}

TEST_F(BotTest, FatalRefusalEndsStartWithAnErrorAndPlainCloseReconnects) {
  {
    auto rec = std::make_shared<Recorder>();
    RunningBot run(lark, {}, rec);
    ASSERT_TRUE(lark.WaitConnected());
    ASSERT_TRUE(Eventually([&] { return run.hooks.Get(run.hooks.ready) == 1; }));
    // The server's close, even with the normal code 1000, is not the bot's own Stop, so the client
    // connects again.
    lark.Close(1000);
    ASSERT_TRUE(lark.WaitConnected(2));
    // The reconnected hook is the one waited for; the two counts after it are read at once, which
    // relies on those hooks having run before it.
    ASSERT_TRUE(Eventually([&] { return run.hooks.Get(run.hooks.reconnected) == 1; }));
    EXPECT_EQ(run.hooks.Get(run.hooks.disconnected), 1);
    EXPECT_EQ(run.hooks.Get(run.hooks.reconnecting), 1);
    // One for the first connection and one for the reconnect: the endpoint is fetched anew each
    // time.
    EXPECT_EQ(lark.Bootstraps(), 2);
    // Over HTTP, as the platform wants it (the fake's server writes header
    // names in canonical case).
    const auto calls = lark.BootstrapCalls();
    EXPECT_EQ(calls[0].url, lark.URL() + "/callback/ws/endpoint");
    EXPECT_THAT(calls[0].headers, ::testing::Contains(std::pair<std::string, std::string>("Locale", "zh")));
    EXPECT_THAT(calls[0].body, ::testing::HasSubstr(R"("AppID":"cli_test")"));

    lark.PushEvent({.MessageID = "om_after", .ChatID = "oc_p", .Content = TextContent("still here")});
    ASSERT_TRUE(rec->WaitCount(1));
  }

  // Set once the first bot is gone, so the refusal meets the second bot's first connection. Start
  // then returns by itself, with no Stop, where a passing failure would have been retried.
  lark.RefuseUpgrades(514, "514", "1000040350", "forbidden");
  auto rec = std::make_shared<Recorder>();
  RunningBot run(lark, {}, rec);
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_THAT(r->error().text(), ::testing::HasSubstr("upgrade refused: status=514 code=1000040350"));
  // Held for the direct reads below; Get takes the same mutex and would deadlock here. Declared
  // after the bot, the lock is released before the bot's destructor runs.
  std::lock_guard lock(run.hooks.mu);
  ASSERT_EQ(run.hooks.errors.size(), 1u);
  EXPECT_EQ(run.hooks.errors[0], r->error().text());
  EXPECT_EQ(run.hooks.ready, 0);
}

TEST_F(BotTest, IdentityOrNone) {
  auto rec = std::make_shared<Recorder>();
  // Set before the bot is made, as the constructor of RunningBot fetches the identity.
  lark.Rest().SetBotInfo("ou_me", "Lark Bot");
  {
    RunningBot run(lark, {}, rec);
    ASSERT_TRUE(run.identity.has_value());
    EXPECT_EQ(run.identity->OpenID, "ou_me");
    EXPECT_EQ(run.identity->Name, "Lark Bot");
  }
  // Only the REST client gets the wrong secret; the long connection keeps the right one. The token
  // request is refused, so the bot info fails and the identity is none.
  RunningBot bad(lark, {}, rec, [&](Options& o) {
    o.API = larkapi::NewClient({.AppID = "cli_test", .AppSecret = "wrong", .BaseURL = lark.URL()});
  });
  EXPECT_FALSE(bad.identity.has_value());
}

}  // namespace
}  // namespace corvane::larkbot
