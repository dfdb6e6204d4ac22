/*
 * Checks the message-shaping helpers and the bot sender on their own, then drives the whole
 * channel against fake platforms, with bot files in a temporary directory. In the fixture's tests
 * a bot file is written, the channel starts or re-reads it, and the effects are seen in the
 * captured log, on the fake platforms and in the recorded runs. Most of those effects happen on
 * other threads, so tests wait for a logged count or a connection before they assert. Platforms
 * must exist before StartChannel, because the channel's watcher looks them up without a lock.
 */
#include "server/internal/gateway/larkchannel/channel.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/larkapi/fake_lark_server.h"
#include "server/internal/gateway/larkbot/fake_lark_platform.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/testing/temp_dir.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::larkchannel {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using larkbot::testing::FakeLarkPlatform;
using larkbot::testing::ReceiveEnvelope;
using larkbot::testing::ReceiveEvent;
using larkbot::testing::TextContent;

// What a wait for a state that comes with a re-read of the bot files on
// the real period (5 s) may take at most.
constexpr auto kReread = 30s;

const larkws::Mention kBotMention{"@_user_1", "ou_bot"};

// The content is the raw content JSON of the message type, not plain text: text messages go
// through TextContent first, posts pass their own JSON. The defaults give a text message that
// mentions nobody.
ReceiveEvent event(std::string message_id, std::string chat_id, std::string chat_type, std::string content,
                   std::vector<larkws::Mention> mentions = {}, std::string message_type = "text") {
  ReceiveEvent ev;
  ev.MessageID = std::move(message_id);
  ev.ChatID = std::move(chat_id);
  ev.ChatType = std::move(chat_type);
  ev.MessageType = std::move(message_type);
  ev.Content = std::move(content);
  ev.Mentions = std::move(mentions);
  return ev;
}
// The bot's key "@_user_1" is a prefix of this one, so removing the bot's key by plain text search
// would leave a stray "0" of this mention behind.
const larkws::Mention kOtherMention{"@_user_10", "ou_other"};

