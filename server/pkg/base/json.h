// JSON as the gateway writes and reads it outside the runtime protocol.
//
// Writing, as Go's encoding/json marshals plain values: compact, object keys
// in sorted (byte) order, "<", ">", "&", U+2028 and U+2029 inside strings
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029, other control characters
// as \n, \r, \t or \u00XX, numbers as the shortest text that reads back to the
// same value (a whole double is written 5000, never 5000.0; exponent form
// below 1e-6 and from 1e21), each byte that is not UTF-8 written as \ufffd
// instead of failing, binary values as base64 strings. NaN and infinities,
// which Go refuses to marshal, are written as null; the writer never throws.
//
// Reading: ParseJSON never throws; errors (code kInvalidArgument) read like
// Go's: "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value". As in Go, bytes that are not UTF-8 inside strings and
// escaped lone surrogates decode to U+FFFD rather than failing. Integers stay
// integers when they fit int64/uint64, else they become doubles. Declared
// records match keys exactly first, then without regard to case
// (FindMember). RawMember returns a member's text byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/pkg/base/error.h"

namespace corvane::base {

using Json = nlohmann::json;

struct JsonWriteOptions {
  bool escape_html = true;  // "<", ">", "&" as \uXXXX (U+2028/U+2029 are escaped always)
};

[[nodiscard]] std::string WriteJSON(const Json& v, JsonWriteOptions opts = {});
// Appends one JSON string literal (with the quotes) to `out`.
void AppendJSONString(std::string& out, std::string_view s, JsonWriteOptions opts = {});

// Parses one JSON value (surrounding white space allowed, nothing after it).
// Nesting deeper than 10000 is refused, as Go does. Duplicate names: the last
// one wins.
[[nodiscard]] Result<Json> ParseJSON(std::string_view text);
// Checks the syntax only; same errors as ParseJSON.
[[nodiscard]] Result<> ValidateJSON(std::string_view text);

// The member of `obj` named `key`: an exact match first, else the first
// member whose name equals `key` without regard to case. nullptr when `obj`
// is not an object or has no such member. Case folding is Go's for names
// in practice: ASCII letters, plus KELVIN SIGN matching 'k' and LONG S
// matching 's'; other non-ASCII letters must match exactly.
[[nodiscard]] const Json* FindMember(const Json& obj, std::string_view key);

// Typed look-ups over FindMember for lenient record reading: a member that is
// missing, null or of another JSON type gives the fallback. GetInt takes a
// double only when it is whole and within int64 (and a uint64 only up to
// INT64_MAX); GetDouble takes any number.
[[nodiscard]] std::string GetString(const Json& obj, std::string_view key, std::string fallback = "");
[[nodiscard]] int64_t GetInt(const Json& obj, std::string_view key, int64_t fallback = 0);
[[nodiscard]] double GetDouble(const Json& obj, std::string_view key, double fallback = 0);
[[nodiscard]] bool GetBool(const Json& obj, std::string_view key, bool fallback = false);

// The members of a JSON object text, each with its value's raw text as it
// stands in `text` (no white space around it; the views point into `text`).
// Names are decoded (escapes resolved). A repeated name is listed once, at its
// first place, with the value of its last occurrence, as Go's decoder keeps
// the last one. Fails with the parse error when `text` is not valid JSON, and
// with "json: cannot unmarshal array into Go value of type
// map[string]json.RawMessage" (array, string, number, bool, null) when it is
// valid but not an object.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view text);
// The raw text of one member, matched as FindMember matches over the parsed
// object (exact name, else the first name in byte order that matches without
// regard to case); nullopt when the text is not an object or has no such
// member.
[[nodiscard]] std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);
// The same for text known to be valid JSON (it has been parsed already): no
// second syntax check, for lines read on a hot path.
[[nodiscard]] std::optional<std::string_view> RawMemberOfValid(std::string_view text, std::string_view key);
// The raw texts of the elements of valid JSON text that is an array; nullopt
// when it is not an array.
[[nodiscard]] std::optional<std::vector<std::string_view>> RawElementsOfValid(std::string_view text);

}  // namespace corvane::base
