// A run's MCP configuration in the form ACP sessions take it.
#include <utility>

#include "server/pkg/agent/acp.h"
#include "server/pkg/agent/driver.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

// What a decode into a record field of `type` says about a value of another
// kind.
base::Error fieldError(std::string_view record, std::string_view field, const Json& v, std::string_view type) {
  // The kind in the message is that of `v`, while `field` names the member being read. A bad value
  // inside a list or map is therefore reported by its own kind under the name of the whole member.
  return base::Errorf(base::ErrorCode::kInvalidArgument,
                      "json: cannot unmarshal {} into Go struct field {}.{} of type {}", base::JSONValueKind(v), record,
                      field, type);
}

// Reads one string member of an entry; a null one is empty.
std::optional<base::Error> entryString(const Json& entry, const char* key, std::string& out) {
  // Absent and null both return without touching `out`, so the caller has to pass in a string that
  // is already empty.
  const Json* m = base::FindMember(entry, key);
  if (m == nullptr || m->is_null()) return std::nullopt;
  if (!m->is_string()) return fieldError("acpMcpServerEntry", key, *m, "string");
  out = m->get<std::string>();
  return std::nullopt;
}

// An object of string values as [{"name": key, "value": value}] in key order;
// a null value is empty.
std::optional<base::Error> entryPairs(const Json& entry, const char* key, Json& out) {
  // Set before the first return, so that an absent or null member yields `[]`. The caller passes a
  // default-constructed Json, which would otherwise stay null and reach the session as such.
  out = Json::array();
  const Json* m = base::FindMember(entry, key);
  if (m == nullptr || m->is_null()) return std::nullopt;
  if (!m->is_object()) return fieldError("acpMcpServerEntry", key, *m, "map[string]string");
  // `{"B":"2","A":null}` becomes `[{"name":"A","value":""},{"name":"B","value":"2"}]`. On a value
  // of another kind, `out` is left holding the pairs made so far, and the caller discards it with
  // the error.
  for (const auto& [k, v] : m->items()) {
    if (!v.is_null() && !v.is_string()) return fieldError("acpMcpServerEntry", key, v, "string");
    Json pair = Json::object();
    pair["name"] = k;
    pair["value"] = v.is_string() ? v.get<std::string>() : std::string();
    out.push_back(std::move(pair));
  }
  return std::nullopt;
}

}  // namespace

// Reads the known members first and chooses the transport afterwards. A wrongly typed `headers`
// therefore rejects an entry even when it has a usable `command` and the headers would not be
// sent.
base::Result<Json> ConvertACPMcpServer(const std::string& name, const Json& entry) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Error::Wrapped(fmt::format("parse entry: {}", cause.text()), cause));
  };
  if (!entry.is_object() && !entry.is_null()) {
    return fail(base::Errorf(base::ErrorCode::kInvalidArgument,
                             "json: cannot unmarshal {} into Go value of type agent.acpMcpServerEntry",
                             base::JSONValueKind(entry)));
  }
  std::string type, command, url;
  Json args = Json::array(), env, headers;
  if (auto e = entryString(entry, "type", type)) return fail(*e);
  if (auto e = entryString(entry, "command", command)) return fail(*e);
  if (const Json* a = base::FindMember(entry, "args"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return fail(fieldError("acpMcpServerEntry", "args", *a, "[]string"));
    // A null element keeps its place as an empty string, so the arguments after it do not shift:
    // `["a",null,"b"]` gives `["a","","b"]`.
    for (const Json& x : *a) {
      if (!x.is_null() && !x.is_string()) return fail(fieldError("acpMcpServerEntry", "args", x, "string"));
      args.push_back(x.is_string() ? x.get<std::string>() : std::string());
    }
  }
  if (auto e = entryPairs(entry, "env", env)) return fail(*e);
  if (auto e = entryString(entry, "url", url)) return fail(*e);
  if (auto e = entryPairs(entry, "headers", headers)) return fail(*e);

  // Both are views into the local strings above, hence the copies made below. Trimming comes
  // before the choice, so a command of blanks counts as missing and the entry falls through to its
  // url.
  const std::string_view cmd = base::TrimSpace(command);
  const std::string_view address = base::TrimSpace(url);
  Json server = Json::object();
  server["name"] = name;
  // A command wins when both are given. No `type` is written for it, which
  // FilterACPMcpServersByCapability depends on: it reads the missing type as empty and keeps the
  // server.
  if (!cmd.empty()) {
    server["command"] = std::string(cmd);
    server["args"] = std::move(args);
    server["env"] = std::move(env);
    return server;
  }
  if (!address.empty()) {
    // Whatever is not "sse" after trimming and lowercasing becomes "http": " SSE " gives "sse",
    // while an empty or unknown type gives "http".
    server["type"] = LowerASCII(base::TrimSpace(type)) == "sse" ? "sse" : "http";
    server["url"] = std::string(address);
    server["headers"] = std::move(headers);
    return server;
  }
  return base::Fail(base::ErrorCode::kInvalidArgument, "entry has neither command nor url");
}

