/*
 * Plays the platform for tests: an HTTP server on a local port that gives out tokens, takes
 * messages and cards, and records what it was sent. serve() runs for each request; it builds a
 * Call, lets a route set by the test answer alone, or else notes the arrival, waits out the delay
 * and hands over to answer(). answer() checks the token, then the test's script, then the built-in
 * routes. The setters may be used while requests run, since they and the handlers share their
 * state under mu_.
 */
#include "server/internal/gateway/larkapi/fake_lark_server.h"

#include <fmt/format.h>

#include "server/pkg/base/testing/wait.h"

namespace corvane::larkapi::testing {

using base::Json;

namespace {

// serve() and answer() treat this path apart: its requests are counted, but neither delayed nor
// listed among arrivals or calls.
constexpr std::string_view kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
constexpr std::string_view kMessages = "/open-apis/im/v1/messages";
constexpr std::string_view kCards = "/open-apis/cardkit/v1/cards";

// Only the body; the HTTP status is set by the caller, through answer()'s `status`.
Json refusal(int64_t code, std::string_view msg) {
  return Json{{"code", code}, {"msg", msg}, {"data", Json::object()}};
}
Json ok(Json data) { return Json{{"code", 0}, {"msg", "success"}, {"data", std::move(data)}}; }

// Splits before it unescapes, so that an escaped slash stays within its segment: "/a/k%2F..%2Fx"
// gives "a" and "k/../x". A segment that cannot be unescaped becomes "?", and a trailing slash
// adds an empty last one.
std::vector<std::string> segments(std::string_view raw_path) {
  std::vector<std::string> out;
  while (!raw_path.empty()) {
    if (raw_path.front() == '/') raw_path.remove_prefix(1);
    const std::size_t slash = raw_path.find('/');
    out.push_back(httpserver::Unescape(raw_path.substr(0, slash), false).value_or("?"));
    raw_path.remove_prefix(slash == std::string_view::npos ? raw_path.size() : slash);
  }
  return out;
}

}  // namespace

FakeLarkServer::FakeLarkServer(std::string app_id, std::string app_secret)
    : app_id_(std::move(app_id)), app_secret_(std::move(app_secret)) {
  server_ = std::make_unique<httpserver::Server>(
      [this](httpserver::Request& req, httpserver::ResponseWriter& w) { serve(req, w); },
      httpserver::Options{.body_limit = 4 << 20});
  // Port 0 lets the system pick a free one, so servers of parallel tests don't collide; URL()
  // reads back the port chosen.
  if (auto listening = server_->Listen("127.0.0.1", 0); !listening) {
    throw std::runtime_error("fake lark server: " + listening.error().text());
  }
}

// The handler uses `this`, so the server is stopped in the destructor's body, while all members
// still exist.
FakeLarkServer::~FakeLarkServer() { server_->Stop(); }

std::string FakeLarkServer::URL() const { return fmt::format("http://127.0.0.1:{}", server_->Port()); }

// Sets what later token answers claim as their lifetime. The fake does not age its tokens: one
// stays valid until ExpireTokens.
void FakeLarkServer::SetTokenExpire(int64_t seconds) {
  std::lock_guard lock(mu_);
  token_expire_ = seconds;
}
void FakeLarkServer::ExpireTokens() {
  std::lock_guard lock(mu_);
  valid_tokens_.clear();
}
void FakeLarkServer::SetTokenRefusal(int64_t code) {
  std::lock_guard lock(mu_);
  token_refusal_ = code;
}
// Tokens are still given out, but refused when used, so a client's retry with a fresh token fails
// as well.
void FakeLarkServer::SetRejectAllTokens(bool reject) {
  std::lock_guard lock(mu_);
  reject_all_ = reject;
}
int FakeLarkServer::TokenFetches() const {
  std::lock_guard lock(mu_);
  return token_fetches_;
}
// The function is called with mu_ held, so it must not call back into this object.
void FakeLarkServer::SetScript(std::function<std::optional<Refusal>(const Call&)> refuse) {
  std::lock_guard lock(mu_);
  refuse_ = std::move(refuse);
}
void FakeLarkServer::SetDelay(std::function<std::chrono::milliseconds(const Call&)> delay) {
  std::lock_guard lock(mu_);
  delay_ = std::move(delay);
}
// A route matches the exact path under any method and replaces everything else for it: no token
// check, no delay, and no entry in Calls() or Arrivals().
void FakeLarkServer::SetRoute(std::string path, std::function<RawAnswer(const Call&)> route) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = std::move(route);
}
void FakeLarkServer::AddResource(const std::string& file_key, std::string bytes) {
  std::lock_guard lock(mu_);
  resources_[file_key] = std::move(bytes);
}
void FakeLarkServer::SetBotInfo(std::string open_id, std::string name) {
  std::lock_guard lock(mu_);
  bot_open_id_ = std::move(open_id);
  bot_name_ = std::move(name);
}

