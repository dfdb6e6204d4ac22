// The JSON form of the runtime protocol on the agent-service WebSocket.
//
// Payloads use the canonical protobuf JSON mapping with the declared
// snake_case field names: unset fields left out, members in field-number
// order, map entries sorted by key, int64 as JSON strings, Struct as a plain
// object. The output is byte-stable. Decoding accepts the declared or the
// lowerCamelCase name, treats null as unset and refuses undeclared members.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>

#include "server/pkg/base/error.h"
#include "server/pkg/base/json.h"
#include "server/pkg/proto/runtime/agent_runtime.pb.h"
#include "server/pkg/proto/runtime/ws_runtime.pb.h"

namespace corvane {
namespace pb = ::gateway::agent::v1;
}  // namespace corvane

namespace corvane::runtime {

// Encodes a payload. Fails (and writes nothing) when a string is not valid
// UTF-8 or a Struct number is not finite.
[[nodiscard]] base::Result<std::string> MarshalPayload(const google::protobuf::Message& msg);

// Decodes a payload into `msg` (cleared first; left empty on failure). Fails
// for a payload that is missing, empty or not a JSON object, for an
// undeclared or repeated member, for a value of the wrong JSON type, for
// invalid UTF-8 and for nesting deeper than 100 levels. Errors read like
// `proto: (line 1:2): unknown field "x"`. Never throws.
[[nodiscard]] base::Result<> UnmarshalPayload(std::string_view json, google::protobuf::Message* msg);

// {"type":...,"payload":...}, "type" first; `payload_json` is an encoded
// payload, compacted with "<", ">", "&", U+2028 and U+2029 escaped. Fails
// when it is not valid JSON.
[[nodiscard]] base::Result<std::string> MarshalEnvelope(std::string_view type, std::string_view payload_json);

// An inbound frame read as plain JSON: "type" must be a string (or null);
// "payload" is kept as raw text ("null" for null, empty when the member is
// missing); other members are ignored. Names match without regard to case
// and a later member overrides an earlier one.
struct Envelope {
  std::string type;
  std::string payload;
};
[[nodiscard]] base::Result<Envelope> ParseEnvelope(std::string_view frame);

// MarshalPayload then MarshalEnvelope, with the gateway's error prefixes
// ("marshal payload: <cause>", "marshal envelope: <cause>").
[[nodiscard]] base::Result<std::string> EncodeFrame(std::string_view type, const google::protobuf::Message& payload);

// A Struct as a plain JSON object (numbers become doubles).
[[nodiscard]] base::Json StructToJson(const google::protobuf::Struct& s);
[[nodiscard]] base::Json ValueToJson(const google::protobuf::Value& v);

// Routes libprotobuf's own log lines away from standard error (to the
// process-wide logger at DEBUG). Idempotent; also done when the codec is
// linked in.
void SilenceProtobufLogging();

}  // namespace corvane::runtime
