// The run's MCP servers as OpenCode's configuration: {"mcp": {name: entry}}.
//
// OpenCode refuses its whole configuration over one bad server entry, and
// says so only in its own log; so every entry is checked here, against the
// three shapes OpenCode accepts, and a bad one fails the run before the
// program starts, with a text naming the server and the rule broken. An
// accepted entry is passed on as it was written (or translated): the checks
// read it, they do not rebuild it.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/agent/opencode.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

// ---------------------------------------------------------------------------
// Strict records: every key must name a field (matched exactly, else without
// regard to case), every value must have the field's type; null leaves a
// field unset, except a raw one. The texts are those of a typed JSON decode.

enum class fieldKind { kString, kBool, kInt, kStrings, kStringMap, kRaw };

struct fieldSpec {
  std::string_view name;
  fieldKind kind;
};

struct recordSpec {
  std::string_view name;  // the record's name in error texts
  std::span<const fieldSpec> fields;
};

constexpr fieldSpec kLocalFields[] = {{"type", fieldKind::kString},
                                      {"command", fieldKind::kStrings},
                                      {"environment", fieldKind::kStringMap},
                                      {"enabled", fieldKind::kBool},
                                      {"timeout", fieldKind::kInt}};
constexpr fieldSpec kRemoteFields[] = {{"type", fieldKind::kString},       {"url", fieldKind::kString},
                                       {"headers", fieldKind::kStringMap}, {"oauth", fieldKind::kRaw},
                                       {"enabled", fieldKind::kBool},      {"timeout", fieldKind::kInt}};
constexpr fieldSpec kOAuthFields[] = {{"clientId", fieldKind::kString},
                                      {"clientSecret", fieldKind::kString},
                                      {"scope", fieldKind::kString},
                                      {"redirectUri", fieldKind::kString},
                                      {"callbackPort", fieldKind::kInt}};
constexpr fieldSpec kEnabledOnlyFields[] = {{"enabled", fieldKind::kBool}};

constexpr recordSpec kLocal{"opencodeMCPLocal", kLocalFields};
constexpr recordSpec kRemote{"opencodeMCPRemote", kRemoteFields};
constexpr recordSpec kOAuth{"opencodeMCPOAuth", kOAuthFields};
constexpr recordSpec kEnabledOnly{"opencodeMCPEnabledOnly", kEnabledOnlyFields};

std::string_view typeName(fieldKind k) {
  switch (k) {
    case fieldKind::kString: return "string";
    case fieldKind::kBool: return "bool";
    case fieldKind::kInt: return "int";
    case fieldKind::kStrings: return "[]string";
    case fieldKind::kStringMap: return "map[string]string";
    case fieldKind::kRaw: break;
  }
  return "json.RawMessage";
}

base::Error invalid(std::string text) { return base::Error(base::ErrorCode::kInvalidArgument, std::move(text)); }

base::Error typeError(std::string_view value, std::string_view record, std::string_view field, std::string_view type) {
  return invalid(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value, record, field, type));
}