void FakeLarkServer::SetEmptyCardIDs(bool empty) {
  std::lock_guard lock(mu_);
  empty_card_ids_ = empty;
}

std::vector<Call> FakeLarkServer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Includes calls still waiting in their delay, which Calls() doesn't show yet.
std::vector<Call> FakeLarkServer::Arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

// Calls() returns a copy, so its entries can be moved out without touching the record.
std::vector<Call> FakeLarkServer::CallsTo(const std::string& method, const std::string& prefix) const {
  std::vector<Call> out;
  for (Call& c : Calls()) {
    if (c.method == method && c.path.starts_with(prefix)) out.push_back(std::move(c));
  }
  return out;
}

bool FakeLarkServer::WaitForCalls(const std::string& method, const std::string& prefix, std::size_t n) const {
  return base::testing::Eventually([&] { return CallsTo(method, prefix).size() >= n; });
}

void FakeLarkServer::serve(httpserver::Request& req, httpserver::ResponseWriter& w) {
  Call c{req.method, req.path, segments(req.raw_path), req.raw_query, req.headers.Get("Authorization"),
         req.body,   Json(),   req.headers.All()};
  if (!req.body.empty()) {
    // A body that isn't JSON leaves c.json null; its text is still in c.body.
    if (auto parsed = base::ParseJSON(req.body)) c.json = std::move(*parsed);
  }
  std::function<std::chrono::milliseconds(const Call&)> delay;
  std::function<RawAnswer(const Call&)> route;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the route runs without the lock and may take its time or use the fake's
    // other methods.
    if (auto it = routes_.find(c.path); it != routes_.end()) route = it->second;
  }
  if (route) {
    RawAnswer a = route(c);
    w.Header().Set("Content-Type", a.content_type);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Copied for the same reason: waiting under mu_ would hold up other calls and block a test
    // that polls Arrivals().
    delay = delay_;
    if (c.path != kTokenPath) arrivals_.push_back(c);
  }
  // The platform's latency, cut short when the client goes away.
  if (delay && c.path != kTokenPath) {
    if (const auto d = delay(c); d.count() > 0) req.ctx.WaitFor(d);
  }
  int status = 200;
  Json body = answer(c, status);
  // answer() returns a bare string only for a resource; its other answers are objects. The bytes
  // go out as they are, not through the JSON writer.
  if (status == 200 && body.is_string()) {  // resource bytes
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(body.get_ref<const std::string&>());
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(base::WriteJSON(body));
}

