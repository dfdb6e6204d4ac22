/*
 * Sends and edits chat messages, reads the bot's identity and downloads message attachments
 * through the Lark and Feishu web API. Calls run inside withToken, which supplies a cached tenant
 * token and repeats a call once if the answer's code refuses that token. Trouble shows in two
 * layers: a failed Result when no usable answer came, and a non-zero code inside an answer, which
 * Send, Patch and BotInfo turn into an error carrying a CodeError. Long posts are split into
 * several messages before sending. A stream shares ownership of the client and replaces the
 * content of one sent card, one edit at a time.
 */
#include "server/internal/gateway/larkapi/client.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "server/internal/gateway/httpclient/client.h"
#include "server/pkg/base/utf8.h"
#include "server/pkg/base/uuid.h"

namespace corvane::larkapi {

using base::Fail;
using base::Json;
using base::Result;

// Only the exact text "lark" selects the Lark address; every other region, the empty one included,
// gets Feishu.
std::string_view BaseURLForRegion(std::string_view region) { return region == "lark" ? kLarkBaseURL : kFeishuBaseURL; }

// Codes that mean the token was refused, not the request; withToken fetches a new token for these
// and hands other codes to its caller.
bool IsAccessTokenCode(int64_t code) {
  return code == kErrTenantAccessTokenInvalid || code == kErrAppAccessTokenInvalid || code == kErrAccessTokenInvalid;
}

namespace {

constexpr std::string_view kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
constexpr std::string_view kMessagesPath = "/open-apis/im/v1/messages";
// A token is renewed this long before the platform lets it expire.
constexpr auto kTokenRenewMargin = std::chrono::minutes(3);
constexpr std::size_t kMaxJSONAnswerBytes = 10 << 20;
// 100 MiB for attachments, in place of the 10 MiB that jsonRequest sets for other answers.
constexpr std::size_t kMaxResourceBytes = 100 << 20;

}  // namespace

// Works byte by byte and keeps only letters, digits and "-_.~". "a/b" becomes "a%2Fb", so an id
// cannot add a path segment, nor can a query value add a parameter.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    // Plain char may be signed, and a byte from 0x80 up would then be formatted as a negative
    // number.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

// The text is formatted before msg is moved into the detail. The detail lets a caller read the
// code without parsing the text.
base::Error codeError(std::string_view step, int64_t code, std::string msg) {
  base::Error e = base::Errorf("{}: code={} msg={}", step, code, msg);
  return e.WithDetail(CodeError{code, std::move(msg)});
}

// The answer's object, or an error naming the call; never the body itself,
// which could echo what was sent.
Result<Answer> readAnswer(std::string_view method, std::string_view path, const httpclient::Response& resp) {
  // Checked before parsing, as a body that was cut short would otherwise be reported as bad JSON.
  if (!resp.complete) return Fail(resp.error_code, "{} {}: read answer: {}", method, path, resp.error);
  auto parsed = base::ParseJSON(resp.body);
  if (!parsed || !parsed->is_object()) {
    return Fail(base::ErrorCode::kUnavailable, "{} {}: HTTP {}: answer is not a JSON object", method, path,
                resp.status);
  }
  Answer a;
  a.code = base::GetInt(*parsed, "code");
  a.msg = base::GetString(*parsed, "msg");
  // Moved last, because code and msg are read from the same object.
  a.body = std::move(*parsed);
  return a;
}

// The post content of one piece of markdown.
std::string postContent(std::string_view md) {
  // The outer array lists paragraphs and the inner one the elements of a paragraph. The result is
  // JSON text, not an object, because a message carries its content as a string.
  Json para = Json::array({Json::array({Json{{"tag", "md"}, {"text", md}}})});
  return base::WriteJSON(Json{{"zh_cn", Json{{"title", ""}, {"content", para}}}});
}

Json messageBody(std::string_view chat_id, std::string_view msg_type, std::string content, std::string uuid) {
  return Json{
      {"receive_id", chat_id}, {"msg_type", msg_type}, {"content", std::move(content)}, {"uuid", std::move(uuid)}};
}

// Bytes `s` adds to a message body once as markdown in the post content and
// again as that content's string.
std::size_t postCost(std::string_view s) {
  // Measures the growth from escaping twice. A letter costs 1; a double quote becomes \" and then
  // \\\", so it costs 4. The 6 taken off are the two outer quotes and the two inner ones, each
  // escaped to two bytes. Costs of parts add up, which lets the splitter sum them line by line.
  std::string once;
  base::AppendJSONString(once, s);
  std::string twice;
  base::AppendJSONString(twice, once);
  return twice.size() - 6;  // the quotes of both
}

}  // namespace

