/*
 * Turns driver messages and results into the protobuf payloads of the runtime protocol. Free-form
 * JSON maps enter through MapToStruct, which checks the top level; below it toStruct and toValue
 * call each other down the tree and write straight into the output message. The first bad key or
 * value stops the walk, and its error travels back up. MessageToProto passes that error on with a
 * prefix, while ResultToProto drops the map and keeps the rest.
 */
#include "server/internal/gateway/adapter/adapter.h"

#include <cstdint>
#include <string>
#include <utility>

#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::adapter {
namespace {

using base::Error;
using base::Fail;
using base::Json;
using base::Result;

// Texts as protobuf's Struct constructors word them.
Error invalidUTF8(std::string_view s) {
  return base::Errorf(base::ErrorCode::kInvalidArgument, "proto: invalid UTF-8 in string: {}", base::Quote(s));
}

// Standard alphabet, padded, no line breaks. The reserve rounds up to whole groups of three: 4
// bytes give (4 + 2) / 3 * 4 = 8 characters.
std::string base64(const std::vector<std::uint8_t>& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for an input of fewer than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left. Absent bytes count as zero bits and '=' fills the group: 'f' (0x66)
  // gives indexes 25 and 32, so "Zg==".
  if (i < in.size()) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

[[nodiscard]] Result<> toStruct(const Json& obj, google::protobuf::Struct* out);

// Recursion is as deep as the input is nested. After a failure `out` may be partly filled, so the
// caller has to discard it.
[[nodiscard]] Result<> toValue(const Json& v, google::protobuf::Value* out) {
  switch (v.type()) {
    case Json::value_t::null: out->set_null_value(google::protobuf::NULL_VALUE); return {};
    case Json::value_t::boolean: out->set_bool_value(v.get<bool>()); return {};
    case Json::value_t::number_integer: out->set_number_value(static_cast<double>(v.get<int64_t>())); return {};
    // A Struct number is a double, so integers beyond 2^53 can be rounded.
    case Json::value_t::number_unsigned: out->set_number_value(static_cast<double>(v.get<uint64_t>())); return {};
    case Json::value_t::number_float: out->set_number_value(v.get<double>()); return {};
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!base::IsValidUTF8(s)) return Fail(invalidUTF8(s));
      out->set_string_value(s);
      return {};
    }
    case Json::value_t::binary: out->set_string_value(base64(v.get_binary())); return {};
    // mutable_struct_value selects the kind even when the object has no members, so {} stays an
    // empty map and not a value without a kind.
    case Json::value_t::object: return toStruct(v, out->mutable_struct_value());
    case Json::value_t::array: {
      auto* list = out->mutable_list_value();
      for (const Json& e : v) {
        if (auto res = toValue(e, list->add_values()); !res) return res;
      }
      return {};
    }
    case Json::value_t::discarded: break;
  }
  return Fail(base::ErrorCode::kInvalidArgument, "proto: invalid type: {}", v.type_name());
}

Result<> toStruct(const Json& obj, google::protobuf::Struct* out) {
  auto* fields = out->mutable_fields();
  for (const auto& [key, value] : obj.items()) {
    if (!base::IsValidUTF8(key)) return Fail(invalidUTF8(key));
    // The entry is created first and then filled in place, which saves a copy of nested values.
    if (auto res = toValue(value, &(*fields)[key]); !res) return res;
  }
  return {};
}

}  // namespace

base::Result<google::protobuf::Struct> MapToStruct(const base::Json& map) {
  google::protobuf::Struct out;
  // Null has to leave here, since the object check below would refuse it.
  if (map.is_null()) return out;
  // A driver map is always an object; anything else is a kind the Struct
  // cannot take at its top.
  if (!map.is_object()) return Fail(base::ErrorCode::kInvalidArgument, "proto: invalid type: {}", map.type_name());
  if (auto res = toStruct(map, &out); !res) return Fail(res.error());
  return out;
}

std::string remapMessageType(std::string_view type) {
  if (type == "tool-use") return "tool_use";
  if (type == "tool-result") return "tool_result";
  return std::string(type);
}

// Both maps are converted before the payload is built, input first, so its error wins when both
// are bad. Assigning through mutable_input and mutable_extra marks them present even when empty.
// The plain texts are copied without a UTF-8 check.
base::Result<pb::RunMessagePayload> MessageToProto(std::string_view run_id, int64_t seq, const agent::Message& msg) {
  auto input = MapToStruct(msg.Input);
  if (!input) return Fail(input.error().Wrap("convert input to Struct"));
  auto extra = MapToStruct(msg.Extra);
  if (!extra) return Fail(extra.error().Wrap("convert extra to Struct"));

  pb::RunMessagePayload payload;
  payload.set_run_id(std::string(run_id));
  payload.set_seq(seq);
  pb::AgentMessage* m = payload.mutable_message();
  m->set_type(remapMessageType(msg.Type));
  m->set_content(msg.Content);
  m->set_tool(msg.Tool);
  m->set_call_id(msg.CallID);
  *m->mutable_input() = std::move(*input);
  m->set_output(msg.Output);
  m->set_status(msg.Status);
  m->set_level(msg.Level);
  m->set_session_id(msg.SessionID);
  *m->mutable_extra() = std::move(*extra);
  return payload;
}

pb::RunResultPayload ResultToProto(std::string_view run_id, const agent::Result& result) {
  pb::RunResultPayload payload;
  payload.set_run_id(std::string(run_id));
  pb::AgentResult* r = payload.mutable_result();
  r->set_status(result.Status);
  r->set_output(result.Output);
  r->set_error(result.Error);
  r->set_duration_ms(result.DurationMs);
  r->set_session_id(result.SessionID);
  auto& usage = *r->mutable_usage();
  for (const auto& [model, u] : result.Usage) {
    pb::TokenUsage& t = usage[model];
    t.set_input_tokens(u.InputTokens);
    t.set_output_tokens(u.OutputTokens);
    t.set_cache_read_tokens(u.CacheReadTokens);
    t.set_cache_write_tokens(u.CacheWriteTokens);
  }
  // An extra that cannot be converted is left out; the result still goes.
  if (auto extra = MapToStruct(result.Extra)) *r->mutable_extra() = std::move(*extra);
  return payload;
}

// The match is exact, so "canceled" with one l counts as complete. The returned view points at a
// literal and does not depend on the argument's lifetime.
std::string_view DispatchType(std::string_view status) {
  if (status == "failed" || status == "timeout" || status == "cancelled") return "runtime:run_fail";
  return "runtime:run_complete";
}

}  // namespace corvane::adapter