// Holds mu_ throughout, so concurrent calls are answered one after another and each sees the state
// the previous one left.
Json FakeLarkServer::answer(const Call& c, int& status) {
  std::lock_guard lock(mu_);
  if (c.path == kTokenPath) {
    // Counted before the checks, so refused token requests are included.
    ++token_fetches_;
    // The comma operator sets the status first and then returns the refusal; the same form is used
    // further down.
    if (c.method != "POST") return status = 405, refusal(1, "method");
    if (token_refusal_ != 0) return status = 400, refusal(token_refusal_, "token refused");
    if (base::GetString(c.json, "app_id") != app_id_ || base::GetString(c.json, "app_secret") != app_secret_) {
      return status = 400, refusal(10014, "app secret invalid");
    }
    // Tokens, messages and cards draw on one counter: after a first token "t-1" the first message
    // is "om_2". Tests should check the prefix, not the number.
    std::string token = fmt::format("t-{}", ++next_id_);
    valid_tokens_.insert(token);
    return Json{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}, {"expire", token_expire_}};
  }
  // Recorded before the token check, so a refused attempt and its retry both show up.
  calls_.push_back(c);
  const std::string bearer = c.authorization.starts_with("Bearer ") ? c.authorization.substr(7) : "";
  if (reject_all_ || !valid_tokens_.contains(bearer)) {
    return status = 400, refusal(99991663, "Invalid access token for authorization.");
  }
  if (refuse_) {
    // Runs before the routes, so a scripted refusal leaves the cards and their sequence numbers as
    // they were.
    if (auto r = refuse_(c)) return status = r->status, refusal(r->code, r->msg);
  }
  const std::vector<std::string>& seg = c.segments;
  // /open-apis/im/v1/messages[/{id}[/resources/{key}]]
  if (c.path == kMessages && c.method == "POST") {
    return ok(Json{{"message_id", fmt::format("om_{}", ++next_id_)}});
  }
  // Five segments: the four of the messages path and the id, which is not checked against the
  // messages sent.
  if (c.path.starts_with(std::string(kMessages) + "/") && seg.size() == 5 && c.method == "PATCH") {
    return ok(Json::object());
  }
  if (seg.size() == 7 && seg[5] == "resources" && c.method == "GET") {
    auto it = resources_.find(seg[6]);
    if (it == resources_.end()) return status = 400, refusal(234003, "File not in msg.");
    return Json(it->second);
  }
  if (c.path == "/open-apis/bot/v3/info" && c.method == "GET") {
    return Json{{"code", 0}, {"msg", "ok"}, {"bot", Json{{"app_name", bot_name_}, {"open_id", bot_open_id_}}}};
  }
  // /open-apis/cardkit/v1/cards[/{id}/elements/{el}/content | /{id}/settings]
  if (c.path == kCards && c.method == "POST") {
    // A success without a usable id, and no card is stored.
    if (empty_card_ids_) return ok(Json{{"card_id", ""}});
    std::string id = fmt::format("card_{}", ++next_id_);
    cards_[id] = Card{};
    return ok(Json{{"card_id", id}});
  }
  if (c.path.starts_with(std::string(kCards) + "/") && seg.size() >= 5) {
    auto it = cards_.find(seg[4]);
    if (it == cards_.end()) return status = 400, refusal(300301, "card not found");
    Card& card = it->second;
    const int64_t seq = base::GetInt(c.json, "sequence");
    // Counted from "open-apis" as 0, the card id is segment 4, so /{id}/elements/{el}/content has
    // eight segments and /{id}/settings six.
    const bool content = seg.size() == 8 && seg[5] == "elements" && seg[7] == "content" && c.method == "PUT";
    const bool settings = seg.size() == 6 && seg[5] == "settings" && c.method == "PATCH";
    if (!content && !settings) return status = 404, refusal(404, "no such route");
    // Must rise with each accepted update of a card, gaps allowed: after 3, another 3 is refused
    // and 5 passes. Both kinds of update share the number.
    if (seq <= card.last_seq) return status = 400, refusal(300317, "sequence number compare failed");
    if (content && !card.streaming) return status = 400, refusal(300309, "streaming mode is closed");
    // Reached only when the update is accepted, so a refused one does not use up its number.
    card.last_seq = seq;
    if (settings) {
      // The settings are JSON text inside a string and need a parse of their own.
      auto parsed = base::ParseJSON(base::GetString(c.json, "settings"));
      if (parsed) {
        const Json* config = base::FindMember(*parsed, "config");
        // Without a streaming_mode the card keeps its present mode.
        if (config != nullptr) card.streaming = base::GetBool(*config, "streaming_mode", card.streaming);
      }
    }
    return ok(Json::object());
  }
  return status = 404, refusal(404, "no such route");
}

}  // namespace corvane::larkapi::testing
