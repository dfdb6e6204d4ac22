// Reading parsed JSON into records, strictly by type.
//
// A record reader fills declared fields from a JSON object: a member name
// matches exactly, else without regard to case (FindMember); members the
// record does not declare are ignored; an absent or null member leaves the
// field as it was. A member whose JSON type does not fit its field makes the
// whole record fail (unlike GetString's fallback), with the first such
// mismatch as the error:
//   json: cannot unmarshal number into Go struct field wsFrame.headers.req_id of type string
// A value that is neither an object nor null fails the same way:
//   json: cannot unmarshal array into Go value of type wsFrame
//
//   base::JsonRecord r(parsed, "wsFrame");
//   r.String("cmd", f.cmd);
//   r.Object("headers", "wsHeaders").String("req_id", f.req_id);
//   r.Int("errcode", f.errcode);
//   if (auto ok = r.Status(); !ok) ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/pkg/base/error.h"
#include "server/pkg/base/json.h"

namespace corvane::base {

class JsonRecord {
 public:
  // `type_name` names the record in errors. `v` and `type_name` must
  // outlive the reader, and the reader the readers made from it.
  JsonRecord(const Json& v, std::string_view type_name);
  JsonRecord(const JsonRecord&) = delete;
  JsonRecord& operator=(const JsonRecord&) = delete;
  JsonRecord(JsonRecord&&) = delete;

  void String(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Bool(std::string_view key, bool& out);
  // Only checks that the member, when present, is a number.
  void Number(std::string_view key);
  // The member as it was parsed, of any type; nullptr when absent (a null
  // member is returned).
  [[nodiscard]] const Json* Raw(std::string_view key) const;
  // Whether the member is present and not null.
  [[nodiscard]] bool Has(std::string_view key) const;

  // The nested record at `key`; when absent or null, a reader over nothing
  // that leaves every field as it was. `type_name` names its type in errors.
  [[nodiscard]] JsonRecord Object(std::string_view key, std::string_view type_name);
  // The object or array member itself; nullptr when absent or null (or of
  // another type, which fails the record).
  [[nodiscard]] const Json* ObjectMember(std::string_view key);
  [[nodiscard]] const Json* ArrayMember(std::string_view key);
  // Each element of the array at `key` as a record, in order.
  void Records(std::string_view key, std::string_view type_name, const std::function<void(JsonRecord&)>& each);

  // Success, or the first mismatch found by this reader or any reader made
  // from it.
  [[nodiscard]] Result<> Status() const;

 private:
  JsonRecord(const Json* obj, JsonRecord* root, std::string path);

  [[nodiscard]] const Json* find(std::string_view key) const;
  [[nodiscard]] const Json* member(std::string_view key, Json::value_t type, std::string_view want);
  void mismatch(std::string_view key, const Json& got, std::string_view want, bool with_value = false);

  const Json* obj_;
  JsonRecord* root_;            // the reader that keeps the error; this one at the root
  std::string_view type_name_;  // of the root record
  std::string path_;            // of this record below the root, "" at the root
  std::optional<Error> error_;  // at the root only
};

}  // namespace corvane::base