TEST(StripBotMention, RemovesTheBotsKeysOnlyWhereNoDigitFollows) {
  struct Case {
    const char* content;
    std::vector<larkws::Mention> mentions;
    const char* bot;
    const char* want;
  };
  // Only a digit protects a key: "@_user_1a" loses its key and keeps "a". Trimming touches the
  // ends alone, so "@_user_1 one @_user_1 two" becomes " one  two" and then "one  two", with both
  // inner blanks left. A mention with an empty key removes nothing, even when it names the bot.
  const Case cases[] = {
      {"@_user_1 deploy", {kBotMention}, "ou_bot", "deploy"},
      // Another user's longer key keeps its start.
      {"@_user_1 @_user_10 look", {kBotMention, kOtherMention}, "ou_bot", "@_user_10 look"},
      {"@_user_10 look @_user_1", {kOtherMention, kBotMention}, "ou_bot", "@_user_10 look"},
      {"@_user_10@_user_1", {kBotMention}, "ou_bot", "@_user_10"},
      {"@_user_1a then @_user_1", {kBotMention}, "ou_bot", "a then"},
      {"@_user_1 one @_user_1 two", {kBotMention}, "ou_bot", "one  two"},
      {"@_user_10 hi", {kOtherMention}, "ou_bot", "@_user_10 hi"},
      {"@_user_1 hi", {{"", "ou_bot"}}, "ou_bot", "@_user_1 hi"},
      {"  @_user_1  ", {kBotMention}, "ou_bot", ""},
      // Without the bot's open id nothing is touched, not even the blanks.
      {" @_user_1 hi ", {kBotMention}, "", " @_user_1 hi "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(StripBotMention(c.content, c.mentions, c.bot), c.want);
  }
}

// The delivered text and file differ from what the raw event's post holds, so the shaped result
// shows which of the two sources was used.
larkbot::Message postMessage(const std::string& post_json, std::string delivered) {
  larkbot::Message m;
  m.MessageID = "om_p";
  m.ChatID = "oc_p";
  m.ChatType = "group";
  m.MessageType = "post";
  m.Content = std::move(delivered);
  m.Resources = {{"file", "file_9", "notes.txt"}};
  m.Raw = ReceiveEnvelope(event("om_p", "oc_p", "group", post_json, {}, "post"));
  return m;
}

// Flattens the result into one string, so a single comparison covers every field and the order of
// the resources. A resource without a file name leaves a blank before its bracket, as in "[image
// img_0 ]".
std::string describe(const std::optional<InboundMessage>& m) {
  if (!m) return "none";
  std::string out = fmt::format("{}|{}|{}|{}|{}|", m->AppID, m->ChatID, m->MessageID, m->ChatType, m->Content);
  for (const InboundResource& r : m->Resources) out += fmt::format("[{} {} {}]", r.Type, r.FileKey, r.FileName);
  return out;
}

TEST(ShapeInbound, ChatTypesPostsAndMentions) {
  larkbot::Message text;
  text.MessageID = "om_1";
  text.ChatID = "oc_1";
  text.ChatType = "group";
  text.MessageType = "text";
  text.Content = "@_user_1 deploy @_user_10";
  text.Mentions = {kBotMention, kOtherMention};
  text.Resources = {{"image", "img_0", ""}};
  larkbot::Message topic = text;
  topic.ChatType = "topic_group";
  larkbot::Message direct = text;
  direct.ChatType = "p2p";
  direct.Content = "hello";
  direct.Mentions.clear();

  // Two paragraphs under a title. The runs of one paragraph join without a separator and the link
  // gives only its text, so the content reads "T", "ab", "c" on three lines; the image leaves no
  // trace in the text and becomes the resource img_1.
  const std::string title_and_paragraphs =
      R"({"title":"T","content":[[{"tag":"text","text":"a"},{"tag":"text","text":"b"}],)"
      R"([{"tag":"a","text":"c","href":"https://x"},{"tag":"img","image_key":"img_1"}]]})";
  // A post holding only an image still counts as read: its empty text replaces "delivered" and
  // img_2 replaces the file. The delivered values stay only when the read yields neither text nor
  // image, as with the post nested under "zh_cn" and the content that is not JSON.
  const std::pair<larkbot::Message, std::string> cases[] = {
      {text, "cli_a|oc_1|om_1|group|deploy @_user_10|[image img_0 ]"},
      {topic, "none"},
      {direct, "cli_a|oc_1|om_1|p2p|hello|[image img_0 ]"},
      // The post's own text and images replace what the bot channel made.
      {postMessage(title_and_paragraphs, "delivered"), "cli_a|oc_p|om_p|group|T\nab\nc|[image img_1 ]"},
      {postMessage(R"({"content":[[{"tag":"img","image_key":"img_2"}]]})", "delivered"),
       "cli_a|oc_p|om_p|group||[image img_2 ]"},
      // A post that reads as nothing keeps the delivered content and resources.
      {postMessage(R"({"zh_cn":{"title":"T","content":[[{"tag":"text","text":"a"}]]}})", "delivered"),
       "cli_a|oc_p|om_p|group|delivered|[file file_9 notes.txt]"},
      {postMessage("not json", "delivered"), "cli_a|oc_p|om_p|group|delivered|[file file_9 notes.txt]"},
  };
  for (const auto& [msg, want] : cases) {
    SCOPED_TRACE(msg.Raw.empty() ? msg.Content : msg.Raw);
    EXPECT_EQ(describe(ShapeInbound("cli_a", "ou_bot", msg)), want);
  }

  // The raw event must be a message-receive event.
  larkbot::Message other = postMessage(title_and_paragraphs, "delivered");
  other.Raw = larkbot::testing::Envelope("im.message.message_read_v1", R"({"message":{"content":"{}"}})");
  EXPECT_EQ(describe(ShapeInbound("cli_a", "ou_bot", other)),
            "cli_a|oc_p|om_p|group|delivered|[file file_9 notes.txt]");
}

// The bot channel is made but not run: a download needs only the API client given in the options,
// so no long connection is involved.
TEST(BotSender, DownloadsOverTheBotsAPIClient) {
  larkapi::testing::FakeLarkServer rest("cli_a", "sa");
  rest.AddResource("file_1", "the bytes");
  larkbot::Options opts;
  opts.AppID = "cli_a";
  opts.AppSecret = "sa";
  opts.BaseURL = rest.URL();
  opts.API = larkapi::NewClient({.AppID = "cli_a", .AppSecret = "sa", .BaseURL = rest.URL()});
  auto bot = larkbot::BotChannel::New(std::move(opts));
  BotSender sender(bot);
  auto bytes = sender.DownloadMessageResource(base::Context::Background(), "om_1", "file_1", "file");
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, "the bytes");
  // The fake knows file_1 only, so this key gets the platform's refusal, and its code and message
  // must come through in the error text.
  auto missing = sender.DownloadMessageResource(base::Context::Background(), "om_1", "file_2", "image");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "message resource get failed: code=234003 msg=File not in msg.");
  // The path stops before the file key, so it matches both downloads. The resource type travels in
  // the query, one value for each call.
  auto calls = rest.CallsTo("GET", "/open-apis/im/v1/messages/om_1/resources/");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].query, "type=file");
  EXPECT_EQ(calls[1].query, "type=image");
  EXPECT_NE(sender.cardkitClient(), nullptr);
}