// A JSON number as an integer: written as one, or a whole value within range
// (numbers that came through a protobuf Struct are doubles: 5000 must count).
std::optional<int64_t> wholeNumber(std::string_view raw) {
  auto v = base::ParseJSON(raw);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (!v->is_number_float()) return std::nullopt;
  const double d = v->get<double>();
  // [-2^63, 2^63): both bounds exact in a double.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// What a strict decode found: the raw text of each field that is set (the
// last occurrence wins), and the value of each integer field.
struct strictRecord {
  std::map<std::string_view, std::string_view> raw;
  std::map<std::string_view, int64_t> ints;

  [[nodiscard]] const std::string_view* get(std::string_view field) const {
    auto it = raw.find(field);
    return it == raw.end() ? nullptr : &it->second;
  }
};

// Checks one value against its field's type; for an integer field, returns
// its value.
base::Result<std::optional<int64_t>> checkField(const recordSpec& rec, const fieldSpec& f, std::string_view raw) {
  const std::string_view kind = base::JSONKind(raw);
  auto wrong = [&](std::string_view value, std::string_view type) {
    return base::Fail(typeError(value, rec.name, f.name, type));
  };
  switch (f.kind) {
    case fieldKind::kString:
      if (kind != "string") return wrong(kind, typeName(f.kind));
      break;
    case fieldKind::kBool:
      if (kind != "bool") return wrong(kind, typeName(f.kind));
      break;
    case fieldKind::kInt: {
      if (kind != "number") return wrong(kind, typeName(f.kind));
      auto n = wholeNumber(raw);
      if (!n) return wrong(fmt::format("number {}", base::TrimSpace(raw)), typeName(f.kind));
      return n;
    }
    case fieldKind::kStrings: {
      if (kind != "array") return wrong(kind, typeName(f.kind));
      auto elements = base::RawElementsOfValid(raw);
      for (std::string_view e : elements.value_or(std::vector<std::string_view>{})) {
        const std::string_view k = base::JSONKind(e);
        if (k != "string" && k != "null") return wrong(k, "string");
      }
      break;
    }
    case fieldKind::kStringMap: {
      if (kind != "object") return wrong(kind, typeName(f.kind));
      auto members = base::RawMembers(raw);
      if (!members) return base::Fail(members.error());
      for (const auto& [name, v] : *members) {
        const std::string_view k = base::JSONKind(v);
        if (k != "string" && k != "null") return wrong(k, "string");
      }
      break;
    }
    case fieldKind::kRaw: break;
  }
  return std::optional<int64_t>{};
}

const fieldSpec* findField(const recordSpec& rec, std::string_view key) {
  for (const fieldSpec& f : rec.fields) {
    if (f.name == key) return &f;
  }
  for (const fieldSpec& f : rec.fields) {
    if (base::EqualFold(f.name, key)) return &f;
  }
  return nullptr;
}

// Decodes one valid JSON value into `rec`, refusing keys that name no field
// (`json: unknown field "cwd"`) and values of another type; the first fault
// in the order written is reported. The views point into `raw`.
base::Result<strictRecord> strictDecode(std::string_view raw, const recordSpec& rec) {
  strictRecord out;
  const std::string_view kind = base::JSONKind(raw);
  if (kind == "null") return out;
  if (kind != "object") {
    return base::Fail(invalid(fmt::format("json: cannot unmarshal {} into Go value of type agent.{}", kind, rec.name)));
  }
  auto members = base::RawMembers(raw);
  if (!members) return base::Fail(members.error());
  for (const auto& [key, value] : *members) {
    const fieldSpec* f = findField(rec, key);
    if (f == nullptr) return base::Fail(invalid(fmt::format("json: unknown field {}", base::Quote(key))));
    // A raw field keeps even a null (as the text null).
    if (base::JSONKind(value) == "null" && f->kind != fieldKind::kRaw) {
      out.raw.erase(f->name);
      out.ints.erase(f->name);
      continue;
    }
    auto n = checkField(rec, *f, value);
    if (!n) return base::Fail(n.error());
    out.raw[f->name] = value;
    if (*n) out.ints[f->name] = **n;
  }
  return out;
}

// The raw text of the last member named `key` without regard to case, as a
// decode into a record of that one field would keep it; nullopt when absent.
base::Result<std::optional<std::string_view>> looseMember(std::string_view raw, std::string_view key) {
  auto members = base::RawMembers(raw);
  if (!members) return base::Fail(members.error());
  std::optional<std::string_view> found;
  for (const auto& [name, value] : *members) {
    if (base::EqualFold(name, key)) found = value;
  }
  return found;
}

// ---------------------------------------------------------------------------
// Checking entries in OpenCode's form.

base::Result<> validateOpenCodeOAuth(std::string_view raw) {
  const std::string_view v = base::TrimSpace(raw);
  if (v == "false") return {};
  if (!v.starts_with('{')) return base::Fail(invalid(fmt::format("must be an object or `false`, got {}", v)));
  auto rec = strictDecode(v, kOAuth);
  if (!rec) return base::Fail(rec.error());
  if (auto it = rec->ints.find("callbackPort"); it != rec->ints.end() && (it->second < 1 || it->second > 65535)) {
    return base::Fail(invalid(fmt::format("`callbackPort` must be in 1..65535, got {}", it->second)));
  }
  return {};
}

base::Result<> checkTimeout(const strictRecord& rec) {
  if (auto it = rec.ints.find("timeout"); it != rec.ints.end() && it->second < 1) {
    return base::Fail(invalid(fmt::format("`timeout` must be a positive integer, got {}", it->second)));
  }
  return {};
}

// The checks of one entry, without the server's name in front.
base::Result<> checkNativeEntry(std::string_view raw) {
  const std::string_view entry = base::TrimSpace(raw);
  if (!entry.starts_with('{')) return base::Fail(invalid("entry must be a JSON object"));
  auto type_raw = looseMember(entry, "type");
  if (!type_raw) return base::Fail(type_raw.error().Wrap("parse"));
  std::string type;
  if (*type_raw && base::JSONKind(**type_raw) != "null") {
    auto parsed = base::ParseJSON(**type_raw);
    if (!parsed || !parsed->is_string()) {
      return base::Fail(invalid(fmt::format("`type` must be a string, got {}", base::TrimSpace(**type_raw))));
    }
    type = parsed->get<std::string>();
  }

  if (type == "local") {
    auto rec = strictDecode(entry, kLocal);
    if (!rec) return base::Fail(rec.error());
    const std::string_view* command = rec->get("command");
    if (command == nullptr || base::RawElementsOfValid(*command).value_or(std::vector<std::string_view>{}).empty()) {
      return base::Fail(invalid("local server missing required field `command`"));
    }
    return checkTimeout(*rec);
  }
  if (type == "remote") {
    auto rec = strictDecode(entry, kRemote);
    if (!rec) return base::Fail(rec.error());
    if (const std::string_view* url = rec->get("url"); url == nullptr || *url == R"("")") {
      return base::Fail(invalid("remote server missing required field `url`"));
    }
    if (auto r = checkTimeout(*rec); !r) return r;
    if (const std::string_view* oauth = rec->get("oauth")) {
      if (auto r = validateOpenCodeOAuth(*oauth); !r) return base::Fail(r.error().Wrap("`oauth`"));
    }
    return {};
  }
  if (type.empty()) {
    auto rec = strictDecode(entry, kEnabledOnly);
    if (!rec || rec->get("enabled") == nullptr) {
      return base::Fail(
          invalid("missing required field `type` (must be \"local\" or \"remote\", or use bare {\"enabled\": bool} to "
                  "override an inherited server)"));
    }
    return {};
  }
  return base::Fail(invalid(fmt::format("invalid type {} (must be \"local\" or \"remote\")", base::Quote(type))));
}

base::Result<Json> validateOpenCodeNativeMCPEntry(std::string_view name, std::string_view raw) {
  if (auto r = checkNativeEntry(raw); !r) {
    return base::Fail(base::Error::Wrapped(
        fmt::format("opencode mcp_config: server {}: {}", base::Quote(name), r.error().text()), r.error()));
  }
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return base::Fail(parsed.error());
  return NumbersAsDoubles(*parsed);
}

// ---------------------------------------------------------------------------
// Translating entries of the Claude Code form.

base::Result<std::vector<std::string>> stringSliceField(const Json& entry, std::string_view key) {
  std::vector<std::string> out;
  auto it = entry.find(key);
  if (it == entry.end()) return out;
  if (!it->is_array()) return base::Fail(invalid(fmt::format("{} must be an array", key)));
  for (const Json& e : *it) {
    if (!e.is_string()) return base::Fail(invalid(fmt::format("{} must contain only strings", key)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<std::vector<std::string>> openCodeCommand(const Json& entry) {
  auto it = entry.find("command");
  if (it == entry.end()) return std::vector<std::string>{};
  if (it->is_array()) {
    std::vector<std::string> out;
    for (const Json& e : *it) {
      if (!e.is_string()) return base::Fail(invalid("command array must contain only strings"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  if (!it->is_string()) return base::Fail(invalid("command must be a string or string array"));
  auto args = stringSliceField(entry, "args");
  if (!args) return base::Fail(args.error());
  std::vector<std::string> out{it->get<std::string>()};
  out.insert(out.end(), args->begin(), args->end());
  return out;
}

// `entry` is an object (a null entry comes as an empty one).
base::Result<Json> translateMCPServerForOpenCode(std::string_view name, const Json& entry) {
  Json out = Json::object();
  auto copy = [&](const char* from, const char* to) {
    if (auto it = entry.find(from); it != entry.end()) out[to] = *it;
  };
  auto enabled = [&] {
    if (auto it = entry.find("enabled"); it != entry.end() && it->is_boolean()) out["enabled"] = *it;
  };
  if (auto url = entry.find("url");
      url != entry.end() && url->is_string() && !url->get_ref<const std::string&>().empty()) {
    out["type"] = "remote";
    out["url"] = *url;
    enabled();
    copy("headers", "headers");
    copy("oauth", "oauth");
    copy("timeout", "timeout");
    return out;
  }
  auto command = openCodeCommand(entry);
  if (!command) {
    return base::Fail(
        base::Error::Wrapped(fmt::format("server {}: {}", base::Quote(name), command.error().text()), command.error()));
  }
  if (command->empty())
    return base::Fail(invalid(fmt::format("server {} has neither url nor command", base::Quote(name))));
  out["type"] = "local";
  out["command"] = *command;
  enabled();
  if (entry.contains("env")) {
    copy("env", "environment");
  } else {
    copy("environment", "environment");
  }
  copy("timeout", "timeout");
  return out;
}

// ---------------------------------------------------------------------------
// The document.

constexpr std::string_view kDocument = "opencodeMCPDocument";

struct mcpDocument {
  std::map<std::string, Json> servers;        // "mcpServers": name → plain object
  std::map<std::string, std::string> native;  // "mcp": name → raw entry
};

base::Error documentTypeError(std::string_view kind, std::string_view field, std::string_view type) {
  return typeError(kind, kDocument, field, type);
}

base::Result<mcpDocument> decodeDocument(std::string_view raw) {
  mcpDocument doc;
  if (auto r = base::ValidateJSON(raw); !r) return base::Fail(r.error());
  const std::string_view kind = base::JSONKind(raw);
  if (kind == "null") return doc;
  if (kind != "object") {
    return base::Fail(
        invalid(fmt::format("json: cannot unmarshal {} into Go value of type agent.{}", kind, kDocument)));
  }
  auto members = base::RawMembers(raw);
  if (!members) return base::Fail(members.error());
  // Each member matching a key is decoded in its turn, into the same map.
  for (const auto& [key, value] : *members) {
    const std::string_view vkind = base::JSONKind(value);
    if (base::EqualFold(key, "mcpServers")) {
      if (vkind == "null") {
        doc.servers.clear();
        continue;
      }
      if (vkind != "object") {
        return base::Fail(documentTypeError(vkind, "mcpServers", "map[string]map[string]interface {}"));
      }
      auto entries = base::RawMembers(value);
      if (!entries) return base::Fail(entries.error());
      for (const auto& [name, entry] : *entries) {
        const std::string_view ekind = base::JSONKind(entry);
        if (ekind == "null") {
          doc.servers[name] = Json::object();
          continue;
        }
        if (ekind != "object") return base::Fail(documentTypeError(ekind, "mcpServers", "map[string]interface {}"));
        auto parsed = base::ParseJSON(entry);
        if (!parsed) return base::Fail(parsed.error());
        doc.servers[name] = NumbersAsDoubles(*parsed);
      }
    } else if (base::EqualFold(key, "mcp")) {
      if (vkind == "null") {
        doc.native.clear();
        continue;
      }
      if (vkind != "object") return base::Fail(documentTypeError(vkind, "mcp", "map[string]json.RawMessage"));
      auto entries = base::RawMembers(value);
      if (!entries) return base::Fail(entries.error());
      for (const auto& [name, entry] : *entries) doc.native[name] = std::string(entry);
    }
  }
  return doc;
}

base::Result<std::map<std::string, Json>> translateMCPConfigForOpenCode(std::string_view raw) {
  auto doc = decodeDocument(raw);
  if (!doc) {
    return base::Fail(base::Error::Wrapped(fmt::format("opencode mcp_config: parse mcp_config: {}", doc.error().text()),
                                           doc.error()));
  }
  std::map<std::string, Json> out;
  for (const auto& [name, entry] : doc->native) {
    auto accepted = validateOpenCodeNativeMCPEntry(name, entry);
    if (!accepted) return base::Fail(accepted.error());
    out[name] = std::move(*accepted);
  }
  for (const auto& [name, entry] : doc->servers) {
    auto translated = translateMCPServerForOpenCode(name, entry);
    if (!translated) return base::Fail(translated.error());
    auto accepted = validateOpenCodeNativeMCPEntry(name, base::WriteJSON(*translated));
    if (!accepted) return base::Fail(accepted.error());
    out[name] = std::move(*accepted);
  }
  return out;
}

}  // namespace

base::Result<std::string> BuildOpenCodeMCPConfigContent(std::string_view raw) {
  if (raw.empty()) return std::string();
  auto servers = translateMCPConfigForOpenCode(raw);
  if (!servers) return base::Fail(servers.error());
  if (servers->empty()) return std::string();
  Json mcp = Json::object();
  for (auto& [name, entry] : *servers) mcp[name] = std::move(entry);
  Json doc = Json::object();
  doc["mcp"] = std::move(mcp);
  return base::WriteJSON(doc);
}

}  // namespace corvane::agent
