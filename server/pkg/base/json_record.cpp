/*
 * Copies typed fields out of a parsed JSON object into the caller's variables and keeps the first
 * type mismatch as the outcome of the whole record. The readers look members up through find,
 * which treats null like absence, and report through mismatch. Nested readers share the root's
 * error slot and extend a dotted path for its message. Reading goes on after a mismatch, so fields
 * may be partly filled, and Status has to be asked before they are used.
 */
#include "server/pkg/base/json_record.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace corvane::base {

// root_ holds the address of this object, so a copied or moved reader would report into the wrong
// place. A null value sets no error: obj_ stays null and later reads find nothing.
JsonRecord::JsonRecord(const Json& v, std::string_view type_name)
    : obj_(v.is_object() ? &v : nullptr), root_(this), type_name_(type_name) {
  if (!v.is_object() && !v.is_null()) {
    error_ = Errorf(ErrorCode::kInvalidArgument, "json: cannot unmarshal {} into Go value of type {}", JSONValueKind(v),
                    type_name);
  }
}

JsonRecord::JsonRecord(const Json* obj, JsonRecord* root, std::string path)
    : obj_(obj), root_(root), type_name_(root->type_name_), path_(std::move(path)) {}

const Json* JsonRecord::Raw(std::string_view key) const { return obj_ == nullptr ? nullptr : FindMember(*obj_, key); }

const Json* JsonRecord::find(std::string_view key) const {
  const Json* m = Raw(key);
  return m != nullptr && m->is_null() ? nullptr : m;
}

bool JsonRecord::Has(std::string_view key) const { return find(key) != nullptr; }

void JsonRecord::mismatch(std::string_view key, const Json& got, std::string_view want, bool with_value) {
  // Only the first mismatch is kept: {"cmd":2,"code":"x"} reports cmd, whichever reader meets the
  // second one.
  if (root_->error_) return;
  std::string value(JSONValueKind(got));
  if (with_value) value += " " + WriteJSON(got);
  root_->error_ =
      Errorf(ErrorCode::kInvalidArgument, "json: cannot unmarshal {} into Go struct field {}.{}{} of type {}", value,
             type_name_, path_.empty() ? "" : path_ + ".", key, want);
}

void JsonRecord::Number(std::string_view key) {
  const Json* m = find(key);
  if (m != nullptr && !m->is_number()) mismatch(key, *m, "float64");
}

const Json* JsonRecord::member(std::string_view key, Json::value_t type, std::string_view want) {
  const Json* m = find(key);
  if (m == nullptr) return nullptr;
  if (m->type() != type) {
    mismatch(key, *m, want);
    return nullptr;
  }
  return m;
}

const Json* JsonRecord::ObjectMember(std::string_view key) {
  return member(key, Json::value_t::object, "map[string]interface {}");
}
const Json* JsonRecord::ArrayMember(std::string_view key) {
  return member(key, Json::value_t::array, "[]interface {}");
}

void JsonRecord::String(std::string_view key, std::string& out) {
  const Json* m = find(key);
  if (m == nullptr) return;
  if (!m->is_string()) return mismatch(key, *m, "string");
  out = m->get_ref<const std::string&>();
}

void JsonRecord::Int(std::string_view key, int64_t& out) {
  const Json* m = find(key);
  if (m == nullptr) return;
  // This test comes first because is_number_integer is also true for unsigned values. Without it
  // 9223372036854775808 would wrap to a negative number instead of failing.
  if (m->is_number_unsigned()) {
    const auto u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return mismatch(key, *m, "int", true);
    out = static_cast<int64_t>(u);
  } else if (m->is_number_integer()) {
    out = m->get<int64_t>();
  } else if (m->is_number()) {
    // Only doubles get here, and whole ones such as 5.0 are refused too, unlike in GetInt.
    mismatch(key, *m, "int", true);
  } else {
    mismatch(key, *m, "int");
  }
}

void JsonRecord::Bool(std::string_view key, bool& out) {
  const Json* m = find(key);
  if (m == nullptr) return;
  if (!m->is_boolean()) return mismatch(key, *m, "bool");
  out = m->get<bool>();
}

JsonRecord JsonRecord::Object(std::string_view key, std::string_view type_name) {
  const Json* m = find(key);
  std::string path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  if (m != nullptr && !m->is_object()) {
    mismatch(key, *m, type_name);
    m = nullptr;
  }
  // Built directly in the caller's object, which the deleted move constructor requires.
  return JsonRecord(m, root_, std::move(path));
}

void JsonRecord::Records(std::string_view key, std::string_view type_name,
                         const std::function<void(JsonRecord&)>& each) {
  const Json* m = find(key);
  if (m == nullptr) return;
  if (!m->is_array()) return mismatch(key, *m, fmt::format("[]{}", type_name));
  std::string path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  for (const Json& elem : *m) {
    if (!elem.is_object() && !elem.is_null()) {
      mismatch(key, elem, type_name);
      continue;
    }
    // A null element still reaches the callback, as a reader over nothing, so positions are kept.
    // The path carries no index: errors in any element read "items.text.content".
    JsonRecord r(elem.is_object() ? &elem : nullptr, root_, path);
    each(r);
  }
}

Result<> JsonRecord::Status() const {
  if (root_->error_) return Fail(*root_->error_);
  return {};
}

}  // namespace corvane::base
