// The managed block of MCP servers in Codex's config.toml.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "server/pkg/agent/codex.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

// A -c/--config override whose key is mcp_servers or lies below it.
const re2::RE2 codexManagedMcpConfigKeyRe(R"(^\s*mcp_servers(?:\s*\.|\s*=|\s*$))");
// The managed block, from its BEGIN line to its END line and the line feeds
// after it.
const re2::RE2 codexMcpBlockRe("(?ms)^" + re2::RE2::QuoteMeta(kCodexMcpBlockBegin) + ".*?^" +
                               re2::RE2::QuoteMeta(kCodexMcpBlockEnd) + "\n*");
// One line that is a table header below mcp_servers (sub-tables included).
const re2::RE2 userCodexMcpServersTableHeaderRe(R"(^\s*\[\s*mcp_servers\s*\.\s*(?:"[^"]*"|[^\]\s]+)\s*\]\s*(?:#.*)?$)");

// The two markers with nothing between them: a managed configuration without servers. The next
// rewrite finds and removes it like a full block.
std::string emptyBlock() { return fmt::format("{}\n{}\n", kCodexMcpBlockBegin, kCodexMcpBlockEnd); }

// Tells whether a key can stand in TOML without quotes. A dot is refused because "a.b" unquoted
// would mean key b inside table a.
bool isBareKey(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Plain ranges keep the test to ASCII whatever the locale, so each byte of a multi-byte
    // character fails it.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A number as TOML text: whole values as integers, others in plain decimal
// notation, the shortest digits that read back to the same double.
std::string tomlNumber(double v) {
  // The bound is 2^63, and staying strictly below it keeps the cast to int64_t defined. So 3.0
  // becomes "3", while 1.5 goes on to the code below.
  if (v == std::trunc(v) && std::fabs(v) < 9.2233720368547758e18) {
    return std::to_string(static_cast<int64_t>(v));
  }
  // Fixed notation writes out every zero, so the largest doubles take 309 digits and very small
  // ones somewhat more. The buffer has room for both.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Serialises the rewrites of one file within the process.
std::shared_ptr<std::mutex> pathLock(const std::string& key) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  // Held just for the lookup, so rewriting one file does not block a caller that works on another.
  std::lock_guard lock(registry_mu);
  auto& m = registry[key];
  // The first caller for a key creates the mutex and later ones share it. Entries are never
  // removed, so a key keeps the same mutex for the life of the process.
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The file that a write to `path` changes: the target of a symbolic link,
// so that a linked config.toml stays linked.
std::string writeTarget(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, whereas stat would follow it and never report one.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // With a null buffer realpath allocates the result, which has to be freed after the copy.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string out(real);
      ::free(real);
      return out;
    }
  }
  // A regular file, a missing one and a link that cannot be resolved all end here.
  return path;
}

// The whole file; nullopt text for a missing file.
base::Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as having no text. If other errors did too, the caller would take
    // an unreadable file for an empty one and write over its settings.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail("open {}: {}", path, ErrnoText(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno before the message is built.
      const int e = errno;
      ::close(fd);
      return base::Fail("read {}: {}", path, ErrnoText(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// Replaces the file at `path` with `text` in one rename, mode 0600, so that
// no reader ever sees a partly written file. Errors carry the step's prefix.
base::Result<> replaceFile(const std::string& path, std::string_view text) {
  // The temporary file sits next to its target because rename cannot move a file to another file
  // system.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp replaces the X characters in place, so tmp holds the real name afterwards.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return base::Fail("write config.toml: open {}: {}", path, ErrnoText(errno));
  // For failures while the descriptor is still open. The caller formats the message first, so
  // close and unlink cannot disturb the errno it reports.
  auto fail = [&](std::string message) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::Error(std::move(message)));
  };
  std::size_t off = 0;
  // A write may take fewer bytes than asked. If 4 of 10 are taken, off becomes 4 and the next
  // round sends the remaining 6.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("write config.toml: write {}: {}", path, ErrnoText(errno)));
    off += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0)
    return fail(fmt::format("chmod config.toml to 0600: chmod {}: {}", path, ErrnoText(errno)));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(fmt::format("write config.toml: sync {}: {}", path, ErrnoText(errno)));
  // From here on the descriptor counts as closed even on failure, so the errors below remove the
  // file themselves instead of calling fail, which would close it again.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail("write config.toml: close {}: {}", path, ErrnoText(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail("write config.toml: rename {}: {}", path, ErrnoText(e));
  }
  return {};
}

}  // namespace

// Looks at the text alone and does not parse it. "{}" therefore counts as managed, which makes
// EnsureCodexMcpConfig remove the user's own server tables and write an empty block.
bool HasManagedCodexMcpConfig(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  return !t.empty() && t != "null";
}

