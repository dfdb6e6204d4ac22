// JSON as the gateway writes and reads it outside the runtime protocol.
//
// Writing: compact, object keys in sorted (byte) order, "<", ">", "&", U+2028
// and U+2029 inside strings escaped as \u003c, \u003e, \u0026, \u2028,
// \u2029, other control characters as \n, \r, \t or \u00XX, numbers in
// FloatLayout::kJSON (a whole double is written 5000, never 5000.0; exponent
// form below 1e-6 and from 1e21; NaN and infinities as null), each byte that
// is not UTF-8 written as \ufffd instead of failing, binary values as base64
// strings. The writer never throws.
//
// Reading: ParseJSON never throws; errors (code kInvalidArgument) are
// "unexpected end of JSON input" and "invalid character <c> <where>", with
// <c> the offending byte in single quotes and <where> one of "looking for
// beginning of value", "after object key", "in string literal", "in numeric
// literal" and the like (json_test.cpp has the cases). Bytes that are not
// UTF-8 inside strings and escaped lone surrogates decode to U+FFFD rather
// than failing. Integers stay integers when they fit int64/uint64, else they
// become doubles. Declared records match keys exactly first, then without
// regard to case (FindMember). RawMember returns a member's text byte for
// byte.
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
// Nesting deeper than 10000 fails with "invalid character <c> exceeded max
// depth". Duplicate names: the last one wins.
[[nodiscard]] Result<Json> ParseJSON(std::string_view text);
// Checks the syntax only; same errors as ParseJSON.
[[nodiscard]] Result<> ValidateJSON(std::string_view text);

// The type of a valid JSON text as the decode errors name it: "object",
// "array", "string", "bool", "null" or "number" (white space before it is
// skipped; "" for a text of white space only).
[[nodiscard]] std::string_view JSONKind(std::string_view text);
// The same name for a parsed value.
[[nodiscard]] std::string_view JSONValueKind(const Json& v);

// The member of `obj` named `key`: an exact match first, else the first
// member whose name equals `key` without regard to case. nullptr when `obj`
// is not an object or has no such member. Case folding: ASCII letters, plus
// KELVIN SIGN (U+212A) matching 'k' and LONG S (U+017F) matching 's'; other
// non-ASCII letters must match exactly.
[[nodiscard]] const Json* FindMember(const Json& obj, std::string_view key);
// Whether two member names are equal without regard to case, with the
// folding FindMember uses.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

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
// first place, with the value of its last occurrence (as ParseJSON keeps the
// last one). Fails with the parse error when `text` is not valid JSON, and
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