// Runs end at once with a completed result; their queries are kept.
class Runs {
 public:
  // The returned function keeps a plain pointer to this object, so the object must outlive
  // whatever dispatches runs through it.
  runmanager::DispatchFunc Func() {
    return [this](pb::RunDispatchPayload p, runmanager::MessengerPtr m, runmanager::Source) {
      const std::string query = p.params().query();
      pb::RunResultPayload r;
      r.mutable_result()->set_status("completed");
      r.mutable_result()->set_output("done: " + query);
      (void)m->SendRunResult(r, "runtime:run_complete");
      // The query is recorded after the result was sent, so a test that sees n queries knows that
      // n results were already handed to their messengers. The lock is needed because messages of
      // different chats are handled on different workers.
      std::lock_guard lock(mu_);
      queries_.push_back(query);
    };
  }
  // Returns a copy taken under the lock, so a caller can walk it while further runs are still
  // being added.
  std::vector<std::string> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> queries_;
};

class LarkChannelTest : public ::testing::Test {
 protected:
  // The channel's tasks use the platforms, the runs and this fixture's address callback, so they
  // have to end before any member is destroyed. A test that already shut the channel down loses
  // nothing, since a second Shutdown does nothing.
  ~LarkChannelTest() override {
    if (channel) channel->Shutdown();
  }

  // Replaces a region's bot file in one move.
  void WriteBots(std::string_view region, const std::string& text) const {
    const std::string path = fmt::format("{}/{}.json", dir_, region);
    // The stream is a temporary that closes at the end of this statement, so the text is complete
    // before the rename. Writing straight to the final path would let the watcher read half a file
    // and log a failed reload the test did not cause.
    std::ofstream(path + ".new") << text;
    std::filesystem::rename(path + ".new", path);
  }

  // Each bot on the platform of its app id and region.
  void StartChannel(ChannelOptions opts = {}, GroupPolicy policy = {}) {
    store = *NewFileStore(dir_);
    // The channel asks this callback only because BaseURL stays empty. The region is part of the
    // key, so one app id can have a platform in each region, and a bot moved between files shows
    // up on the other one. A bot without a platform gets a loopback address, never the real
    // service.
    opts.BotBaseURL = [this](const BotConfig& b) {
      auto it = platforms.find(b.AppID + "/" + b.Region);
      return it != platforms.end() ? it->second->URL() : std::string("http://127.0.0.1:1");
    };
    channel = Channel::New(store, std::make_shared<router::Router>(), std::move(policy), std::move(opts));
    // The dispatcher has to be set before Start, as bots found in the files begin to receive
    // messages during it.
    channel->SetDispatcher(NewDispatcher(store, runs.Func(), nullptr, StreamConfig{}));
    ASSERT_TRUE(channel->Start().has_value());
  }

  // A platform for the app in that region.
  FakeLarkPlatform& Platform(const std::string& app_id, const std::string& region, const std::string& secret) {
    // A second call with the same app id and region destroys the earlier platform, and references
    // to it with it. Otherwise a returned reference stays good for the whole test, because the map
    // holds pointers.
    auto& p = platforms[app_id + "/" + region];
    p = std::make_unique<FakeLarkPlatform>(app_id, secret);
    return *p;
  }