// Pieces of `md` whose post bodies stay within `budget` bytes of markdown
// cost: cut after a line feed, a line longer than that at a character
// boundary. The pieces joined give `md` back.
std::vector<std::string> SplitPostMarkdown(std::string_view md, std::size_t budget) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t cost = 0;
  // Empty pieces are dropped, so no piece is ever an empty message. The clear is needed because a
  // moved-from string has no specified content.
  auto flush = [&] {
    if (!piece.empty()) out.push_back(std::move(piece));
    piece.clear();
    cost = 0;
  };
  while (!md.empty()) {
    const std::size_t nl = md.find('\n');
    // The line keeps its line feed, so joining the pieces gives the input back; the last line may
    // have none.
    const std::string_view line = md.substr(0, nl == std::string_view::npos ? md.size() : nl + 1);
    md.remove_prefix(line.size());
    const std::size_t line_cost = postCost(line);
    if (cost + line_cost <= budget) {
      piece += line;
      cost += line_cost;
      continue;
    }
    // The line does not fit behind the current piece, so that piece ends here and the line is
    // tried on its own.
    flush();
    if (line_cost <= budget) {
      piece = std::string(line);
      cost = line_cost;
      continue;
    }
    // One line alone is too long: cut it between characters.
    for (std::string_view rest = line; !rest.empty();) {
      // At least one byte is taken, since a width of 0 would leave `rest` unchanged and the loop
      // endless.
      const std::size_t width = std::max<std::size_t>(1, base::DecodeUTF8Rune(rest).width);
      const std::string_view ch = rest.substr(0, width);
      const std::size_t ch_cost = postCost(ch);
      // With a budget of 3, "abcdefg" gives "abc", "def" and a remaining "g", which later lines
      // may still join. A character that alone costs more than the budget is added anyway, so the
      // loop moves on and that piece exceeds the budget.
      if (cost + ch_cost > budget) flush();
      piece += ch;
      cost += ch_cost;
      rest.remove_prefix(width);
    }
  }
  flush();
  return out;
}

namespace {

class APIClient;

// Edits one message, in the order the callers arrive. Each Replace draws a ticket and waits until
// serving_ reaches it, which keeps the order even though mu_ is released during the network call.
class Stream final : public StreamController {
 public:
  Stream(std::shared_ptr<APIClient> client, std::string message_id)
      : client_(std::move(client)), message_id_(std::move(message_id)) {}
  Result<> Replace(const base::Context& ctx, std::string_view card) override;
  // Does not wait for an edit that is already being sent; calls still queued behind it fail once
  // their turn comes.
  Result<> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }

 private:
  // Keeps the client, with its token and connections, alive as long as the stream exists.
  const std::shared_ptr<APIClient> client_;
  const std::string message_id_;
  std::mutex mu_;
  std::condition_variable turn_cv_;
  uint64_t next_ticket_ = 0;  // guarded by mu_
  uint64_t serving_ = 0;      // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

// Has to be owned by a shared_ptr, as NewClient arranges, because Stream calls shared_from_this.
class APIClient final : public Client, public std::enable_shared_from_this<APIClient> {
 public:
  explicit APIClient(Options opts) : opts_(std::move(opts)) {}

  Result<Answer> Call(const base::Context& ctx, std::string_view method, std::string_view path,
                      const Json& body) override {
    // A null body is sent as no bytes at all, not as the text "null". Serializing outside the
    // lambda makes a retry send the same bytes, uuid included.
    const std::string data = body.is_null() ? std::string() : base::WriteJSON(body);
    return withToken<Answer>(ctx, [&](const std::string& token) -> Result<Answer> {
      auto resp = httpclient::Do(ctx, jsonRequest(method, path, token, data), &conns_);
      if (!resp) return Fail(resp.error());
      return readAnswer(method, path, *resp);
    });
  }

