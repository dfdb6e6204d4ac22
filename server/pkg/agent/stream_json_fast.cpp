// The fast decoder of stream-JSON event lines: one on-demand pass over the
// line, no tree. It takes a line only when it can read it exactly as the
// strict rules do (DecodeStreamJsonEvent): every key of a record is matched
// byte for byte or is certainly none of the record's keys, no key of a record
// comes twice, no known key holds null or a value of another kind, and every
// value it does not use is still checked to be valid JSON. Anything else
// leaves the line to the slow decoder.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "server/pkg/agent/stream_json.h"
#include "server/pkg/base/json.h"

namespace corvane::agent {

static_assert(kFastJsonPadding >= simdjson::SIMDJSON_PADDING);
static_assert(LineReader::kPadding >= kFastJsonPadding);

namespace {

namespace od = simdjson::ondemand;
using base::Json;

// Deeper values are left to the slow decoder, which takes up to 10000.
constexpr int kMaxDepth = 512;

// Calls `on(key, value)` for each member of an object value, in order;
// false when the value is no object, a key does not read or `on` says so.
template <class F>
bool forEachField(od::value v, F&& on) {
  od::object o;
  if (v.get_object().get(o)) return false;
  for (auto f : o) {
    od::field field;
    if (std::move(f).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    if (!on(key, field.value())) return false;
  }
  return true;
}

// The same for the elements of an array value.
template <class F>
bool forEachElement(od::value v, F&& on) {
  od::array a;
  if (v.get_array().get(a)) return false;
  for (auto e : a) {
    od::value x;
    if (std::move(e).get(x)) return false;
    if (!on(x)) return false;
  }
  return true;
}

// The index of `key` among `known`, matched byte for byte; -1 when it is none
// of them and cannot stand for one without regard to case either; -2 when it
// might (then the line is not ordinary).
int keyIndex(std::string_view key, std::initializer_list<std::string_view> known) {
  int i = 0;
  for (std::string_view k : known) {
    if (k == key) return i;
    ++i;
  }
  for (std::string_view k : known) {
    if (base::EqualFold(k, key)) return -2;
  }
  return -1;
}

// Reads a record's fields: `on(index, value)` for each known key (false: not
// taken), a check of every other value. Fails on a key seen twice and on a
// null in a known key.
template <class F>
bool readRecord(od::value v, std::initializer_list<std::string_view> known, int depth, F&& on);

// Checks (and consumes) a value of any kind.
bool skipValue(od::value v, int depth) {
  if (depth > kMaxDepth) return false;
  od::json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case od::json_type::object:
      return forEachField(v, [&](std::string_view, od::value x) { return skipValue(x, depth + 1); });
    case od::json_type::array: return forEachElement(v, [&](od::value x) { return skipValue(x, depth + 1); });
    case od::json_type::string: {
      std::string_view s;
      return !v.get_string().get(s);
    }
    case od::json_type::number: {
      od::number n;
      return !v.get_number().get(n);
    }
    case od::json_type::boolean: {
      bool b;
      return !v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool is_null = false;
      return !v.is_null().get(is_null) && is_null;
    }
  }
  return false;
}

template <class F>
bool readRecord(od::value v, std::initializer_list<std::string_view> known, int depth, F&& on) {
  if (depth > kMaxDepth) return false;
  uint32_t seen = 0;
  return forEachField(v, [&](std::string_view key, od::value x) {
    const int k = keyIndex(key, known);
    if (k == -2) return false;
    if (k == -1) return skipValue(x, depth + 1);
    if (seen & (1u << k)) return false;
    seen |= 1u << k;
    od::json_type t;
    if (x.type().get(t) || t == od::json_type::null) return false;
    return on(k, x);
  });
}

bool readString(od::value v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

// An integer that fits into 64 bits with sign.
bool readInt64(od::value v, int64_t& out) {
  od::number_type t;
  if (v.get_number_type().get(t)) return false;
  if (t == od::number_type::signed_integer) return !v.get_int64().get(out);
  if (t == od::number_type::unsigned_integer) {
    uint64_t u = 0;
    if (v.get_uint64().get(u) || u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// A value as untyped JSON, every number a double.
bool readJson(od::value v, Json& out, int depth) {
  if (depth > kMaxDepth) return false;
  od::json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case od::json_type::object:
      out = Json::object();
      return forEachField(v, [&](std::string_view key, od::value x) {
        Json j;
        if (!readJson(x, j, depth + 1)) return false;
        out[std::string(key)] = std::move(j);  // a key seen twice: the last one, as a parse keeps it
        return true;
      });
    case od::json_type::array:
      out = Json::array();
      return forEachElement(v, [&](od::value x) {
        Json j;
        if (!readJson(x, j, depth + 1)) return false;
        out.push_back(std::move(j));
        return true;
      });
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      out = std::string(s);
      return true;
    }
    case od::json_type::number: {
      // Integers go through their integer value, as a decode into untyped
      // values converts them ("-0" is 0, not -0).
      od::number_type nt;
      if (v.get_number_type().get(nt)) return false;
      if (nt == od::number_type::signed_integer) {
        int64_t i = 0;
        if (v.get_int64().get(i)) return false;
        out = static_cast<double>(i);
      } else if (nt == od::number_type::unsigned_integer) {
        uint64_t u = 0;
        if (v.get_uint64().get(u)) return false;
        out = static_cast<double>(u);
      } else {
        double d = 0;
        if (v.get_double().get(d)) return false;
        out = d;
      }
      return true;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b)) return false;
      out = b;
      return true;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (v.is_null().get(is_null) || !is_null) return false;
      out = nullptr;
      return true;
    }
  }
  return false;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool readUsage(od::value v, TokenUsage& u, int depth) {
  return readRecord(v, {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"},
                    depth, [&](int k, od::value x) {
                      switch (k) {
                        case 0: return readInt64(x, u.InputTokens);
                        case 1: return readInt64(x, u.OutputTokens);
                        case 2: return readInt64(x, u.CacheReadTokens);
                        default: return readInt64(x, u.CacheWriteTokens);
                      }
                    });
}

bool readResultModelUsage(od::value v, TokenUsage& u, int depth) {
  return readRecord(v, {"inputTokens", "outputTokens", "cacheReadInputTokens", "cacheCreationInputTokens"}, depth,
                    [&](int k, od::value x) {
                      switch (k) {
                        case 0: return readInt64(x, u.InputTokens);
                        case 1: return readInt64(x, u.OutputTokens);
                        case 2: return readInt64(x, u.CacheReadTokens);
                        default: return readInt64(x, u.CacheWriteTokens);
                      }
                    });
}

class Reader {
 public:
  Reader(od::document& doc, bool raw_tool_result) : doc_(doc), raw_tool_result_(raw_tool_result) {}

  // A content block; `top` for the blocks of a message (a tool result's
  // content blocks keep "input" and "content" unread).
  bool block(od::value v, bool top, StreamJsonBlock& b, int depth) {
    const bool ok = readRecord(v, {"type", "text", "id", "name", "input", "tool_use_id", "content"}, depth,
                               [&](int k, od::value x) {
                                 switch (k) {
                                   case 0: return readString(x, b.type);
                                   case 1: return readString(x, b.text);
                                   case 2: return readString(x, b.id);
                                   case 3: return readString(x, b.name);
                                   case 4: return top ? input(x, b.input, depth + 1) : skipValue(x, depth + 1);
                                   case 5: return readString(x, b.tool_use_id);
                                   default: return top ? toolContent(x, b.output, depth + 1) : skipValue(x, depth + 1);
                                 }
                               });
    if (!ok) return false;
    if (b.type != "tool_use") b.input = nullptr;
    if (b.type != "tool_result") b.output.clear();
    return true;
  }

  bool message(od::value v, StreamJsonEvent& ev, int depth) {
    ev.blocks.clear();
    return readRecord(v, {"role", "model", "content", "usage"}, depth, [&](int k, od::value x) {
      switch (k) {
        case 0: {
          std::string role;
          return readString(x, role);
        }
        case 1: return readString(x, ev.message_model);
        case 2:
          return forEachElement(
              x, [&](od::value bv) { return block(bv, /*top=*/true, ev.blocks.emplace_back(), depth + 2); });
        default: {
          TokenUsage t;
          if (!readUsage(x, t, depth + 1)) return false;
          ev.message_usage = t;
          return true;
        }
      }
    });
  }

  bool event(od::value v, StreamJsonEvent& ev) {
    return readRecord(v,
                      {"type", "message", "subtype", "session_id", "model", "result", "is_error", "duration_ms",
                       "num_turns", "usage", "modelUsage", "log", "request_id", "request"},
                      0, [&](int k, od::value x) {
                        switch (k) {
                          case 0:
                            // Kinds the reader acts on with plain records only.
                            return readString(x, ev.type) && (ev.type == "assistant" || ev.type == "user" ||
                                                              ev.type == "system" || ev.type == "result");
                          case 1:
                            if (ev.type.empty()) return false;  // before the kind: which record is unknown
                            if (ev.type != "assistant" && ev.type != "user") return skipValue(x, 1);
                            ev.message_ok = message(x, ev, 1);
                            return ev.message_ok;
                          case 2: {
                            std::string subtype;
                            return readString(x, subtype);
                          }
                          case 3: return readString(x, ev.session_id);
                          case 4: return readString(x, ev.model);
                          case 5: return readString(x, ev.result);
                          case 6: return !x.get_bool().get(ev.is_error);
                          case 7: {
                            od::number n;
                            return !x.get_number().get(n);
                          }
                          case 8: {
                            int64_t turns = 0;
                            return readInt64(x, turns);
                          }
                          case 9: {
                            TokenUsage t;
                            if (!readUsage(x, t, 1)) return false;
                            ev.usage = t;
                            return true;
                          }
                          case 10: return modelUsage(x, ev);
                          case 11: {
                            std::pair<std::string, std::string> entry;
                            if (!readRecord(x, {"level", "message"}, 1, [&](int j, od::value y) {
                                  return readString(y, j == 0 ? entry.first : entry.second);
                                })) {
                              return false;
                            }
                            ev.log = std::move(entry);
                            return true;
                          }
                          case 12: return readString(x, ev.request_id);
                          default: return skipValue(x, 1);
                        }
                      });
  }

 private:
  // A tool_use block's "input": an object as untyped JSON, anything else
  // checked and dropped.
  bool input(od::value v, Json& out, int depth) {
    od::json_type t;
    if (v.type().get(t)) return false;
    if (t != od::json_type::object) return skipValue(v, depth);
    return readJson(v, out, depth);
  }

  // A tool_result block's "content" as the dialect reads it: the raw text,
  // or (Claude) a string's value, or the texts of an array of blocks.
  bool toolContent(od::value v, std::string& out, int depth) {
    od::json_type t;
    if (v.type().get(t)) return false;
    const char* begin = v.raw_json_token().data();
    if (t == od::json_type::string) {
      const std::string_view raw = trimRight(v.raw_json_token());
      std::string_view s;
      if (v.get_string().get(s)) return false;
      out.assign(raw_tool_result_ ? raw : s);
      return true;
    }
    if (t != od::json_type::array && t != od::json_type::object) {
      const std::string_view raw = trimRight(v.raw_json_token());
      if (!skipValue(v, depth)) return false;
      out.assign(raw);
      return true;
    }
    std::string joined;
    bool any = false;
    if (t == od::json_type::object || raw_tool_result_) {
      if (!skipValue(v, depth)) return false;
    } else if (!forEachElement(v, [&](od::value bv) {
                 StreamJsonBlock b;
                 if (!block(bv, /*top=*/false, b, depth + 1)) return false;
                 if (b.text.empty()) return true;
                 if (any) joined.push_back('\n');
                 joined += b.text;
                 any = true;
                 return true;
               })) {
      return false;
    }
    // The raw text runs to where the reading stopped, just past the value.
    const char* end = nullptr;
    if (doc_.current_location().get(end) || end <= begin) return false;
    const std::string_view raw = trimRight(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    if (raw.empty() || raw.back() != (t == od::json_type::array ? ']' : '}')) return false;
    if (any) {
      out = std::move(joined);
    } else {
      out.assign(raw);
    }
    return true;
  }

  bool modelUsage(od::value v, StreamJsonEvent& ev) {
    return forEachField(v, [&](std::string_view name, od::value x) {
      TokenUsage t;
      // A model named twice is left to the parse, which keeps the last.
      return readResultModelUsage(x, t, 2) && ev.model_usage.emplace(std::string(name), t).second;
    });
  }

  od::document& doc_;
  const bool raw_tool_result_;
};

}  // namespace

struct StreamJsonFastDecoder::Impl {
  od::parser parser;
};

StreamJsonFastDecoder::StreamJsonFastDecoder() : impl_(std::make_unique<Impl>()) {}

StreamJsonFastDecoder::~StreamJsonFastDecoder() = default;

bool StreamJsonFastDecoder::Decode(std::string_view line, bool raw_tool_result, StreamJsonEvent& ev) {
  ev = StreamJsonEvent{};
  od::document doc;
  if (impl_->parser.iterate(simdjson::padded_string_view(line.data(), line.size(), line.size() + kFastJsonPadding))
          .get(doc)) {
    return false;
  }
  od::value root;
  if (doc.get_value().get(root)) return false;
  Reader reader(doc, raw_tool_result);
  if (!reader.event(root, ev)) return false;
  if (ev.type.empty()) return false;
  // Nothing may follow the object.
  const char* after = nullptr;
  return doc.current_location().get(after) != simdjson::SUCCESS;
}

}  // namespace corvane::agent