  // An empty app id counts the message for all bots; otherwise only records whose app_id attribute
  // matches are counted.
  std::size_t Logged(std::string_view msg, std::string_view app_id = "") const {
    std::size_t n = 0;
    for (const auto& r : log.sink().Find(msg)) n += app_id.empty() || base::AttrText(r, "app_id") == app_id;
    return n;
  }
  // The n is a total since the test began, not a number of new records. To wait for further ones,
  // take the count first and add to it. Gives false when the limit passes.
  bool WaitLogged(std::string_view msg, std::string_view app_id, std::size_t n,
                  std::chrono::milliseconds limit = base::testing::kWaitLimit) const {
    return Eventually([&] { return Logged(msg, app_id) >= n; }, limit);
  }
  std::string LogText() const {
    std::string out;
    for (const auto& l : log.sink().Lines()) out += l + "\n";
    return out;
  }

  // Members are destroyed in reverse order, so the log capture goes last and the channel first.
  // The directory path is read from tmp_ and must stay declared after it.
  mutable base::ScopedCaptureLogger log;
  std::map<std::string, std::unique_ptr<FakeLarkPlatform>> platforms;
  base::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::shared_ptr<Store> store;
  Runs runs;
  std::shared_ptr<Channel> channel;
};

// One entry of a bot file; the doubled braces are literal ones to the formatter. Values go in
// unescaped, so they must not hold quotes or backslashes.
std::string botEntry(const std::string& app_id, const std::string& secret, const std::string& work_dir = "/w") {
  return fmt::format(R"({{"app_id":"{}","app_secret":"{}","agent_type":"mock-agent","work_dir":"{}"}})", app_id, secret,
                     work_dir);
}

// Keeps the real 5 s re-read period, hence the longer wait limit for states that a re-read brings.
TEST_F(LarkChannelTest, BotsAddedLaterAndCorrectedSecretsStartAtTheNextReread) {
  Platform("cli_a", "feishu", "good");
  StartChannel();
  EXPECT_EQ(Logged("lark_channel: no bots active yet; watching config for changes"), 1u);
  EXPECT_EQ(channel->BotCount(), 0u);

  WriteBots("feishu", "[" + botEntry("cli_a", "wrong") + "]");
  // The second failure is the point: the file did not change in between, so a further attempt
  // shows that a bot failing its check is not recorded as running.
  ASSERT_TRUE(
      WaitLogged("lark_channel: self-check failed (credential/connectivity), skipping bot", "cli_a", 2, kReread))
      << LogText();
  // At least two rather than exactly two, since another re-read may have begun by now.
  EXPECT_GE(Logged("lark_channel: new bot in config, starting", "cli_a"), 2u);
  EXPECT_EQ(
      base::AttrText(log.sink().Find("lark_channel: self-check failed (credential/connectivity), skipping bot")[0],
                     "region"),
      "feishu");
  EXPECT_EQ(channel->BotCount(), 0u);
  // The identity check comes before the bot channel runs, so a wrong secret opens no long
  // connection.
  EXPECT_EQ(platforms["cli_a/feishu"]->Connections(), 0);

  WriteBots("feishu", "[" + botEntry("cli_a", "good") + "]");
  ASSERT_TRUE(WaitLogged("lark_channel: bot connected", "cli_a", 1, kReread)) << LogText();
  const auto connected = log.sink().Find("lark_channel: bot connected")[0];
  EXPECT_EQ(base::AttrText(connected, "agent_type"), "mock-agent");
  EXPECT_EQ(base::AttrText(connected, "region"), "feishu");
  EXPECT_EQ(base::AttrText(connected, "bot_name"), "fake bot");
  EXPECT_EQ(channel->BotCount(), 1u);
  EXPECT_TRUE(platforms["cli_a/feishu"]->WaitConnected());
  EXPECT_TRUE(WaitLogged("lark_channel: ws ready", "cli_a", 1));
  // The notice comes once for each start, the failed ones included, so the two counts are compared
  // instead of a fixed number, which would depend on timing.
  EXPECT_EQ(Logged("lark_channel: agent_type has no backend yet; connecting anyway (messages get a not-ready reply "
                   "until one appears)",
                   "cli_a"),
            Logged("lark_channel: new bot in config, starting", "cli_a"));
  EXPECT_EQ(LogText().find("good"), std::string::npos) << "a secret was logged";
}