  Result<SendResult> Send(const base::Context& ctx, const SendRequest& req) override {
    std::vector<std::string> contents;
    if (req.MsgType == "post") {
      const std::size_t overhead =
          base::WriteJSON(messageBody(req.ChatID, req.MsgType, postContent(""), base::NewUUID())).size();
      // What is left for the text after the fixed parts, measured on a body with empty markdown.
      // The comparison keeps the unsigned subtraction from wrapping when the fixed parts alone
      // reach the limit.
      const std::size_t budget = kMaxPostBodyBytes > overhead ? kMaxPostBodyBytes - overhead : 1;
      for (const std::string& piece : SplitPostMarkdown(req.Content, budget)) contents.push_back(postContent(piece));
      // Splitting empty text yields no pieces; one empty post is sent instead.
      if (contents.empty()) contents.push_back(postContent(""));
    } else if (req.MsgType == "text") {
      contents.push_back(base::WriteJSON(Json{{"text", req.Content}}));
    } else {
      // Other types must come with their content already written as JSON text.
      contents.push_back(req.Content);
    }
    SendResult out;
    // Messages go out one after another, so they appear in order. The first failure ends the call,
    // and pieces posted before it stay posted.
    for (std::string& content : contents) {
      // One uuid per message, kept by the retry: the platform posts it once.
      auto answer = Call(ctx, "POST", std::string(kMessagesPath) + "?receive_id_type=chat_id",
                         messageBody(req.ChatID, req.MsgType, std::move(content), base::NewUUID()));
      if (!answer) return Fail(answer.error());
      if (answer->code != 0) return Fail(codeError("send message", answer->code, answer->msg));
      // A missing id is stored as an empty string, which keeps one entry per message; Stream then
      // refuses an empty one.
      const Json* data = base::FindMember(answer->body, "data");
      out.MessageIDs.push_back(data != nullptr ? base::GetString(*data, "message_id") : "");
    }
    return out;
  }

  Result<std::shared_ptr<StreamController>> Stream(const base::Context& ctx, const SendRequest& req) override {
    SendRequest card = req;
    card.MsgType = "interactive";
    auto sent = Send(ctx, card);
    if (!sent) return Fail(sent.error());
    if (sent->MessageIDs.empty() || sent->MessageIDs.front().empty()) return Fail("send message: no message_id");
    // Inside this class the bare name Stream means the method, hence the qualified class name.
    return std::shared_ptr<StreamController>(
        std::make_shared<larkapi::Stream>(shared_from_this(), sent->MessageIDs.front()));
  }

  Result<> Patch(const base::Context& ctx, const std::string& message_id, std::string_view card) {
    auto answer =
        Call(ctx, "PATCH", std::string(kMessagesPath) + "/" + PathEscape(message_id), Json{{"content", card}});
    if (!answer) return Fail(answer.error());
    if (answer->code != 0) return Fail(codeError("update message", answer->code, answer->msg));
    return {};
  }

  Result<BotIdentity> BotInfo(const base::Context& ctx) override {
    auto answer = Call(ctx, "GET", "/open-apis/bot/v3/info", Json());
    if (!answer) return Fail(answer.error());
    if (answer->code != 0) return Fail(codeError("bot info", answer->code, answer->msg));
    const Json* bot = base::FindMember(answer->body, "bot");
    // The bot object sits at the top level of this answer, not under "data" as for a sent message.
    if (bot == nullptr) return Fail("bot info: no bot in the answer");
    return BotIdentity{base::GetString(*bot, "open_id"), base::GetString(*bot, "app_name")};
  }

  Result<Resource> GetMessageResource(const base::Context& ctx, std::string_view message_id, std::string_view file_key,
                                      std::string_view type) override {
    const std::string path = fmt::format("{}/{}/resources/{}?type={}", kMessagesPath, PathEscape(message_id),
                                         PathEscape(file_key), PathEscape(type));
    return withToken<Resource>(ctx, [&](const std::string& token) -> Result<Resource> {
      httpclient::Request r = jsonRequest("GET", path, token, "");
      r.max_answer_bytes = kMaxResourceBytes;
      auto resp = httpclient::Do(ctx, r, &conns_);
      if (!resp) return Fail(resp.error());
      // With status 200 the body is the file itself and is not parsed; other statuses carry a JSON
      // answer.
      if (resp->status == 200) {
        if (!resp->complete) return Fail(resp->error_code, "GET {}: read body: {}", path, resp->error);
        return Resource{0, "", std::move(resp->body)};
      }
      auto answer = readAnswer("GET", path, *resp);
      if (!answer) return Fail(answer.error());
      // A refusal is returned as a value without content rather than as an error, so that
      // withToken can see its code and retry.
      return Resource{answer->code, answer->msg, std::nullopt};
    });
  }

