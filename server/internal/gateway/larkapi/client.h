// Our client of the Lark/Feishu open platform's REST interface: the calls
// the Lark channel makes for one bot app, with the app's tenant access
// token obtained, cached and renewed here.
//
// Every answer of the platform is a JSON object {"code","msg",...}; a
// refused call has a non-zero code (often with HTTP 400, whose body is read
// all the same). `Send`, `Stream` and a stream's replace fail with a
// `CodeError` detail on the error when the platform refused them, so a
// caller can tell an access-token refusal through any wrapping without
// reading texts. `Call` hands the answer back whatever its code, for
// callers that word their own errors (CardKit, the resource download).
//
// The token: fetched at the first call, kept until 3 minutes before it
// expires, fetched by one call at a time per client; an answer with one of
// the access-token codes drops it, and the call is made once more with a
// fresh one. The app secret and the token never appear in an error text.
//
// Each call is bounded by CallTimeout as well as by the caller's context;
// connections are kept open between the calls of one client. Safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"
#include "server/pkg/base/json.h"

namespace corvane::larkapi {

inline constexpr std::string_view kFeishuBaseURL = "https://open.feishu.cn";
inline constexpr std::string_view kLarkBaseURL = "https://open.larksuite.com";

// The international endpoint for region "lark", the China endpoint for any
// other ("feishu", "").
[[nodiscard]] std::string_view BaseURLForRegion(std::string_view region);

// The access-token refusals.
inline constexpr int64_t kErrTenantAccessTokenInvalid = 99991663;
inline constexpr int64_t kErrAppAccessTokenInvalid = 99991664;
inline constexpr int64_t kErrAccessTokenInvalid = 99991671;
[[nodiscard]] bool IsAccessTokenCode(int64_t code);

// A path segment with every byte but the unreserved ones percent-encoded:
// ids come from outside and must not change the path.
[[nodiscard]] std::string PathEscape(std::string_view s);

// A call the platform refused: its response code and message. The detail
// of the error (base::Error::Detail<CodeError>).
struct CodeError {
  int64_t code = 0;
  std::string msg;
};

// A message into a chat. Content by type: "text" the text, "post" markdown
// (turned into rich-text posts, split below the platform's size limit),
// anything else ("interactive") the content as it is sent.
struct SendRequest {
  std::string ChatID;
  std::string MsgType;
  std::string Content;
};

struct SendResult {
  std::vector<std::string> MessageIDs;  // one per message sent, in order
};

// One interactive message, replaced in place.
class StreamController {
 public:
  virtual ~StreamController() = default;
  // Patches the message with a whole new card; returns when the platform
  // applied or refused it. Replaces run one at a time, in the order they
  // were handed in.
  [[nodiscard]] virtual base::Result<> Replace(const base::Context& ctx, std::string_view card) = 0;
  // Ends the controller; a later replace fails ("stream closed", kClosed).
  [[nodiscard]] virtual base::Result<> Close() = 0;
};

struct BotIdentity {
  std::string OpenID;
  std::string Name;
};

// A JSON answer: its code, its message and the whole object.
struct Answer {
  int64_t code = 0;
  std::string msg;
  base::Json body;
};

// A message resource: on success (code 0) the bytes.
struct Resource {
  int64_t code = 0;
  std::string msg;
  std::optional<std::string> body;
};

class Client {
 public:
  virtual ~Client() = default;
  // A JSON call with the token: `body` is sent unless it is null. Fails only
  // when no JSON answer came (transport, status without JSON, token).
  [[nodiscard]] virtual base::Result<Answer> Call(const base::Context& ctx, std::string_view method,
                                                  std::string_view path, const base::Json& body) = 0;
  // A new message in a chat (a long post becomes several). Error text:
  // "send message: code=<c> msg=<m>" with the CodeError detail.
  [[nodiscard]] virtual base::Result<SendResult> Send(const base::Context& ctx, const SendRequest& req) = 0;
  // Sends `req` (its content a card) as an interactive message and returns
  // the controller that replaces it.
  [[nodiscard]] virtual base::Result<std::shared_ptr<StreamController>> Stream(const base::Context& ctx,
                                                                               const SendRequest& req) = 0;
  // The bot's own open id and name. "bot info: code=<c> msg=<m>".
  [[nodiscard]] virtual base::Result<BotIdentity> BotInfo(const base::Context& ctx) = 0;
  // GET of a message's image or file; HTTP 200 is the bytes whatever the
  // content type, anything else the platform's code and message.
  [[nodiscard]] virtual base::Result<Resource> GetMessageResource(const base::Context& ctx, std::string_view message_id,
                                                                  std::string_view file_key, std::string_view type) = 0;
};

struct Options {
  std::string AppID;
  std::string AppSecret;
  std::string BaseURL;  // no trailing slash: kFeishuBaseURL, kLarkBaseURL, a test server
  // The limit of one HTTP call (a hung call would hang the run).
  std::chrono::nanoseconds CallTimeout = std::chrono::seconds(30);
};

[[nodiscard]] std::shared_ptr<Client> NewClient(Options opts);

// The request body of a post message is capped by the platform; a post's
// markdown is split so that each body stays within this many bytes.
inline constexpr std::size_t kMaxPostBodyBytes = 30 * 1024;

// The pieces a post's markdown is sent in: each adds at most `budget` bytes
// to its message body (the markdown is escaped twice there), cut after a
// line feed, or between two characters when one line alone is longer. The
// pieces joined give `md` back.
[[nodiscard]] std::vector<std::string> SplitPostMarkdown(std::string_view md, std::size_t budget);

}  // namespace corvane::larkapi