TEST_F(LarkChannelTest, RereadsRestartChangedBotsStopRemovedOnesAndSurviveABadFile) {
  Platform("cli_a", "feishu", "sa");
  Platform("cli_a", "lark", "sa");
  Platform("cli_b", "lark", "sb");
  WriteBots("feishu", "[" + botEntry("cli_a", "sa", "/one") + "]");
  WriteBots("lark", "[" + botEntry("cli_b", "sb") + "]");
  ChannelOptions opts;
  opts.ReloadInterval = 50ms;
  StartChannel(opts);
  ASSERT_EQ(channel->BotCount(), 2u) << LogText();
  EXPECT_EQ(base::AttrText(log.sink().Find("lark_channel: started")[0], "bot_count"), "2");
  FakeLarkPlatform& a = *platforms["cli_a/feishu"];
  FakeLarkPlatform& a_lark = *platforms["cli_a/lark"];
  FakeLarkPlatform& b = *platforms["cli_b/lark"];
  ASSERT_TRUE(WaitLogged("lark_channel: ws ready", "cli_a", 1) && WaitLogged("lark_channel: ws ready", "cli_b", 1));

  // Only the work directory changes: that bot alone restarts.
  WriteBots("feishu", "[" + botEntry("cli_a", "sa", "/two") + "]");
  // The first of the two came from Start, the second from the restart.
  ASSERT_TRUE(WaitLogged("lark_channel: bot connected", "cli_a", 2)) << LogText();
  EXPECT_EQ(Logged("lark_channel: bot config changed, restarting", "cli_a"), 1u);
  EXPECT_TRUE(a.WaitClose(1000));
  EXPECT_TRUE(a.WaitConnected(2));
  EXPECT_EQ(Logged("lark_channel: bot disconnected", "cli_b"), 0u);
  EXPECT_EQ(b.Connections(), 1);

  // Moved to the other region's file: while it is in both, the files do not
  // read and every bot is kept; then it restarts on that region's platform.
  WriteBots("lark", "[" + botEntry("cli_b", "sb") + "," + botEntry("cli_a", "sa", "/two") + "]");
  // Each failed re-read logs once, so two records mean that the bots outlived at least two reads
  // of the conflicting files.
  ASSERT_TRUE(WaitLogged("lark_channel: config reload failed, keeping current bots", "", 2)) << LogText();
  EXPECT_NE(base::AttrText(log.sink().Find("lark_channel: config reload failed, keeping current bots")[0], "err")
                .find("duplicate app_id cli_a in feishu.json and lark.json"),
            std::string::npos);
  EXPECT_EQ(channel->BotCount(), 2u);
  // Ends the duplicate. The region is part of the comparison of entries, so cli_a counts as
  // changed, not as removed and added, which is why the restart count below goes from 1 to 2.
  WriteBots("feishu", "[]");
  ASSERT_TRUE(a_lark.WaitConnected()) << LogText();
  ASSERT_TRUE(WaitLogged("lark_channel: bot connected", "cli_a", 3)) << LogText();
  EXPECT_EQ(base::AttrText(log.sink().Find("lark_channel: bot connected").back(), "region"), "lark");
  EXPECT_EQ(Logged("lark_channel: bot config changed, restarting", "cli_a"), 2u);
  // The Shutdown at the end expects a close on this connection, and a stop during the upgrade
  // would have none to close.
  ASSERT_TRUE(WaitLogged("lark_channel: ws ready", "cli_a", 3)) << LogText();
  EXPECT_EQ(channel->BotCount(), 2u);

  // A file that does not parse keeps every bot.
  const std::size_t failed = Logged("lark_channel: config reload failed, keeping current bots");
  WriteBots("lark", "[{");
  // The earlier failures ended when the files became readable again, so the count taken above is
  // steady, and two more can come only from this file.
  ASSERT_TRUE(WaitLogged("lark_channel: config reload failed, keeping current bots", "", failed + 2)) << LogText();
  EXPECT_EQ(channel->BotCount(), 2u);
  // One for the new work directory and one for the move to the other region; the unreadable file
  // added none.
  EXPECT_EQ(Logged("lark_channel: bot disconnected", "cli_a"), 2u);
  EXPECT_EQ(Logged("lark_channel: bot disconnected", "cli_b"), 0u);

  // Removed: stopped with a normal close.
  WriteBots("lark", "[" + botEntry("cli_a", "sa", "/two") + "]");
  ASSERT_TRUE(WaitLogged("lark_channel: bot removed from config", "cli_b", 1)) << LogText();
  ASSERT_TRUE(WaitLogged("lark_channel: bot disconnected", "cli_b", 1)) << LogText();
  EXPECT_TRUE(b.WaitClose(1000));
  EXPECT_EQ(channel->BotCount(), 1u);
  EXPECT_EQ(Logged("lark_channel: stop error"), 0u);
  EXPECT_EQ(Logged("lark_channel: sdk channel stopped unexpectedly"), 0u);

  channel->Shutdown();
  EXPECT_EQ(base::AttrText(log.sink().Find("lark_channel: shutting down")[0], "bot_count"), "1");
  EXPECT_TRUE(a_lark.WaitClose(1000));
  EXPECT_EQ(channel->BotCount(), 0u);
}