 private:
  httpclient::Request jsonRequest(std::string_view method, std::string_view path, const std::string& token,
                                  std::string body) const {
    httpclient::Request r;
    r.method = std::string(method);
    r.url = opts_.BaseURL + std::string(path);
    r.headers = {"Authorization: Bearer " + token, "Content-Type: application/json; charset=utf-8"};
    r.body = std::move(body);
    r.timeout = opts_.CallTimeout;
    r.max_answer_bytes = kMaxJSONAnswerBytes;
    return r;
  }

  // Runs `call` with the token; an answer with an access-token code drops
  // the token and runs it once more with a fresh one.
  template <class T, class F>
  Result<T> withToken(const base::Context& ctx, F&& call) {
    // Makes two calls at most: the second result is returned even if its token is refused again. A
    // failed Result is not repeated here. T needs a `code` member.
    for (int attempt = 0;; ++attempt) {
      auto token = this->token(ctx);
      if (!token) return Fail(token.error());
      Result<T> got = call(*token);
      if (attempt == 0 && got && IsAccessTokenCode(got->code)) {
        dropToken(*token);
        continue;
      }
      return got;
    }
  }
  // The cached token, or a fresh one; one fetch at a time.
  Result<std::string> token(const base::Context& ctx) {
    // Callers that arrive during a fetch wait here and then find the new token in the cache,
    // instead of each fetching one.
    std::lock_guard lock(token_mu_);
    if (!token_.empty() && base::Clock::now() < token_renew_at_) return token_;
    // Cleared first, so a failed fetch leaves no token behind and the next caller tries again.
    token_.clear();
    // Goes to httpclient directly, since Call would ask for a token and lock token_mu_ a second
    // time.
    auto resp = httpclient::Do(ctx,
                               {.method = "POST",
                                .url = opts_.BaseURL + std::string(kTokenPath),
                                .headers = {"Content-Type: application/json; charset=utf-8"},
                                .body = base::WriteJSON(Json{{"app_id", opts_.AppID}, {"app_secret", opts_.AppSecret}}),
                                .timeout = opts_.CallTimeout,
                                .max_answer_bytes = kMaxJSONAnswerBytes},
                               &conns_);
    if (!resp) return Fail(resp.error().Wrap("tenant access token"));
    auto answer = readAnswer("POST", kTokenPath, *resp);
    if (!answer) return Fail(answer.error().Wrap("tenant access token"));
    if (answer->code != 0) return Fail(codeError("tenant access token", answer->code, answer->msg));
    std::string fresh = base::GetString(answer->body, "tenant_access_token");
    if (fresh.empty()) return Fail("tenant access token: empty token in the answer");
    const auto expire = std::chrono::seconds(base::GetInt(answer->body, "expire"));
    // An expire of 7200 s gives a renewal after 7020 s. With 180 s or less the time has already
    // passed, so the token serves this caller and the next one fetches again.
    token_renew_at_ = base::Clock::now() + expire - kTokenRenewMargin;
    token_ = std::move(fresh);
    return token_;
  }

  void dropToken(const std::string& refused) {
    std::lock_guard lock(token_mu_);
    // Another thread may have fetched a new token since the refused one was handed out; that one
    // must stay.
    if (token_ == refused) token_.clear();
  }

  const Options opts_;
  httpclient::Connections conns_;
  std::mutex token_mu_;                       // held across a fetch
  std::string token_;                         // guarded by token_mu_
  base::Clock::time_point token_renew_at_{};  // guarded by token_mu_
};

Result<> Stream::Replace(const base::Context& ctx, std::string_view card) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  turn_cv_.wait(lock, [&] { return serving_ == ticket; });
  // Passes the turn on at every return, the closed case included; otherwise later tickets would
  // wait forever. It is declared after the lock and so destroyed before the lock is released.
  struct Next {
    Stream* s;
    ~Next() {
      ++s->serving_;
      // Each waiter waits for a different ticket, so waking just one could wake the wrong thread.
      s->turn_cv_.notify_all();
    }
  } next{this};  // runs with mu_ held again
  // Checked after the wait, so a Close made while this call was queued still counts.
  if (closed_) return Fail(base::ErrorCode::kClosed, "stream closed");
  // Released for the network call, so Close and newly arriving callers need not wait for it; the
  // open ticket still keeps other edits back.
  lock.unlock();
  Result<> done = client_->Patch(ctx, message_id_, card);
  lock.lock();
  return done;
}

}  // namespace

std::shared_ptr<Client> NewClient(Options opts) { return std::make_shared<APIClient>(std::move(opts)); }

}  // namespace corvane::larkapi