// Fails only when the configuration as a whole cannot be read. A bad entry costs just itself:
// `{"mcpServers":{"a":{"command":"x"},"b":{}}}` yields server a and a warning about b.
base::Result<Json> BuildACPMcpServers(std::string_view raw, const base::Logger* logger) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "null") return Json::array();
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Error::Wrapped(fmt::format("parse mcp_config json: {}", cause.text()), cause));
  };
  auto parsed = base::ParseJSON(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) {
    return fail(base::Errorf(base::ErrorCode::kInvalidArgument,
                             "json: cannot unmarshal {} into Go value of type agent.acpMcpConfig",
                             base::JSONKind(text)));
  }
  const Json* servers = base::FindMember(*parsed, "mcpServers");
  Json out = Json::array();
  if (servers == nullptr || servers->is_null()) return out;
  if (!servers->is_object()) {
    return fail(fieldError("acpMcpConfig", "mcpServers", *servers, "map[string]json.RawMessage"));
  }
  // The object's members come in byte order of their names.
  for (const auto& [name, entry] : servers->items()) {
    auto server = ConvertACPMcpServer(name, entry);
    if (!server) {
      if (logger != nullptr) {
        logger->Warn("skipping invalid mcp_config entry", {{"name", name}, {"error", server.error()}});
      }
      continue;
    }
    out.push_back(std::move(*server));
  }
  return out;
}

// Goes down through `agentCapabilities.mcpCapabilities`. A parse failure, a missing level or a
// member of the wrong kind ends in the default capabilities, with no error for the caller.
ACPMcpTransportCapabilities ExtractACPMcpCapabilities(std::string_view raw_result) {
  ACPMcpTransportCapabilities caps;
  auto v = base::ParseJSON(raw_result);
  if (!v) return caps;
  RecordReader d(*v);
  const Json* agent = d.Object("agentCapabilities");
  if (!d.Ok() || agent == nullptr) return caps;
  RecordReader da(*agent);
  const Json* mcp = da.Object("mcpCapabilities");
  if (!da.Ok() || mcp == nullptr) return caps;
  RecordReader dm(*mcp);
  // Read into locals and copied only after the check, so one bad flag withholds both: with
  // `{"http":true,"sse":"yes"}` the valid `http` is not taken over either.
  bool http = false, sse = false;
  dm.Bool("http", http);
  dm.Bool("sse", sse);
  if (!dm.Ok()) return caps;
  caps.HTTP = http;
  caps.SSE = sse;
  return caps;
}

Json FilterACPMcpServersByCapability(Json servers, ACPMcpTransportCapabilities caps, std::string_view driver,
                                     const base::Logger* logger) {
  if (!servers.is_array() || servers.empty()) return servers;
  Json kept = Json::array();
  for (Json& server : servers) {
    // `value` throws on anything but an object, hence the test before it. A non-object gets an
    // empty type and is kept.
    const std::string type = server.is_object() ? server.value("type", std::string()) : std::string();
    const char* dropped = nullptr;
    if (type == "sse" && !caps.SSE) dropped = "dropping sse MCP server: runtime did not advertise mcpCapabilities.sse";
    if (type == "http" && !caps.HTTP) {
      dropped = "dropping http MCP server: runtime did not advertise mcpCapabilities.http";
    }
    if (dropped == nullptr) {
      kept.push_back(std::move(server));
      continue;
    }
    // The name can still be read here because only kept servers have been moved from.
    if (logger != nullptr) logger->Warn(dropped, {{"backend", driver}, {"name", server.value("name", std::string())}});
  }
  return kept;
}

}  // namespace corvane::agent
