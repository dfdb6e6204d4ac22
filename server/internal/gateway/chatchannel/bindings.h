// The session bindings file of a chat channel, `bindings.json` in its data
// directory: for each pair of bot and chat, the agent session that the
// chat's next run resumes. Both channels write it alike; only the key of the
// bot's id differs ("bot_id" for WeCom, "app_id" for Lark).
//
// The file is a JSON array of objects with the keys in the order bot key,
// "chat_id", "tolvek_session_id", "created_at"; two spaces of indentation
// per level, ": " after a key, "<", ">" and "&" escaped in strings, no line
// feed after the closing bracket, "[]" for no bindings. "created_at" is RFC
// 3339 with nanoseconds (trailing zeros dropped) and the offset the time was
// recorded or read with. Reading is lenient about keys (case, unknown ones)
// and strict about types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/base/error.h"
#include "server/pkg/base/timestamp.h"

namespace corvane::chatchannel {

struct Binding {
  std::string bot_id;
  std::string chat_id;
  std::string tolvek_session_id;
  base::Timestamp created_at;

  friend bool operator==(const Binding&, const Binding&) = default;
};

[[nodiscard]] std::string EncodeBindings(const std::vector<Binding>& list, std::string_view bot_key);
// An empty text and "null" hold no bindings. Errors are the decoder's
// ("json: cannot unmarshal ...", a time that is not RFC 3339, ...).
[[nodiscard]] base::Result<std::vector<Binding>> DecodeBindings(std::string_view text, std::string_view bot_key);

// The file itself. Not locked: the store that owns it holds its lock across
// a read, a change and the write.
class BindingFile {
 public:
  BindingFile(const std::string& dir, std::string bot_key);

  // A missing file holds no bindings. Errors: "read bindings.json: %w",
  // "parse bindings.json: %w".
  [[nodiscard]] base::Result<std::vector<Binding>> Read() const;
  // Replaces the file in one move. Errors: "write bindings tmp: %w",
  // "rename bindings tmp: %w".
  [[nodiscard]] base::Result<> Write(const std::vector<Binding>& list) const;

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string bot_key_;
};

// The first binding of the pair, compared byte for byte, or nullptr.
[[nodiscard]] const Binding* FindBinding(const std::vector<Binding>& list, std::string_view bot_id,
                                         std::string_view chat_id);
// Replaces the first binding of the same pair in its place, or appends.
void SetBinding(std::vector<Binding>& list, Binding b);
// Removes every binding of the pair.
void DeleteBindings(std::vector<Binding>& list, std::string_view bot_id, std::string_view chat_id);

}  // namespace corvane::chatchannel
