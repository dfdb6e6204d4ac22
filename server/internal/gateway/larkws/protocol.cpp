/*
 * Builds and reads the wire data of a long connection: protobuf frames, JSON answers and events,
 * and the endpoint URL. The JSON readers share small helpers that turn a missing or mistyped field
 * into a default, so errors come just from the checks written out in each function. ParseBootstrap
 * passes a nested config on to ApplyClientConfig, which ends in Clamp, so values from the peer
 * leave here within bounds. PartSets is the one piece that keeps state between calls: Add fills
 * and completes sets, and sets that never complete stay until Sweep is called.
 */
#include "server/internal/gateway/larkws/protocol.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "server/pkg/base/json.h"

namespace corvane::larkws {

namespace {

void addHeader(pb::Frame& f, std::string_view key, std::string_view value) {
  pb::Header* h = f.add_headers();
  h->set_key(std::string(key));
  h->set_value(std::string(value));
}

// A JSON number clamped to [lo, hi]; `fallback` for anything else.
int64_t clampNumber(const base::Json& v, int64_t lo, int64_t hi, int64_t fallback) {
  if (!v.is_number()) return fallback;
  // The bounds are compared as doubles before the cast, because converting a double outside the
  // int64 range is undefined. A fraction is cut toward zero: 2.9 gives 2.
  const double d = v.get<double>();
  if (!(d >= static_cast<double>(lo))) return lo;  // NaN too
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

std::string stringAt(const base::Json& obj, std::string_view key) {
  // A parent that is not an object, a missing key and a value of another type all give "", so
  // callers cannot tell them from an empty string.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Returns the value of any JSON type, not just an object. The reference points into `obj`, which
// must outlive it, or to a static null, so lookups can be chained through missing levels without a
// check at each.
const base::Json& objectAt(const base::Json& obj, std::string_view key) {
  static const base::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The query parameters of `url` as (key, value) spans, in order.
std::vector<std::pair<std::string_view, std::string_view>> queryParams(std::string_view url) {
  // The spans point into the text behind `url` and are not percent-decoded. "?a=1&b#f" gives ("a",
  // "1") and ("b", ""): the fragment is cut off first, and a key without '=' gets an empty value.
  std::vector<std::pair<std::string_view, std::string_view>> out;
  const auto q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = url.substr(q + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

}  // namespace

std::string EncodePing(int32_t service) {
  pb::Frame f;
  // Setting a field to zero marks it as present, so it is written out: the encoded ping starts
  // with 08 00 10 00.
  f.set_seqid(0);
  f.set_logid(0);
  f.set_service(service);
  f.set_method(kMethodControl);
  addHeader(f, "type", "ping");
  return f.SerializeAsString();
}

std::string HeaderValue(const pb::Frame& f, std::string_view key) {
  for (const pb::Header& h : f.headers()) {
    if (h.key() == key) return h.value();
  }
  return "";
}

std::string EncodeAck(const pb::Frame& f, int code, int64_t biz_rt_ms) {
  pb::Frame ack;
  ack.set_seqid(f.seqid());
  ack.set_logid(f.logid());
  ack.set_service(f.service());
  ack.set_method(f.method());
  *ack.mutable_headers() = f.headers();
  // Added after the copy, because assigning the headers replaces the whole list.
  addHeader(ack, "biz_rt", std::to_string(std::max<int64_t>(biz_rt_ms, 0)));
  ack.set_payload("{\"code\":" + std::to_string(code) + "}");
  return ack.SerializeAsString();
}

ClientConfig Clamp(ClientConfig c) {
  // The count may be -1, and the nonce 0, but the two intervals start at 1, so a 0 from the peer
  // becomes one second.
  c.ReconnectCount = std::clamp<int64_t>(c.ReconnectCount, -1, INT32_MAX);
  c.ReconnectInterval = std::clamp<int64_t>(c.ReconnectInterval, 1, kMaxConfigSeconds);
  c.ReconnectNonce = std::clamp<int64_t>(c.ReconnectNonce, 0, kMaxConfigSeconds);
  c.PingInterval = std::clamp<int64_t>(c.PingInterval, 1, kMaxConfigSeconds);
  return c;
}

base::Result<ClientConfig> ApplyClientConfig(std::string_view json, ClientConfig cur) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::ErrorCode::kInvalidArgument, "ClientConfig is not an object");
  const base::Json& j = *parsed;
  // Wide bounds first, so that any JSON number fits an int64.
  constexpr int64_t kWide = int64_t{1} << 50;
  // A missing key reads as null, which is no number, so the current value stays. Clamp then
  // narrows the result: 1e30 becomes 2^50 here and 86400 there. Values kept from `cur` are clamped
  // as well.
  cur.ReconnectCount = clampNumber(objectAt(j, "ReconnectCount"), -kWide, kWide, cur.ReconnectCount);
  cur.ReconnectInterval = clampNumber(objectAt(j, "ReconnectInterval"), -kWide, kWide, cur.ReconnectInterval);
  cur.ReconnectNonce = clampNumber(objectAt(j, "ReconnectNonce"), -kWide, kWide, cur.ReconnectNonce);
  cur.PingInterval = clampNumber(objectAt(j, "PingInterval"), -kWide, kWide, cur.PingInterval);
  return Clamp(cur);
}

std::string MaskURL(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  for (bool first = true; !rest.empty() || first; first = false) {
    // Pieces are copied together with the separator that ended them, so the text outside the
    // masked values stays as it was. A '#' ends the query, and what follows is copied unchanged.
    const auto amp = rest.find_first_of("&#");
    const std::string_view piece = rest.substr(0, amp);
    // Without '=' the whole piece is the key, so a bare "ticket" comes out as "ticket=***".
    const std::string_view key = piece.substr(0, piece.find('='));
    out += (key == "access_key" || key == "ticket") ? std::string(key) + "=***" : std::string(piece);
    if (amp == std::string_view::npos) break;
    out += rest[amp];
    if (rest[amp] == '#') {
      out += rest.substr(amp + 1);
      break;
    }
    rest = rest.substr(amp + 1);
  }
  return out;
}

base::Result<int32_t> ServiceID(std::string_view url) {
  for (const auto& [key, value] : queryParams(url)) {
    if (key != "service_id") continue;
    int32_t id = 0;
    // The number must fill the whole value: "12x" stops early, an empty value has no digits and
    // 99999999999 overflows int32, and each is an error. The first service_id decides; later ones
    // are not looked at.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (ec != std::errc{} || end != value.data() + value.size()) {
      return base::Fail(base::ErrorCode::kInvalidArgument, "bad service_id in endpoint URL");
    }
    return id;
  }
  return base::Fail(base::ErrorCode::kInvalidArgument, "endpoint URL has no service_id");
}

base::Result<Endpoint> ParseBootstrap(const HTTPResponse& res, const ClientConfig& cur, bool& fatal) {
  // Cleared first, so the early returns below count as worth a retry.
  fatal = false;
  if (res.Status != 200) return base::Fail(base::ErrorCode::kUnavailable, "bootstrap: HTTP {}", res.Status);
  auto parsed = base::ParseJSON(res.Body);
  if (!parsed || !parsed->is_object())
    return base::Fail(base::ErrorCode::kUnavailable, "bootstrap: answer is not a JSON object");
  const base::Json& j = *parsed;
  // A missing or non-numeric code reads as -1 and therefore ends in the fatal branch below.
  const int64_t code = clampNumber(objectAt(j, "code"), INT64_MIN, INT64_MAX, -1);
  const std::string msg = stringAt(j, "msg");
  if (code == 1 || code == 1000040343) {
    return base::Fail(base::ErrorCode::kUnavailable, "bootstrap: code={} msg={}", code, msg);
  }
  if (code != 0) {
    fatal = true;
    return base::Fail(base::ErrorCode::kInvalidArgument, "bootstrap: code={} msg={}", code, msg);
  }
  const base::Json& data = objectAt(j, "data");
  Endpoint ep;
  ep.URL = stringAt(data, "URL");
  if (ep.URL.empty()) return base::Fail(base::ErrorCode::kUnavailable, "bootstrap: answer has no URL");
  ep.Config = cur;
  const base::Json& cfg = objectAt(data, "ClientConfig");
  if (cfg.is_object()) {
    // A config that cannot be applied does not fail the bootstrap: the endpoint keeps `cur`.
    if (auto c = ApplyClientConfig(cfg.dump(), cur)) ep.Config = *c;
  }
  return ep;
}

base::Result<Envelope> DecodeEnvelope(std::string payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed) return base::Fail(parsed.error().Wrap("event envelope"));
  const base::Json& j = *parsed;
  Envelope env;
  // A root that is not an object needs no check of its own: the lookups give "" and the next line
  // refuses it.
  env.EventType = stringAt(objectAt(j, "header"), "event_type");
  if (env.EventType.empty()) return base::Fail(base::ErrorCode::kInvalidArgument, "event envelope: no event_type");
  // Other event types are a success without a Message, so callers must test the optional.
  if (env.EventType != "im.message.receive_v1") return env;

  const base::Json& event = objectAt(j, "event");
  const base::Json& msg = objectAt(event, "message");
  MessageEvent m;
  m.SenderOpenID = stringAt(objectAt(objectAt(event, "sender"), "sender_id"), "open_id");
  m.MessageID = stringAt(msg, "message_id");
  m.ChatID = stringAt(msg, "chat_id");
  m.ChatType = stringAt(msg, "chat_type");
  m.MessageType = stringAt(msg, "message_type");
  m.CreateTime = stringAt(msg, "create_time");
  m.Content = stringAt(msg, "content");
  const base::Json& mentions = objectAt(msg, "mentions");
  if (mentions.is_array()) {
    for (const base::Json& mention : mentions) {
      // A malformed mention is kept with empty strings, so the list has as many entries as the
      // JSON array.
      m.Mentions.push_back(Mention{stringAt(mention, "key"), stringAt(objectAt(mention, "id"), "open_id")});
    }
  }
  // Raw gets the payload as received, not a new dump. The move comes last because parsing above
  // still needs the text.
  m.Raw = std::move(payload);
  env.Message = std::move(m);
  return env;
}

PartSets::Outcome PartSets::Add(const std::string& id, int64_t sum, int64_t seq, std::string part,
                                Clock::time_point now, std::string& out) {
  // Checked before the lookup, so a bad part never creates a set, and `seq` is a valid index
  // below.
  if (sum < 2 || sum > kMaxParts || seq < 0 || seq >= sum) return Outcome::kRejected;
  auto it = sets_.find(id);
  if (it == sets_.end()) {
    // The limit applies to new ids alone; sets already begun can still be completed when the map
    // is full.
    if (sets_.size() >= kMaxPartSets) return Outcome::kRejected;
    it = sets_.emplace(id, Set{}).first;
    it->second.parts.resize(static_cast<std::size_t>(sum));
  }
  Set& s = it->second;
  const auto index = static_cast<std::size_t>(seq);
  // The first part fixes the sum. A different sum or a filled slot is refused, and the set stays
  // as it was.
  if (s.parts.size() != static_cast<std::size_t>(sum) || s.parts[index]) return Outcome::kRejected;
  // Exactly kMaxEventBytes still fits. One byte more drops the whole set, including the parts
  // gathered before.
  if (s.bytes + part.size() > kMaxEventBytes) {
    sets_.erase(it);
    return Outcome::kRejected;
  }
  s.bytes += part.size();
  s.parts[index] = std::move(part);
  // Set for accepted parts only, so refused ones do not keep a set from going idle.
  s.last = now;
  // Repeats never reach this count, so when it equals the size, each slot is filled and can be
  // dereferenced below. Joining goes by seq, not by arrival.
  if (++s.have < s.parts.size()) return Outcome::kPending;
  out.clear();
  out.reserve(s.bytes);
  for (const auto& p : s.parts) out += *p;
  sets_.erase(it);
  return Outcome::kComplete;
}

void PartSets::Sweep(Clock::time_point now) {
  // A set idle for exactly idle_ is dropped too.
  std::erase_if(sets_, [&](const auto& kv) { return now - kv.second.last >= idle_; });
}

}  // namespace corvane::larkws