// The default policy applies: the two group messages mention the bot, as they must, and the direct
// ones need no mention.
TEST_F(LarkChannelTest, MessagesReachTheDispatcherShapedAndTheRepliesGoOutThroughTheBot) {
  FakeLarkPlatform& p = Platform("cli_a", "feishu", "sa");
  WriteBots("feishu", "[" + botEntry("cli_a", "sa") + "]");
  StartChannel();
  ASSERT_EQ(channel->BotCount(), 1u) << LogText();
  ASSERT_TRUE(p.WaitConnected());

  p.PushEvent(event("om_1", "oc_dm", "p2p", TextContent("hello")));
  p.PushEvent(event("om_2", "oc_g", "group", TextContent("@_user_1 deploy @_user_10"), {kBotMention, kOtherMention}));
  // One chat, in order: the topic message is handled before the marker.
  p.PushEvent(event("om_3", "oc_t", "topic", TextContent("ignored")));
  p.PushEvent(event("om_4", "oc_t", "p2p", TextContent("marker")));
  p.PushEvent(event("om_5", "oc_post", "group", R"({"title":"Plan","content":[[{"tag":"text","text":"step one"}]]})",
                    {kBotMention}, "post"));
  // Five events give four runs. The marker's run proves the topic message was already handled, so
  // its absence from the queries is no matter of timing.
  ASSERT_TRUE(Eventually([&] { return runs.Queries().size() >= 4; })) << LogText();
  const auto queries = runs.Queries();
  // Compared as sets, because different chats have no order among each other.
  EXPECT_EQ(std::set<std::string>(queries.begin(), queries.end()),
            (std::set<std::string>{"hello", "deploy @_user_10", "marker", "Plan\nstep one"}));
  // All five are acknowledged, including the topic message that led to no run.
  EXPECT_TRUE(p.WaitAcks(5));

  // Each reply is a card in its chat, sent with the bot's token.
  ASSERT_TRUE(p.Rest().WaitForCalls("POST", "/open-apis/im/v1/messages", 4)) << LogText();
  std::set<std::string> chats;
  for (const auto& c : p.Rest().CallsTo("POST", "/open-apis/im/v1/messages")) {
    chats.insert(base::GetString(c.json, "receive_id"));
  }
  EXPECT_EQ(chats, (std::set<std::string>{"oc_dm", "oc_g", "oc_t", "oc_post"}));
}

// Only the upgrade is refused, so the identity check passes and the bot is recorded before its
// connection ends.
TEST_F(LarkChannelTest, AConnectionEndingOnItsOwnIsLoggedOnceAndTheBotKeptUntilItsEntryChanges) {
  FakeLarkPlatform& p = Platform("cli_a", "feishu", "sa");
  p.RefuseUpgrades(514, "514", "1000040350", "too many connections");
  WriteBots("feishu", "[" + botEntry("cli_a", "sa", "/one") + "]");
  ChannelOptions opts;
  opts.ReloadInterval = 50ms;
  StartChannel(opts);
  ASSERT_TRUE(WaitLogged("lark_channel: sdk channel stopped unexpectedly", "cli_a", 1)) << LogText();
  EXPECT_EQ(channel->BotCount(), 1u);
  EXPECT_GE(Logged("lark_channel: ws error", "cli_a"), 1u);

  // Re-reads of an unchanged file leave it as it is.
  const std::size_t reloads = log.sink().Find("lark_channel: bot connected").size();
  WriteBots("lark", "[{");
  ASSERT_TRUE(WaitLogged("lark_channel: config reload failed, keeping current bots", "", 1)) << LogText();
  WriteBots("lark", "[]");
  // Must come before the entry changes, or the restarted bot would be refused as well.
  p.AcceptUpgrades();
  WriteBots("feishu", "[" + botEntry("cli_a", "sa", "/two") + "]");
  ASSERT_TRUE(WaitLogged("lark_channel: bot connected", "cli_a", reloads + 1)) << LogText();
  ASSERT_TRUE(p.WaitConnected());
  EXPECT_EQ(Logged("lark_channel: sdk channel stopped unexpectedly", "cli_a"), 1u);
}

