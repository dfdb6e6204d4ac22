/*
 * Turns a list of bindings into the text of `bindings.json` and back, and edits such a list in
 * memory. BindingFile joins the two conversions to the file helpers: Read decodes what is on disk,
 * Write encodes a whole list and replaces the file. The list functions touch no file, so an edit
 * lasts only once the caller passes the list to Write.
 */
#include "server/internal/gateway/chatchannel/bindings.h"

#include <algorithm>
#include <utility>

#include "server/internal/gateway/chatchannel/files.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/json_record.h"

namespace corvane::chatchannel {

using base::Fail;

std::string EncodeBindings(const std::vector<Binding>& list, std::string_view bot_key) {
  if (list.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Binding& b = list[i];
    // The separator goes before an object, not after it, so no comma follows the last one.
    out += i == 0 ? "\n  {\n    " : ",\n  {\n    ";
    base::AppendJSONString(out, bot_key);
    out += ": ";
    base::AppendJSONString(out, b.bot_id);
    out += ",\n    \"chat_id\": ";
    base::AppendJSONString(out, b.chat_id);
    out += ",\n    \"tolvek_session_id\": ";
    base::AppendJSONString(out, b.tolvek_session_id);
    out += ",\n    \"created_at\": ";
    base::AppendJSONString(out, base::FormatRFC3339Nano(b.created_at));
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

base::Result<std::vector<Binding>> DecodeBindings(std::string_view text, std::string_view bot_key) {
  std::vector<Binding> out;
  if (text.empty()) return out;
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) {
    return Fail(base::ErrorCode::kInvalidArgument, "json: cannot unmarshal {} into Go value of type []SessionBinding",
                base::JSONKind(text));
  }
  for (const base::Json& elem : *parsed) {
    Binding b;
    base::JsonRecord r(elem, "SessionBinding");
    r.String(bot_key, b.bot_id);
    r.String("chat_id", b.chat_id);
    r.String("tolvek_session_id", b.tolvek_session_id);
    // The String calls above report nothing themselves; a value of the wrong type surfaces here.
    // One bad element fails the whole list, and the bindings decoded before it are dropped.
    if (auto ok = r.Status(); !ok) return Fail(ok.error());
    // A missing or null time keeps the default Timestamp, which is written back as
    // 0001-01-01T00:00:00Z.
    if (const base::Json* at = r.Raw("created_at"); at != nullptr && !at->is_null()) {
      if (!at->is_string()) {
        return Fail(base::ErrorCode::kInvalidArgument, "Time.UnmarshalJSON: input is not a JSON string");
      }
      auto t = base::ParseRFC3339(at->get_ref<const std::string&>());
      if (!t) return Fail(t.error());
      b.created_at = *t;
    }
    out.push_back(std::move(b));
  }
  return out;
}

BindingFile::BindingFile(const std::string& dir, std::string bot_key)
    : path_(dir + "/bindings.json"), bot_key_(std::move(bot_key)) {}

base::Result<std::vector<Binding>> BindingFile::Read() const {
  auto data = ReadFileIfExists(path_);
  if (!data) return Fail(data.error().Wrap("read bindings.json"));
  // Two layers: the outer result is a failed read, the empty inner value a missing file.
  if (!data->has_value()) return std::vector<Binding>();
  auto list = DecodeBindings(**data, bot_key_);
  if (!list) return Fail(list.error().Wrap("parse bindings.json"));
  return list;
}

base::Result<> BindingFile::Write(const std::vector<Binding>& list) const {
  return ReplaceFile(path_, EncodeBindings(list, bot_key_), "bindings");
}

// The pointer leads into `list`, so it holds only until the list is changed or destroyed.
const Binding* FindBinding(const std::vector<Binding>& list, std::string_view bot_id, std::string_view chat_id) {
  for (const Binding& b : list) {
    if (b.bot_id == bot_id && b.chat_id == chat_id) return &b;
  }
  return nullptr;
}

void SetBinding(std::vector<Binding>& list, Binding b) {
  for (Binding& have : list) {
    if (have.bot_id == b.bot_id && have.chat_id == b.chat_id) {
      // Later duplicates of the pair stay, but FindBinding stops at this one, so lookups see the
      // new value.
      have = std::move(b);
      return;
    }
  }
  list.push_back(std::move(b));
}

void DeleteBindings(std::vector<Binding>& list, std::string_view bot_id, std::string_view chat_id) {
  // With one copy left behind, FindBinding would return that older session at the next lookup.
  std::erase_if(list, [&](const Binding& b) { return b.bot_id == bot_id && b.chat_id == chat_id; });
}

}  // namespace corvane::chatchannel
