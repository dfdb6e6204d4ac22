// Conversion between driver values (agent::Message, agent::Result) and the
// runtime protocol's payloads, and the choice of a result's frame type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "server/pkg/agent/session.h"
#include "server/pkg/base/error.h"
#include "server/pkg/base/json.h"
#include "server/pkg/proto/runtime/codec.h"

namespace corvane::adapter {

// A new RunMessagePayload, or "convert input to Struct: <cause>" /
// "convert extra to Struct: <cause>".
[[nodiscard]] base::Result<pb::RunMessagePayload> MessageToProto(std::string_view run_id, int64_t seq,
                                                                 const agent::Message& msg);

// Never fails; an `extra` that cannot be converted is left absent.
[[nodiscard]] pb::RunResultPayload ResultToProto(std::string_view run_id, const agent::Result& result);

// "runtime:run_fail" for exactly "failed", "timeout" or "cancelled";
// "runtime:run_complete" for every other status.
[[nodiscard]] std::string_view DispatchType(std::string_view status);

// A free-form map as a Struct. null or an empty object gives an empty Struct.
// Fails for a key or text that is not UTF-8 and for a value of a kind a
// Struct cannot hold; binary values become their base64 text.
[[nodiscard]] base::Result<google::protobuf::Struct> MapToStruct(const base::Json& map);

// "tool-use" -> "tool_use", "tool-result" -> "tool_result"; others unchanged.
[[nodiscard]] std::string remapMessageType(std::string_view type);

}  // namespace corvane::adapter
