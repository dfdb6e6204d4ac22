// Shared helpers of the config tests.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/internal/gateway/config/config.h"
#include "server/internal/gateway/config/config_internal.h"
#include "server/pkg/base/duration.h"

namespace corvane::config::testutil {

using Vars = std::map<std::string, std::string, std::less<>>;

// An environment with the given variables (HOME defaults to /home/gw; give
// HOME "" to unset it), host "gw-host" and one address 10.0.0.5.
inline Environment testEnv(Vars vars = {}) {
  // Leaves a HOME given by the caller alone, even an empty one, which is how a test gets an
  // environment without a home directory. It has to come before the map is moved away below.
  vars.try_emplace("HOME", "/home/gw");
  Environment env = EnvironmentFromMap(std::move(vars));
  env.hostname = [] { return std::optional<std::string>("gw-host"); };
  env.interface_addresses = [] { return std::vector<IPAddress>{{10, 0, 0, 5}}; };
  return env;
}

// The built-in "test" profile with the text `from` replaced by `to`.
inline std::string editedTestProfile(std::string_view from, std::string_view to) {
  // Takes a copy, so an edit stays inside one test and the built-in text is untouched.
  std::string doc(internal::builtinProfile("test"));
  size_t at = doc.find(from);
  // The message is returned in place of the document. It then fails the calling test, whereas
  // returning the unedited profile could let a case pass without testing its edit.
  if (at == std::string::npos) return "edit target not found: " + std::string(from);
  doc.replace(at, from.size(), to);
  return doc;
}

inline std::string describe(const BackendSource& s) {
  return fmt::format("{}({},{})", ToString(s.Mode), s.Addr, s.Tag);
}

// Every field, one per line, so a mismatch shows as a readable diff.
inline std::string describe(const Config& c) {
  using base::FormatDuration;
  std::vector<std::string> sources;
  for (const BackendSource& s : c.BackendSources) sources.push_back(describe(s));
  std::string out;
  // The value type is left open so that strings, integers and bools share one helper; fmt prints
  // bools as true and false. Durations go through FormatDuration first.
  auto line = [&out](std::string_view k, const auto& v) { out += fmt::format("{}={}\n", k, v); };
  // The fields are listed by hand. A new Config field stays unseen by the tests until it has a
  // line here and in the expected texts, in the same order.
  line("AgentServiceWSURL", c.AgentServiceWSURL);
  line("AgentServiceHTTPURL", c.AgentServiceHTTPURL);
  line("RuntimeID", c.RuntimeID);
  line("Version", c.Version);
  line("HeartbeatInterval", FormatDuration(c.HeartbeatInterval));
  line("ReconnectInitial", FormatDuration(c.ReconnectInitial));
  line("ReconnectMax", FormatDuration(c.ReconnectMax));
  line("DisconnectGracePeriod", FormatDuration(c.DisconnectGracePeriod));
  line("MetricsPort", c.MetricsPort);
  line("BackendSources", fmt::format("[{}]", fmt::join(sources, " ")));
  line("WSHandshakeTimeout", FormatDuration(c.WSHandshakeTimeout));
  line("WSWriteDeadline", FormatDuration(c.WSWriteDeadline));
  line("WSReadDeadline", FormatDuration(c.WSReadDeadline));
  line("DiscoverTimeout", FormatDuration(c.DiscoverTimeout));
  line("DiscoverInterval", FormatDuration(c.DiscoverInterval));
  line("DebugEnabled", c.DebugEnabled);
  line("DebugPort", c.DebugPort);
  line("DebugHost", c.DebugHost);
  line("GRPCInsecure", c.GRPCInsecure);
  line("TraceEnabled", c.TraceEnabled);
  line("TraceServerURL", c.TraceServerURL);
  line("TraceTimeout", FormatDuration(c.TraceTimeout));
  line("Lark.Enabled", c.Lark.Enabled);
  line("Lark.DataDir", c.Lark.DataDir);
  line("Lark.StreamThrottle", FormatDuration(c.Lark.StreamThrottle));
  line("Lark.CardMaxBytes", c.Lark.CardMaxBytes);
  line("Lark.UseCardkit", c.Lark.UseCardkit);
  // Entries are joined by one space without quotes, so blanks that belong to an entry show up as
  // extra spaces.
  line("Lark.GroupAllowlist", fmt::format("[{}]", fmt::join(c.Lark.GroupAllowlist, " ")));
  line("Lark.RequireMention", c.Lark.RequireMention);
  line("Lark.RespondToMentionAll", c.Lark.RespondToMentionAll);
  line("Lark.BaseURL", c.Lark.BaseURL);
  line("Wecom.Enabled", c.Wecom.Enabled);
  line("Wecom.DataDir", c.Wecom.DataDir);
  line("Wecom.StreamThrottle", FormatDuration(c.Wecom.StreamThrottle));
  line("Wecom.WSURL", c.Wecom.WSURL);
  return out;
}

}  // namespace corvane::config::testutil
