// The gateway's settings, loaded once at start.
//
// `LoadConfig` takes one of the three built-in profiles ("prod", "staging",
// "test"; chosen by GATEWAY_CONFIG_PROFILE, else by SIGN or sign), lets the
// GATEWAY_* variables override it key by key, fills the runtime id from the
// runtime identity when none is given, and validates the result. The record
// is read-only afterwards and shared without locking.
//
//   auto cfg = config::LoadConfig();
//   if (!cfg) { logger.Error("failed to load config", {{"err", cfg.error().text()}}); return 1; }
//
// Values the loader accepts but a consumer must guard against (they are left
// exactly as loaded):
//   - HeartbeatInterval and DiscoverInterval may be zero or negative; a
//     repeating timer needs a positive period, so the consumer clamps or
//     refuses them.
//   - ReconnectInitial is only checked to be above zero; the reconnect jitter
//     needs at least 5ns of width, so the back-off must clamp smaller values.
//   - WSReadDeadline may be so small that nine tenths of it is 0 (a ping
//     period of 0); zero or negative deadlines mean "no deadline".
//   - DisconnectGracePeriod and TraceTimeout may be zero or negative; their
//     consumers substitute 60s and 25s.
//   - Lark.StreamThrottle and Wecom.StreamThrottle may be zero or negative
//     when given by variable (no throttling).
//   - Ports are any 64-bit integer; binding to one outside 0..65535 fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/base/duration.h"
#include "server/pkg/base/error.h"

namespace corvane::config {

using base::Duration;

// Where discovery looks for backends.
enum class BackendMode { kCLI, kGRPC, kMock };

// "cli", "grpc" or "mock".
[[nodiscard]] std::string_view ToString(BackendMode mode);

// One discovery source.
struct BackendSource {
  BackendMode Mode = BackendMode::kCLI;
  std::string Addr;  // host:port of an AgentRuntime server; kGRPC only
  std::string Tag;   // agent type served by the mock backend; kMock only

  friend bool operator==(const BackendSource&, const BackendSource&) = default;
};

struct LarkConfig {
  bool Enabled = false;
  std::string DataDir;        // bot files and bindings
  Duration StreamThrottle{};  // least interval between two updates of one card
  int64_t CardMaxBytes = 0;   // body size at which a reply rolls over to a new card
  bool UseCardkit = false;
  std::vector<std::string> GroupAllowlist;  // empty: any group
  bool RequireMention = false;
  bool RespondToMentionAll = false;
  // Replaces the region's open-platform address for every call of every bot
  // (token, REST, CardKit, the long connection's bootstrap), without
  // trailing "/"; empty: each bot's region decides. Only
  // GATEWAY_LARK_BASE_URL sets it (a test platform, a private deployment).
  std::string BaseURL;

  friend bool operator==(const LarkConfig&, const LarkConfig&) = default;
};

struct WecomConfig {
  bool Enabled = false;
  std::string DataDir;
  Duration StreamThrottle{};
  std::string WSURL;  // empty: the channel's built-in endpoint

  friend bool operator==(const WecomConfig&, const WecomConfig&) = default;
};

struct Config {
  std::string AgentServiceWSURL;
  std::string AgentServiceHTTPURL;  // empty disables the Lark attachment upload
  std::string RuntimeID;
  std::string Version;
  Duration HeartbeatInterval{};
  Duration ReconnectInitial{};
  Duration ReconnectMax{};
  Duration DisconnectGracePeriod{};
  int64_t MetricsPort = 0;
  std::vector<BackendSource> BackendSources;  // in order of precedence
  Duration WSHandshakeTimeout{};
  Duration WSWriteDeadline{};
  Duration WSReadDeadline{};
  Duration DiscoverTimeout{};
  Duration DiscoverInterval{};
  bool DebugEnabled = false;
  int64_t DebugPort = 0;
  // Listen address of the debug HTTP API. That API runs prompts with the
  // agents' permission prompts off and has no authentication, so it binds to
  // loopback unless GATEWAY_DEBUG_HOST says otherwise.
  std::string DebugHost;
  bool GRPCInsecure = false;
  bool TraceEnabled = false;
  std::string TraceServerURL;
  Duration TraceTimeout{};
  LarkConfig Lark;
  WecomConfig Wecom;

  friend bool operator==(const Config&, const Config&) = default;
};

// One address of a local interface in network byte order: 4 bytes (IPv4) or
// 16 bytes (IPv6, possibly IPv4-mapped).
using IPAddress = std::vector<uint8_t>;

// Everything LoadConfig reads from outside. A default-constructed value reads
// nothing: no variables, no cgroup file, no host name, no addresses.
struct Environment {
  // The value of a variable; "" when unset (unset and empty are the same).
  std::function<std::string(std::string_view name)> lookup;
  // The cgroup file that may name a container; "" means none.
  std::string cgroup_path;
  // The host name, or nullopt when it cannot be read.
  std::function<std::optional<std::string>()> hostname;
  // Interface addresses in the order the system lists them.
  std::function<std::vector<IPAddress>()> interface_addresses;
  // Profile documents by name ("test", ...) that replace the built-in ones.
  std::map<std::string, std::string, std::less<>> profile_documents;
};

// The process environment, "/proc/self/cgroup", gethostname and getifaddrs.
[[nodiscard]] Environment ProcessEnvironment();

// An environment whose variables come from `vars`.
[[nodiscard]] Environment EnvironmentFromMap(std::map<std::string, std::string, std::less<>> vars);

// Loads and validates the configuration. The first failure ends the load and
// is the only thing returned ("GATEWAY_DEBUG: invalid bool \"2\"",
// "reconnect initial must be positive", ...). Never throws.
[[nodiscard]] base::Result<Config> LoadConfig(const Environment& env);
[[nodiscard]] base::Result<Config> LoadConfig();  // LoadConfig(ProcessEnvironment())

// The checks LoadConfig ends with, in order; the first failure is returned.
[[nodiscard]] base::Result<> Validate(const Config& cfg);

}  // namespace corvane::config
