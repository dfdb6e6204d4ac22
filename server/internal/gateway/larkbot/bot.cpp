// BotChannel: a larkws::Client whose handler gates and normalises each
// event and queues it for its chat; per chat one worker task at a time,
// started by the first message of an idle chat and ended when the chat's
// queue is empty. Everything the workers and the connection share (the
// queues, the stop flag, the bot's open id, the handler) is under `mu`.
#include "server/internal/gateway/larkbot/bot.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "server/internal/gateway/chatchannel/dedup.h"
#include "server/internal/gateway/httpclient/client.h"
#include "server/pkg/base/duration.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/task.h"

namespace corvane::larkbot {

using base::ErrorCode;
using base::Fail;
using base::Json;
using base::Result;

namespace {

constexpr auto kPostTimeout = std::chrono::seconds(30);
constexpr std::string_view kMentionAll = "@_all";

// The content JSON of `ev`, an empty object when it is none.
Json parseContent(const std::string& content) {
  auto parsed = base::ParseJSON(content);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

std::string imagePlaceholder(std::string_view key) { return fmt::format("![image]({})", key); }

// A post's text: the title, then a line per paragraph of its text, link and
// markdown elements, images as placeholders. The channel reads posts more
// closely itself; this is what a handler without that reading still gets.
std::string postText(const Json& post, std::vector<Resource>& resources) {
  const Json* body = &post;
  if (base::FindMember(post, "content") == nullptr) {
    // The form with one member per locale.
    for (const auto& [locale, value] : post.items()) {
      if (value.is_object() && base::FindMember(value, "content") != nullptr) {
        body = &value;
        break;
      }
    }
  }
  std::vector<std::string> lines;
  if (std::string title = base::GetString(*body, "title"); !title.empty()) lines.push_back(std::move(title));
  const Json* paragraphs = base::FindMember(*body, "content");
  if (paragraphs != nullptr && paragraphs->is_array()) {
    for (const Json& paragraph : *paragraphs) {
      if (!paragraph.is_array()) continue;
      std::string line;
      for (const Json& el : paragraph) {
        const std::string tag = base::GetString(el, "tag");
        if (tag == "text" || tag == "a" || tag == "md") {
          line += base::GetString(el, "text");
        } else if (tag == "img") {
          const std::string key = base::GetString(el, "image_key");
          if (key.empty()) continue;
          line += imagePlaceholder(key);
          resources.push_back({"image", key, ""});
        }
      }
      lines.push_back(std::move(line));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The handler's content and resources of an event. Placeholders carry keys
// only: a file name may hold ">" and would end the tag early.
void normalize(const larkws::MessageEvent& ev, std::string& content, std::vector<Resource>& resources) {
  const Json c = parseContent(ev.Content);
  const std::string& type = ev.MessageType;
  auto media = [&](std::string_view tag, std::string_view resource_type, bool named) {
    const std::string key = base::GetString(c, "file_key");
    if (key.empty()) return;
    content = fmt::format("<{} key=\"{}\"/>", tag, key);
    resources.push_back({std::string(resource_type), key, named ? base::GetString(c, "file_name") : ""});
  };
  if (type == "text") {
    content = base::GetString(c, "text");
  } else if (type == "image") {
    const std::string key = base::GetString(c, "image_key");
    if (key.empty()) return;
    content = imagePlaceholder(key);
    resources.push_back({"image", key, ""});
  } else if (type == "file") {
    media("file", "file", true);
  } else if (type == "audio") {
    media("audio", "audio", false);
  } else if (type == "media") {
    media("video", "video", true);
  } else if (type == "sticker") {
    media("sticker", "sticker", false);
  } else if (type == "post") {
    content = postText(c, resources);
  }
}

// create_time (milliseconds since the epoch, as a string); none when it is
// no number. Kept in milliseconds: any int64 the platform sends compares
// without overflow.
std::optional<int64_t> createTimeMillis(std::string_view ms) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), n);
  if (ec != std::errc{} || end != ms.data() + ms.size()) return std::nullopt;
  return n;
}

template <class D>
int64_t millis(D d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

chatchannel::DedupSet::Options seenOptions(const Options& o) {
  chatchannel::DedupSet::Options d;
  d.max_entries = o.SeenLimit;
  return d;
}

}  // namespace

larkws::PostFunc HTTPPost() {
  auto conns = std::make_shared<httpclient::Connections>();
  return [conns](const base::Context& ctx, const std::string& url, const larkws::HTTPHeaders& headers,
                 const std::string& body) -> Result<larkws::HTTPResponse> {
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    req.timeout = kPostTimeout;
    for (const auto& [name, value] : headers) req.headers.push_back(name + ": " + value);
    auto resp = httpclient::Do(ctx, req, conns.get());
    if (!resp) return Fail(resp.error());
    if (!resp->complete) return Fail(resp->error_code, "read answer: {}", resp->error);
    return larkws::HTTPResponse{static_cast<int>(resp->status), std::move(resp->body)};
  };
}

// The long connection's view of the channel.
class Events final : public larkws::EventHandler {
 public:
  explicit Events(BotChannel::Impl* impl) : impl_(impl) {}
  void OnMessage(larkws::MessageEvent ev) override;
  void OnReady() override;
  void OnError(const base::Error& err) override;
  void OnDisconnected() override;
  void OnReconnecting() override;
  void OnReconnected() override;

 private:
  BotChannel::Impl* impl_;  // outlives the client, which it owns
};

struct BotChannel::Impl {
  explicit Impl(Options o)
      : opts(std::move(o)),
        log(base::DefaultLogger().With({{"app_id", opts.AppID}})),
        seen("larkbot", seenOptions(opts)) {
    larkws::Options wo;
    wo.Domain = opts.BaseURL;
    wo.AppID = opts.AppID;
    wo.AppSecret = opts.AppSecret;
    wo.Post = opts.Post ? opts.Post : HTTPPost();
    wo.Handler = std::make_shared<Events>(this);
    wo.Config = opts.Config;
    wo.Second = opts.Second;
    ws = std::make_unique<larkws::Client>(std::move(wo));
  }

  // The reason `ev` is dropped, or "" to deliver it.
  std::string_view dropReason(const larkws::MessageEvent& ev);
  void accept(larkws::MessageEvent ev);
  void work(const std::string& chat_id);
  void closeQueues();
  // Calls the hook `pick` chooses, outside the lock.
  template <class F, class... Args>
  void hook(F pick, const Args&... args) {
    decltype(pick(hooks)) f;
    {
      std::lock_guard lock(mu);
      f = pick(hooks);
    }
    if (f) f(args...);
  }

  const Options opts;
  base::Logger log;
  chatchannel::DedupSet seen;

  std::mutex mu;
  std::function<void(Message)> handler;                        // guarded by mu
  Hooks hooks;                                                 // guarded by mu
  std::string bot_open_id;                                     // guarded by mu
  bool closed = false;                                         // guarded by mu; no more deliveries
  std::unordered_map<std::string, std::deque<Message>> chats;  // guarded by mu; a chat with a worker

  base::TaskGroup workers;
  std::unique_ptr<larkws::Client> ws;  // last: its tasks call into the above
};

void Events::OnMessage(larkws::MessageEvent ev) { impl_->accept(std::move(ev)); }
void Events::OnReady() {
  impl_->hook([](const Hooks& h) { return h.Ready; });
}
void Events::OnError(const base::Error& err) {
  impl_->hook([](const Hooks& h) { return h.Error; }, err);
}
void Events::OnDisconnected() {
  impl_->hook([](const Hooks& h) { return h.Disconnected; });
}
void Events::OnReconnecting() {
  impl_->hook([](const Hooks& h) { return h.Reconnecting; });
}
void Events::OnReconnected() {
  impl_->hook([](const Hooks& h) { return h.Reconnected; });
}

std::string_view BotChannel::Impl::dropReason(const larkws::MessageEvent& ev) {
  std::string bot;
  {
    std::lock_guard lock(mu);
    bot = bot_open_id;
  }
  if (!bot.empty() && ev.SenderOpenID == bot) return "own message";
  if (auto created = createTimeMillis(ev.CreateTime)) {
    const auto now = opts.Now ? opts.Now() : std::chrono::system_clock::now();
    if (*created < millis(now.time_since_epoch()) - millis(opts.StaleAge)) return "stale";
  }
  if (ev.ChatType == "group") {
    const Policy& p = opts.policy;
    if (!p.GroupAllowlist.empty() &&
        std::find(p.GroupAllowlist.begin(), p.GroupAllowlist.end(), ev.ChatID) == p.GroupAllowlist.end()) {
      return "group not in allowlist";
    }
    bool all = false;
    bool me = false;
    for (const larkws::Mention& m : ev.Mentions) {
      if (m.Key == kMentionAll) all = true;
      if (!bot.empty() && m.OpenID == bot) me = true;
    }
    if (all && !p.RespondToMentionAll) return "mention of everyone not answered";
    if (p.RequireMention && !me && !all) return "bot not mentioned";
  }
  if (seen.IsDuplicate(ev.MessageID)) return "duplicate";
  return "";
}

void BotChannel::Impl::accept(larkws::MessageEvent ev) {
  if (const std::string_view reason = dropReason(ev); !reason.empty()) {
    log.Debug("larkbot: message dropped", {{"reason", std::string(reason)},
                                           {"message_id", ev.MessageID},
                                           {"chat_id", ev.ChatID},
                                           {"chat_type", ev.ChatType}});
    return;
  }
  Message m;
  normalize(ev, m.Content, m.Resources);
  m.MessageID = std::move(ev.MessageID);
  m.ChatID = std::move(ev.ChatID);
  m.ChatType = std::move(ev.ChatType);
  m.MessageType = std::move(ev.MessageType);
  m.Mentions = std::move(ev.Mentions);
  m.Raw = std::move(ev.Raw);

  const std::string chat_id = m.ChatID;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    auto [it, idle] = chats.try_emplace(chat_id);
    if (it->second.size() >= opts.ChatQueueLimit) {
      log.Warn(
          "larkbot: chat queue full, message dropped",
          {{"chat_id", chat_id}, {"message_id", m.MessageID}, {"queued", static_cast<int64_t>(it->second.size())}});
      return;
    }
    it->second.push_back(std::move(m));
    if (!idle) return;  // the chat's worker takes it
  }
  if (auto r = workers.Go([this, chat_id] { work(chat_id); }); !r) {
    log.Error("larkbot: chat worker not started, messages dropped", {{"chat_id", chat_id}, {"err", r.error()}});
    std::lock_guard lock(mu);
    chats.erase(chat_id);
  }
}

void BotChannel::Impl::work(const std::string& chat_id) {
  for (;;) {
    Message m;
    std::function<void(Message)> h;
    {
      std::lock_guard lock(mu);
      auto it = chats.find(chat_id);
      if (it == chats.end()) return;  // dropped by a stop
      if (it->second.empty() || closed) {
        chats.erase(it);
        return;
      }
      m = std::move(it->second.front());
      it->second.pop_front();
      h = handler;
    }
    if (h) h(std::move(m));
  }
}

// No more deliveries; what is queued is dropped, the running handlers finish.
void BotChannel::Impl::closeQueues() {
  std::lock_guard lock(mu);
  closed = true;
  for (auto& [id, queue] : chats) queue.clear();
}

std::shared_ptr<BotChannel> BotChannel::New(Options opts) {
  return std::shared_ptr<BotChannel>(new BotChannel(std::move(opts)));
}

BotChannel::BotChannel(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

BotChannel::~BotChannel() {
  impl_->ws->Stop();
  impl_->closeQueues();
  impl_->workers.Wait();
}

void BotChannel::SetHandler(std::function<void(Message)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void BotChannel::SetHooks(Hooks hooks) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks = std::move(hooks);
}

std::optional<larkapi::BotIdentity> BotChannel::Identity(const base::Context& ctx) {
  if (!impl_->opts.API) return std::nullopt;
  auto info = impl_->opts.API->BotInfo(ctx);
  if (!info) {
    impl_->log.Debug("larkbot: bot info failed", {{"err", info.error()}});
    return std::nullopt;
  }
  if (info->OpenID.empty()) {
    impl_->log.Debug("larkbot: bot info without open id");
    return std::nullopt;
  }
  std::lock_guard lock(impl_->mu);
  impl_->bot_open_id = info->OpenID;
  return *info;
}

Result<> BotChannel::Start(const base::Context& ctx) {
  const std::shared_ptr<BotChannel> self = shared_from_this();  // the workers use it until they end
  Result<> r;
  {
    // The end of the context stops deliveries at once, as Stop does.
    auto done = ctx.OnDone([this] { impl_->closeQueues(); });
    r = impl_->ws->Start(ctx);
  }
  impl_->closeQueues();
  impl_->workers.Wait();
  return r;
}

Result<> BotChannel::Stop(std::chrono::nanoseconds deadline) {
  impl_->ws->Stop();
  impl_->closeQueues();
  if (!impl_->workers.WaitFor(deadline)) {
    return Fail(ErrorCode::kDeadlineExceeded, "larkbot: message handlers still running after {}",
                base::FormatDuration(deadline));
  }
  return {};
}

Result<larkapi::SendResult> BotChannel::Send(const base::Context& ctx, const larkapi::SendRequest& req) {
  if (!impl_->opts.API) return Fail(ErrorCode::kInvalidArgument, "larkbot: no API client");
  return impl_->opts.API->Send(ctx, req);
}

Result<std::shared_ptr<larkapi::StreamController>> BotChannel::Stream(const base::Context& ctx,
                                                                      const larkapi::SendRequest& req) {
  if (!impl_->opts.API) return Fail(ErrorCode::kInvalidArgument, "larkbot: no API client");
  return impl_->opts.API->Stream(ctx, req);
}

const std::shared_ptr<larkapi::Client>& BotChannel::API() const { return impl_->opts.API; }

}  // namespace corvane::larkbot