TEST_F(LarkChannelTest, TheConnectionsLifeIsLoggedUnderTheBotsAppID) {
  FakeLarkPlatform& p = Platform("cli_a", "feishu", "sa");
  p.SetClientConfig({.ReconnectCount = -1, .ReconnectInterval = 1, .ReconnectNonce = 1, .PingInterval = 120});
  WriteBots("feishu", "[" + botEntry("cli_a", "sa") + "]");
  ChannelOptions opts;
  // One second of the connection's periods lasts 50 ms here, so the reconnect interval of 1 passes
  // in 50 ms.
  opts.TuneBot = [](larkbot::Options& o) { o.Second = 50ms; };
  StartChannel(opts);
  ASSERT_TRUE(p.WaitConnected());
  ASSERT_TRUE(WaitLogged("lark_channel: ws ready", "cli_a", 1)) << LogText();

  // Lost, then a refused attempt, then back.
  p.RefuseUpgrades(503);
  // The refusal is in place before the drop; otherwise the first attempt could succeed and no
  // error would be logged.
  p.Drop();
  ASSERT_TRUE(WaitLogged("lark_channel: ws disconnected", "cli_a", 1)) << LogText();
  ASSERT_TRUE(WaitLogged("lark_channel: ws reconnecting", "cli_a", 1)) << LogText();
  ASSERT_TRUE(WaitLogged("lark_channel: ws error", "cli_a", 1)) << LogText();
  EXPECT_FALSE(base::AttrText(log.sink().Find("lark_channel: ws error")[0], "err").empty());
  EXPECT_EQ(log.sink().Find("lark_channel: ws error")[0].level, base::Level::kError);
  p.AcceptUpgrades();
  ASSERT_TRUE(WaitLogged("lark_channel: ws reconnected", "cli_a", 1)) << LogText();
  EXPECT_TRUE(p.WaitConnected(2));
  // Coming back is logged as a reconnect, so the ready record stays at one although the platform
  // has seen two connections.
  EXPECT_EQ(Logged("lark_channel: ws ready", "cli_a"), 1u);
  EXPECT_EQ(Logged("lark_channel: sdk channel stopped unexpectedly"), 0u);
}

TEST_F(LarkChannelTest, ShutdownBeforeStartDoesNothingAndAfterItStopsEveryBot) {
  {
    // Neither a router nor a dispatcher is needed, as this channel never starts.
    auto idle = Channel::New(*NewFileStore(dir_), nullptr, {});
    idle->Shutdown();
    EXPECT_EQ(Logged("lark_channel: shutting down"), 0u);
  }
  std::string bots;
  for (const char* id : {"cli_a", "cli_b", "cli_c"}) {
    Platform(id, "feishu", "s");
    bots += (bots.empty() ? "" : ",") + botEntry(id, "s");
  }
  WriteBots("feishu", "[" + bots + "]");
  StartChannel();
  ASSERT_EQ(channel->BotCount(), 3u) << LogText();
  // Connected on the bots' side too: a stop during the upgrade has no
  // connection to close yet.
  for (const char* id : {"cli_a", "cli_b", "cli_c"}) ASSERT_TRUE(WaitLogged("lark_channel: ws ready", id, 1)) << id;

  channel->Shutdown();
  EXPECT_EQ(base::AttrText(log.sink().Find("lark_channel: shutting down")[0], "bot_count"), "3");
  // Counted without waiting: Shutdown returns only after the bots' tasks have ended.
  EXPECT_EQ(Logged("lark_channel: bot disconnected"), 3u);
  for (auto& [key, p] : platforms) EXPECT_TRUE(p->WaitClose(1000)) << key;
  EXPECT_EQ(channel->BotCount(), 0u);
  channel->Shutdown();  // once more: nothing
  EXPECT_EQ(log.sink().Find("lark_channel: shutting down").size(), 1u);
  EXPECT_EQ(Logged("lark_channel: sdk channel stopped unexpectedly"), 0u);
}

}  // namespace
}  // namespace corvane::larkchannel
