// Pieces of the loader that the tests reach directly. Not for other packages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gateway/config/config.h"
#include "server/pkg/base/error.h"

namespace corvane::config::internal {

// One entry of the profile's `backends` list.
struct rawBackendSrc {
  std::string mode;
  std::string addr;
  std::string tag;
};

// A profile document as decoded; members mirror the YAML keys.
struct rawConfig {
  struct {
    std::string ws_url;
    std::string http_url;
  } agent_service;
  struct {
    std::string version;
  } runtime;
  std::string heartbeat_interval;
  struct {
    std::string initial;
    std::string max;
  } reconnect;
  int64_t metrics_port = 0;
  std::vector<rawBackendSrc> backends;
  struct {
    std::string handshake_timeout;
    std::string write_deadline;
    std::string read_deadline;
  } ws;
  struct {
    std::string timeout;
    std::string interval;
  } discover;
  struct {
    bool enabled = false;
    int64_t port = 0;
  } debug;
  struct {
    bool insecure = false;
  } grpc;
  struct {
    bool enabled = false;
    std::string server_url;
    std::string timeout;
  } trace;
  struct {
    bool enabled = false;
    std::string data_dir;
    int64_t stream_throttle_ms = 0;
    int64_t card_max_bytes = 0;
    bool use_cardkit = false;
    std::vector<std::string> group_allowlist;
    std::optional<bool> require_mention;  // absent and false differ
    bool respond_to_mention_all = false;
  } lark;
  struct {
    bool enabled = false;
    std::string data_dir;
    int64_t stream_throttle_ms = 0;
    std::string ws_url;
  } wecom;
};

// The built-in document of a profile ("prod", "staging", "test"); "" for any
// other name. Generated from profiles/gateway.<name>.yaml.
[[nodiscard]] std::string_view builtinProfile(std::string_view name);

// "prod", "staging" or "test" as GATEWAY_CONFIG_PROFILE, SIGN and sign choose.
[[nodiscard]] std::string configProfile(const Environment& env);

// Decodes a profile document; errors read "parse gateway.<name>.yaml: ...".
[[nodiscard]] base::Result<rawConfig> parseYAML(std::string_view name, std::string_view document);

[[nodiscard]] std::vector<BackendSource> parseBackendSources(std::string_view value);
[[nodiscard]] std::vector<BackendSource> backendsFromYAML(const std::vector<rawBackendSrc>& raw);
[[nodiscard]] std::vector<std::string> parseCSVList(std::string_view value);

// A base-10 integer with an optional sign, in the int64 range. Errors
// (kInvalidArgument): `strconv.Atoi: parsing "x": invalid syntax` (no digits,
// or a byte that is not a digit) and `strconv.Atoi: parsing "x": value out of
// range`, the input quoted with Quote.
[[nodiscard]] base::Result<int64_t> atoi(std::string_view s);

// The id of the container named in the cgroup file, or nullopt.
[[nodiscard]] std::optional<std::string> containerID(const std::string& cgroup_path);
// The first non-loopback IPv4 address in dotted form, or nullopt.
[[nodiscard]] std::optional<std::string> localIPv4(const std::vector<IPAddress>& addrs);
// Container id, else "<host name>::<IPv4>" with "unknown" for a missing part.
[[nodiscard]] std::string runtimeIdentity(const Environment& env);

}  // namespace corvane::config::internal
