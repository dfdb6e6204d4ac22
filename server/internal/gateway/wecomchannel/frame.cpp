/*
 * Writes outbound frames and bodies as JSON text and turns inbound text into the structs the
 * channel uses. The writers append keys by hand, which fixes their order, and pass strings through
 * AppendJSONString for quoting. Inbound text goes through DecodeFrame, which keeps the body as raw
 * JSON; DecodeCallbackBody then reads that body and ToInbound picks the chat it belongs to. Both
 * decoders read all their fields first and check the record's status once at the end, so a type
 * error anywhere discards the whole result. The functions hold no shared state.
 */
#include "server/internal/gateway/wecomchannel/frame.h"

#include <cctype>
#include <vector>

#include "server/internal/gateway/wecomchannel/texts.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/json_record.h"
#include "server/pkg/base/utf8.h"

namespace corvane::wecomchannel {

using base::AppendJSONString;

// The body is spliced in unescaped and unchecked, so it must already be one complete JSON value,
// such as the result of a body function below. An engaged but empty string would leave "body":
// without a value.
std::string EncodeFrame(std::string_view cmd, std::string_view req_id, const std::optional<std::string>& body) {
  std::string out = "{";
  if (!cmd.empty()) {
    out += "\"cmd\":";
    AppendJSONString(out, cmd);
    // The comma can be written here because headers always follows.
    out += ',';
  }
  out += "\"headers\":{\"req_id\":";
  AppendJSONString(out, req_id);
  out += '}';
  if (body) {
    out += ",\"body\":";
    out += *body;
  }
  out += '}';
  return out;
}

base::Result<WsFrame> DecodeFrame(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail(parsed.error());
  WsFrame f;
  base::JsonRecord r(*parsed, "wsFrame");
  r.String("cmd", f.cmd);
  r.Object("headers", "wsHeaders").String("req_id", f.req_id);
  if (r.Raw("body") != nullptr) {
    // Taken from the original text instead of being written again from the parsed value, so the
    // body keeps its own spelling and key order.
    if (auto raw = base::RawMemberOfValid(text, "body")) f.body = std::string(*raw);
  }
  r.Int("errcode", f.errcode);
  r.String("errmsg", f.errmsg);
  // The reads above report nothing themselves; a wrong type in headers also surfaces here.
  if (auto ok = r.Status(); !ok) return base::Fail(ok.error());
  return f;
}

std::string SubscribeBody(std::string_view bot_id, std::string_view secret) {
  std::string out = "{\"bot_id\":";
  AppendJSONString(out, bot_id);
  out += ",\"secret\":";
  AppendJSONString(out, secret);
  out += '}';
  return out;
}

std::string StreamBody(std::string_view stream_id, std::string_view content, bool finish) {
  std::string out = "{\"msgtype\":\"stream\",\"stream\":{\"id\":";
  AppendJSONString(out, stream_id);
  // finish is a bare JSON boolean, and content is written even when empty, so a stream can be
  // closed without further text.
  out += finish ? ",\"finish\":true,\"content\":" : ",\"finish\":false,\"content\":";
  AppendJSONString(out, content);
  out += "}}";
  return out;
}

std::string MarkdownBody(std::string_view content) {
  std::string out = "{\"msgtype\":\"markdown\",\"markdown\":{\"content\":";
  AppendJSONString(out, content);
  out += "}}";
  return out;
}

std::string WelcomeTextBody(std::string_view text) {
  std::string out = "{\"msgtype\":\"text\",\"text\":{\"content\":";
  AppendJSONString(out, text);
  out += "}}";
  return out;
}

std::string SendMarkdownBody(std::string_view chat_id, int64_t chat_type, std::string_view content) {
  std::string out = "{\"chatid\":";
  AppendJSONString(out, chat_id);
  // chat_type goes out as a bare number, unlike the quoted chat id.
  out += ",\"chat_type\":" + std::to_string(chat_type) + ",\"msgtype\":\"markdown\",\"markdown\":{\"content\":";
  AppendJSONString(out, content);
  out += "}}";
  return out;
}

namespace {

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The trimmed, non-empty text contents of the mixed items of `r` at `key`.
std::vector<std::string> mixedTexts(base::JsonRecord& parent, std::string_view key, std::string_view type,
                                    int64_t* items, bool* present) {
  std::vector<std::string> out;
  base::JsonRecord mixed = parent.Object(key, type);
  // Both out-parameters are optional: the quote's mixed part is read for its texts alone.
  if (present != nullptr) *present = parent.Has(key);
  mixed.Records("msg_item", "callbackMsgItem", [&](base::JsonRecord& item) {
    // Counted before any filtering, so an image or a blank text still adds one. Three items of
    // which one has text give 3 items and one string.
    if (items != nullptr) ++*items;
    std::string msgtype;
    item.String("msgtype", msgtype);
    // What makes an item a text is its "text" member, not its msgtype, which is read but does not
    // decide anything.
    if (!item.Has("text")) return;
    std::string content;
    item.Object("text", "callbackText").String("content", content);
    if (std::string t = trim(content); !t.empty()) out.push_back(std::move(t));
  });
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Content is the sender's own parts, one per line, followed by the quoted text. Own parts are the
// plain text, then the mixed texts. Blank strings are dropped after trimming, so they leave no
// empty lines.
base::Result<CallbackBody> DecodeCallbackBody(std::string_view body) {
  // An empty body is read as JSON null, which gives a body with empty fields instead of a parse
  // error.
  auto parsed = base::ParseJSON(body.empty() ? std::string_view("null") : body);
  if (!parsed) return base::Fail(parsed.error());
  CallbackBody b;
  base::JsonRecord r(*parsed, "callbackBody");
  r.String("msgid", b.msgid);
  r.String("aibotid", b.aibotid);
  r.String("chatid", b.chatid);
  r.String("chattype", b.chattype);
  r.Object("from", "callbackFrom").String("userid", b.from_user);
  r.String("msgtype", b.msgtype);

  std::vector<std::string> parts;
  std::string text;
  r.Object("text", "callbackText").String("content", text);
  if (std::string t = trim(text); !t.empty()) {
    b.has_text = true;
    parts.push_back(std::move(t));
  }
  for (std::string& t : mixedTexts(r, "mixed", "callbackMixed", &b.mixed_items, &b.has_mixed)) {
    parts.push_back(std::move(t));
  }
  std::string voice;
  const bool has_voice = r.Has("voice");
  r.Object("voice", "callbackVoice").String("content", voice);
  // Voice only stands in when there is no typed or mixed text: "spoken" beside "typed" yields
  // "typed". It is read above regardless, so a wrong type there still fails.
  if (parts.empty() && has_voice) {
    if (std::string t = trim(voice); !t.empty()) parts.push_back(std::move(t));
  }

  std::string quoted;
  b.has_quote = r.Has("quote");
  base::JsonRecord quote = r.Object("quote", "callbackQuote");
  std::string quote_type, quote_text;
  quote.String("msgtype", quote_type);
  quote.Object("text", "callbackText").String("content", quote_text);
  std::vector<std::string> quote_mixed = mixedTexts(quote, "mixed", "callbackMixed", nullptr, nullptr);
  if (b.has_quote) {
    quoted = trim(quote_text);
    // The quote's mixed texts count only if its plain text is blank; the two are never combined.
    if (quoted.empty()) quoted = join(quote_mixed, "\n");
  }
  r.Object("event", "callbackEvent").String("eventtype", b.event_type);
  if (auto ok = r.Status(); !ok) return base::Fail(ok.error());

  std::string own = join(parts, "\n");
  std::string content;
  // The separator appears only between two non-empty sides, so a quote alone becomes the content
  // without a heading.
  if (quoted.empty()) {
    content = own;
  } else if (own.empty()) {
    content = quoted;
  } else {
    content = own + std::string(kQuoteSeparator) + quoted;
  }
  b.content = trim(content);
  return b;
}

std::string NormalizeChatType(std::string_view raw, std::string_view chat_id) {
  std::string t = trim(raw);
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // of multi-byte characters can be where char is signed.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Types other than "single" and "group" pass through, so callers must expect them.
  if (!t.empty()) return t;
  return chat_id.empty() ? "single" : "group";
}

InboundCallback ToInbound(std::string_view req_id, const CallbackBody& b) {
  InboundCallback cb;
  cb.ReqID = std::string(req_id);
  cb.MsgID = b.msgid;
  cb.BotID = b.aibotid;
  cb.FromUser = b.from_user;
  cb.ChatType = NormalizeChatType(b.chattype, b.chatid);
  // A group needs its own id to be addressed; otherwise the sender's id is the chat. With sender
  // u1, "single" and c9 give u1, and so does "group" with no chat id. The raw chat id is the last
  // resort when the sender is missing.
  if (cb.ChatType == "group" && !b.chatid.empty()) {
    cb.ChatID = b.chatid;
  } else if (!b.from_user.empty()) {
    cb.ChatID = b.from_user;
  } else {
    cb.ChatID = b.chatid;
  }
  cb.Content = b.content;
  return cb;
}

std::string ClipBytes(std::string_view s) {
  if (s.size() <= kLogBodyBytes) return std::string(s);
  // The mark comes on top of the limit: three more bytes in UTF-8, so at most 515 in all.
  return std::string(s.substr(0, kLogBodyBytes)) + "…";
}

std::string ClipRunes(std::string_view s, std::size_t max) {
  std::string_view t = base::TrimSpace(s);
  // Zero means no limit, only trimming.
  if (max == 0) return std::string(t);
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size(); ++count) {
    // Reached only if another character starts at i, so text of exactly max characters is returned
    // whole. For 81 three-byte characters and max 80, the cut is at byte 240.
    if (count == max) return base::ToValidUTF8(t.substr(0, i)) + "…";
    i += base::DecodeUTF8Rune(t.substr(i)).width;
  }
  return std::string(t);
}

}  // namespace corvane::wecomchannel