std::vector<std::string> FilterCodexCustomConfigOverrides(const std::vector<std::string>& args,
                                                          const base::Logger* logger) {
  if (args.empty()) return args;
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first '=' separates flag and value: "--config=mcp_servers.a=1" gives the flag "--config"
    // and the value "mcp_servers.a=1". For the separate form "-c", "mcp_servers.a=1" the value is
    // the next argument.
    const std::size_t eq = arg.find('=');
    const bool attached = eq != std::string::npos && eq > 0;
    const std::string_view flag = attached ? std::string_view(arg).substr(0, eq) : std::string_view(arg);
    if (flag == "-c" || flag == "--config") {
      std::string_view value = attached ? std::string_view(arg).substr(eq + 1) : std::string_view();
      // A flag at the very end has no value. The empty text does not match the pattern, so the
      // flag is passed on.
      const bool from_next = !attached && i + 1 < args.size();
      if (from_next) value = args[i + 1];
      if (re2::RE2::PartialMatch(value, codexManagedMcpConfigKeyRe)) {
        if (logger != nullptr) {
          // Only the part before '=' is logged, which keeps the configured value out of the log.
          logger->Warn("custom_args: blocked mcp_servers override; daemon manages this via CODEX_HOME/config.toml",
                       {{"flag", flag}, {"key", base::TrimSpace(value.substr(0, value.find('=')))}});
        }
        // The value goes together with its flag. Left behind, it would reach the program as a
        // stray argument.
        if (from_next) ++i;
        continue;
      }
    }
    // A permitted "-c" is copied here without its value, which the next round copies as an
    // argument of its own.
    out.push_back(arg);
  }
  return out;
}

std::string CodexTOMLBasicString(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeUTF8Rune(s);
    // At least one byte is consumed in each round, so the loop ends even if the decoder reports a
    // width of 0.
    const std::size_t width = r.width == 0 ? 1 : r.width;
    switch (r.rune) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (r.rune < 0x20 || r.rune == 0x7F) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.rune));
        } else if (r.Invalid()) {
          // Bytes that are not valid UTF-8 are replaced by U+FFFD, because a TOML file must be
          // valid UTF-8.
          base::AppendUTF8(out, 0xFFFD);
        } else {
          out.append(s.substr(0, width));
        }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string CodexTOMLKey(std::string_view s) { return isBareKey(s) ? std::string(s) : CodexTOMLBasicString(s); }

// Calls itself for nested values and writes everything on one line. A null at any depth makes the
// whole value fail, since TOML has none.
base::Result<std::string> JsonValueToCodexTOMLInline(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return std::string(v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers pass through double as well, so beyond 2^53 they may be rounded: 9007199254740993
    // comes out as 9007199254740992.
    case Json::value_t::number_float: return tomlNumber(v.get<double>());
    case Json::value_t::string: return CodexTOMLBasicString(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Json& x : v) {
        auto item = JsonValueToCodexTOMLInline(x);
        // The error goes up unchanged. RenderCodexMcpServersBlock puts the server and key names in
        // front of it.
        if (!item) return item;
        if (!first) out += ", ";
        out += *item;
        first = false;
      }
      out += "]";
      return out;
    }
    case Json::value_t::object: {
      std::string out = "{ ";
      bool first = true;
      for (const auto& [k, x] : v.items()) {
        auto item = JsonValueToCodexTOMLInline(x);
        if (!item) return item;
        if (!first) out += ", ";
        out += CodexTOMLKey(k) + " = " + *item;
        first = false;
      }
      out += " }";
      return out;
    }
    default: return base::Fail("null is not a valid TOML value");
  }
}

// Returns an empty text, not an error, when the input is blank or null or its "mcpServers" is
// missing, null or empty. Otherwise {"mcpServers":{"a":{"command":"x"}}} gives a table
// [mcp_servers.a] with the line command = "x" between the two markers.
base::Result<std::string> RenderCodexMcpServersBlock(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return std::string();
  auto doc = base::ParseJSON(raw);
  if (!doc) return base::Fail(doc.error().Wrap("parse mcp_config json"));
  if (doc->is_null()) return std::string();
  if (!doc->is_object()) {
    return base::Fail("parse mcp_config json: json: cannot unmarshal {} into Go value of type agent.codexMcpConfig",
                      base::JSONValueKind(*doc));
  }
  const Json* servers = base::FindMember(*doc, "mcpServers");
  if (servers == nullptr || servers->is_null()) return std::string();
  if (!servers->is_object()) {
    return base::Fail(
        "parse mcp_config json: json: cannot unmarshal {} into Go struct field codexMcpConfig.mcpServers of type "
        "map[string]json.RawMessage",
        base::JSONValueKind(*servers));
  }
  if (servers->empty()) return std::string();

  // The object's members are in ascending byte order of their names.
  std::string out = fmt::format("{}\n", kCodexMcpBlockBegin);
  bool first = true;
  for (const auto& [name, value] : servers->items()) {
    // The name goes into the table header without quotes, so one with a dot, a bracket or a line
    // feed would change the structure of the file.
    if (!isBareKey(name)) {
      return base::Fail("mcp server name {} must be ASCII alphanumeric / _ / - to fit Codex's bare-key requirement",
                        base::Quote(name));
    }
    if (value.is_null()) return base::Fail("mcp_servers.{} must be a JSON object", name);
    if (!value.is_object()) {
      return base::Fail("mcp_servers.{}: json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                        name, base::JSONValueKind(value));
    }
    if (!first) out += "\n";
    first = false;
    out += "[mcp_servers." + name + "]\n";
    for (const auto& [key, member] : value.items()) {
      // A member that is itself an object becomes an inline table, so each server needs just one
      // header.
      auto text = JsonValueToCodexTOMLInline(NumbersAsDoubles(member));
      if (!text) {
        return base::Fail(
            base::Error::Wrapped(fmt::format("mcp_servers.{}.{}: {}", name, key, text.error().text()), text.error()));
      }
      out += CodexTOMLKey(key) + " = " + *text + "\n";
    }
  }
  out += fmt::format("{}\n", kCodexMcpBlockEnd);
  return out;
}

// Drops each mcp_servers table from its header up to the next header that belongs to something
// else, with the comments and blank lines in between.
std::string StripCodexUserMcpServerTables(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool skipping = false;
  bool first = true;
  // The line feed goes before every kept line but the first. Text without such tables thus comes
  // back byte for byte, including its last line feed.
  auto keep = [&](std::string_view line) {
    if (!first) out += '\n';
    out.append(line);
    first = false;
  };
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (re2::RE2::PartialMatch(line, userCodexMcpServersTableHeaderRe)) {
      skipping = true;
    } else if (skipping) {
      const std::string_view t = base::TrimSpace(line);
      // Only a header outside mcp_servers ends the skipping, and that line is itself kept: after
      // [mcp_servers.a], a line [profiles.x] starts the copying again.
      if (t.starts_with("[") && !t.starts_with("[mcp_servers.") && !t.starts_with("[ mcp_servers.")) {
        skipping = false;
        keep(line);
      }
    } else {
      keep(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Works in a fixed order: resolve the link, lock, read, take out the old block, render the new
// one, and write if something changed. Input that cannot be rendered returns an error before the
// file is touched.
base::Result<> EnsureCodexMcpConfig(const std::string& path, std::string_view raw, const base::Logger* logger) {
  const std::string target = writeTarget(path);
  // The path is made absolute and normal so that different spellings, such as "d/../c.toml" and
  // "c.toml", share one mutex.
  std::shared_ptr<std::mutex> file_mu =
      pathLock(std::filesystem::absolute(std::filesystem::path(target)).lexically_normal().string());
  // Held from the read to the rename. Otherwise two callers could start from the same text, and
  // the later write would undo the earlier one.
  std::lock_guard lock(*file_mu);

  auto read = readFile(target);
  if (!read) return base::Fail(read.error().Wrap("read config.toml"));
  const std::string original = read->value_or("");

  std::string text = original;
  // The old block is removed in either case, so a configuration that is no longer managed loses it
  // without getting a new one.
  re2::RE2::GlobalReplace(&text, codexMcpBlockRe, "");
  const bool managed = HasManagedCodexMcpConfig(raw);
  auto block = RenderCodexMcpServersBlock(raw);
  if (!block) return base::Fail(block.error());
  // The user's own server tables are removed only when a managed configuration takes their place.
  if (managed) {
    text = StripCodexUserMcpServerTables(text);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string rendered = block->empty() ? emptyBlock() : *block;
    // With the trailing line feeds removed first, one blank line separates the block from the text
    // above. A second run with the same input builds the same text again, so blank lines do not
    // pile up.
    text = text.empty() ? rendered : text + "\n\n" + rendered;
  }
  // Unchanged text is not written, which leaves the file's timestamp and mode alone and does not
  // create a missing file for nothing.
  if (text == original) return {};
  if (auto w = replaceFile(target, text); !w) return w;
  if (logger != nullptr) {
    logger->Debug("codex: wrote managed mcp_servers block to config.toml",
                  {{"config_path", path}, {"managed", managed}});
  }
  return {};
}

}  // namespace corvane::agent
