/*
 * Builds one validated settings record from a profile document and an environment. The environment
 * picks the profile, whose decoded YAML then supplies the fallbacks for a run of variable reads. A
 * loader object carries the first error through those reads and turns later ones into no-ops, so
 * one check at the end is enough. Order matters where a read uses an earlier result: a channel's
 * directory default needs its enabled flag and directory loaded first. Validation comes last and
 * sees only records whose reads all succeeded.
 */
#include "server/internal/gateway/config/config.h"

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "server/internal/gateway/config/config_internal.h"
#include "server/pkg/base/duration.h"
#include "server/pkg/base/path.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::config {

using base::Error;
using base::ErrorCode;
using base::Fail;
using base::Result;

std::string_view ToString(BackendMode mode) {
  switch (mode) {
    case BackendMode::kCLI: return "cli";
    case BackendMode::kGRPC: return "grpc";
    case BackendMode::kMock: return "mock";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; without it
  // the function would end without returning.
  return "cli";
}

Environment EnvironmentFromMap(std::map<std::string, std::string, std::less<>> vars) {
  Environment env;
  // The map is moved into the closure, so the lookup owns its data and does not depend on the
  // caller's variables staying alive.
  env.lookup = [vars = std::move(vars)](std::string_view name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  return env;
}

namespace internal {
namespace {

// The pieces of `s` between the separators: n separators give n+1 pieces
// ("" gives one empty piece); with `max_parts`, the last piece keeps the rest.
std::vector<std::string_view> split(std::string_view s, char sep, size_t max_parts = SIZE_MAX) {
  // The pieces are views into `s` and are valid only as long as its characters are.
  std::vector<std::string_view> parts;
  // Stops one piece short of the limit, since the push after the loop adds the last one: "a:b:c:d"
  // with a limit of 3 gives "a", "b" and "c:d".
  while (parts.size() + 1 < max_parts) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

// Reads the variables in order; the first failure is kept and every later
// read is skipped.
class loader {
 public:
  // Only a reference is kept, so the environment must outlive the loader.
  explicit loader(const Environment& env) : env_(env) {}

  [[nodiscard]] const std::optional<Error>& error() const { return err_; }

  // text (envOrDefault)
  void text(std::string_view name, std::string_view fallback, std::string& out) {
    if (err_) return;
    std::string v = get(name);
    // An empty variable counts as unset, so it cannot blank out a text that the profile gives.
    out = v.empty() ? std::string(fallback) : std::move(v);
  }

  // integer (intFromEnv)
  void integer(std::string_view name, int64_t fallback, int64_t& out) {
    if (err_) return;
    std::string v = get(name);
    if (v.empty()) {
      out = fallback;
      return;
    }
    // The value is not trimmed first, so a blank around the number is an error.
    auto n = atoi(v);
    if (!n)
      return fail(name, Error::Wrapped(ErrorCode::kInvalidArgument,
                                       fmt::format("invalid int {}: {}", base::Quote(v), n.error().text()), n.error()));
    out = *n;
  }

  // An integer number of milliseconds as a duration. Large values wrap (the
  // product is taken modulo 2^64) rather than overflowing.
  void milliseconds(std::string_view name, int64_t fallback, Duration& out) {
    int64_t ms = 0;
    integer(name, fallback, ms);
    // integer() may have just failed and left `ms` at 0, which must not reach `out`.
    if (err_) return;
    // Multiplying as unsigned makes the wrap well defined, where signed overflow would be
    // undefined behaviour. A value of 250 becomes 250,000,000 nanoseconds.
    out = Duration(static_cast<int64_t>(static_cast<uint64_t>(ms) * uint64_t{1'000'000}));
  }

  // duration (durationFromEnv)
  void duration(std::string_view name, std::string_view fallback, Duration& out) {
    if (err_) return;
    std::string v = get(name);
    if (v.empty()) {
      // The fallback is parsed only when it is needed, so a malformed duration in the profile is
      // an error only while the variable is empty. That error also carries the variable's name.
      auto d = base::ParseDuration(fallback);
      if (!d) return fail(name, d.error());
      out = *d;
      return;
    }
    auto d = base::ParseDuration(v);
    if (!d)
      return fail(name,
                  Error::Wrapped(ErrorCode::kInvalidArgument,
                                 fmt::format("invalid duration {}: {}", base::Quote(v), d.error().text()), d.error()));
    out = *d;
  }

  // boolean (boolFromEnv)
  void boolean(std::string_view name, bool fallback, bool& out) {
    if (err_) return;
    std::string v = get(name);
    if (v.empty()) {
      out = fallback;
      return;
    }
    // Lowered in a copy, so that the error below can quote the value as it was given.
    std::string lower = v;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
      out = true;
    } else if (lower == "0" || lower == "false" || lower == "no" || lower == "off") {
      out = false;
    } else {
      fail(name, base::Errorf(ErrorCode::kInvalidArgument, "invalid bool {}", base::Quote(v)));
    }
  }

  // The variable replaces the profile's list as a whole and nothing is merged. A value such as ","
  // is not empty but holds no items, so it clears the list, while "" keeps the fallback.
  void csvList(std::string_view name, const std::vector<std::string>& fallback, std::vector<std::string>& out) {
    if (err_) return;
    std::string v = get(name);
    out = v.empty() ? fallback : parseCSVList(v);
  }

  // Here too the variable replaces the whole list. If none of its entries is recognised the result
  // is empty, and Validate rejects that instead of the profile's list coming back.
  void backends(std::string_view name, const std::vector<rawBackendSrc>& fallback, std::vector<BackendSource>& out) {
    if (err_) return;
    std::string v = get(name);
    out = v.empty() ? backendsFromYAML(fallback) : parseBackendSources(v);
  }

  // An enabled channel without a directory gets ~/.corvane/<dir_name>.
  void dataDir(std::string_view channel, std::string_view dir_name, bool enabled, std::string& dir) {
    // Both `dir` and `enabled` must have been loaded before this call. HOME is read only past this
    // point, so its absence does not matter to a disabled channel or to one with a directory.
    if (err_ || !dir.empty() || !enabled) return;
    std::string home = get("HOME");
    if (home.empty()) {
      Error cause("$HOME is not defined");
      err_ = Error::Wrapped(fmt::format("{} channel enabled but no data_dir set, and cannot determine home dir: {}",
                                        channel, cause.text()),
                            cause);
      return;
    }
    dir = base::CleanPath(fmt::format("{}/.corvane/{}", home, dir_name));
  }

 private:
  // Calling an empty std::function throws, so an environment without a lookup is treated as one
  // where every variable is unset.
  [[nodiscard]] std::string get(std::string_view name) const { return env_.lookup ? env_.lookup(name) : std::string(); }
  // Callers return early once an error is held, so this never replaces an earlier one.
  void fail(std::string_view name, const Error& e) { err_ = e.Wrap(name); }

  const Environment& env_;
  std::optional<Error> err_;
};

Result<Config> load(const Environment& env) {
  const std::string profile = configProfile(env);
  // The profile is "prod", "staging" or "test" by now, so a document stored under another name is
  // never used. A match replaces the built-in document entirely, without merging keys.
  auto doc = env.profile_documents.find(profile);
  auto decoded =
      parseYAML(profile, doc != env.profile_documents.end() ? std::string_view(doc->second) : builtinProfile(profile));
  if (!decoded) return Fail(decoded.error());
  const rawConfig& raw = *decoded;

  // Computed even when GATEWAY_RUNTIME_ID is set.
  const std::string identity = runtimeIdentity(env);

  Config cfg;
  loader l(env);
  l.text("GATEWAY_AGENT_SERVICE_WS_URL", raw.agent_service.ws_url, cfg.AgentServiceWSURL);
  l.text("GATEWAY_AGENT_SERVICE_HTTP_URL", raw.agent_service.http_url, cfg.AgentServiceHTTPURL);
  l.text("GATEWAY_RUNTIME_ID", identity, cfg.RuntimeID);
  l.text("GATEWAY_VERSION", raw.runtime.version, cfg.Version);
  l.duration("GATEWAY_HEARTBEAT_INTERVAL", raw.heartbeat_interval, cfg.HeartbeatInterval);
  l.duration("GATEWAY_RECONNECT_INITIAL", raw.reconnect.initial, cfg.ReconnectInitial);
  l.duration("GATEWAY_RECONNECT_MAX", raw.reconnect.max, cfg.ReconnectMax);
  // The profile has no key for this setting, so the fallback is fixed here; the debug host and the
  // Lark base URL are handled the same way.
  l.duration("GATEWAY_DISCONNECT_GRACE_PERIOD", "60s", cfg.DisconnectGracePeriod);
  l.integer("GATEWAY_METRICS_PORT", raw.metrics_port, cfg.MetricsPort);
  l.duration("GATEWAY_WS_HANDSHAKE_TIMEOUT", raw.ws.handshake_timeout, cfg.WSHandshakeTimeout);
  l.duration("GATEWAY_WS_WRITE_DEADLINE", raw.ws.write_deadline, cfg.WSWriteDeadline);
  l.duration("GATEWAY_WS_READ_DEADLINE", raw.ws.read_deadline, cfg.WSReadDeadline);
  l.duration("GATEWAY_DISCOVER_TIMEOUT", raw.discover.timeout, cfg.DiscoverTimeout);
  l.duration("GATEWAY_DISCOVER_INTERVAL", raw.discover.interval, cfg.DiscoverInterval);
  l.boolean("GATEWAY_DEBUG", raw.debug.enabled, cfg.DebugEnabled);
  l.integer("GATEWAY_DEBUG_PORT", raw.debug.port, cfg.DebugPort);
  l.text("GATEWAY_DEBUG_HOST", "127.0.0.1", cfg.DebugHost);
  l.boolean("GATEWAY_GRPC_INSECURE", raw.grpc.insecure, cfg.GRPCInsecure);
  l.boolean("GATEWAY_TRACE_ENABLED", raw.trace.enabled, cfg.TraceEnabled);
  l.text("GATEWAY_TRACE_SERVER_URL", raw.trace.server_url, cfg.TraceServerURL);
  // A profile that leaves the timeout out would otherwise hand an empty text to the duration
  // parser.
  l.duration("GATEWAY_TRACE_TIMEOUT", raw.trace.timeout.empty() ? std::string_view("25s") : raw.trace.timeout,
             cfg.TraceTimeout);

  l.boolean("GATEWAY_LARK_ENABLED", raw.lark.enabled, cfg.Lark.Enabled);
  l.text("GATEWAY_LARK_DATA_DIR", raw.lark.data_dir, cfg.Lark.DataDir);
  // Has to follow the two reads above, because it fills the directory only when it is still empty
  // and the channel is enabled.
  l.dataDir("lark", "lark-channel", cfg.Lark.Enabled, cfg.Lark.DataDir);
  // The replacement of a value below 1 applies to the profile only; a
  // variable's value is taken as given.
  l.milliseconds("GATEWAY_LARK_STREAM_THROTTLE_MS", raw.lark.stream_throttle_ms < 1 ? 250 : raw.lark.stream_throttle_ms,
                 cfg.Lark.StreamThrottle);
  l.integer("GATEWAY_LARK_CARD_MAX_BYTES", raw.lark.card_max_bytes < 1 ? 28000 : raw.lark.card_max_bytes,
            cfg.Lark.CardMaxBytes);
  l.boolean("GATEWAY_LARK_USE_CARDKIT", raw.lark.use_cardkit, cfg.Lark.UseCardkit);
  // An absent key means true, so a profile must say false outright to drop the mention
  // requirement.
  l.boolean("GATEWAY_LARK_REQUIRE_MENTION", raw.lark.require_mention.value_or(true), cfg.Lark.RequireMention);
  l.boolean("GATEWAY_LARK_RESPOND_TO_MENTION_ALL", raw.lark.respond_to_mention_all, cfg.Lark.RespondToMentionAll);
  l.csvList("GATEWAY_LARK_GROUP_ALLOWLIST", raw.lark.group_allowlist, cfg.Lark.GroupAllowlist);
  // The loop below removes every trailing slash, so "host//" ends as "host", and a value made only
  // of slashes ends empty and counts as not given.
  l.text("GATEWAY_LARK_BASE_URL", "", cfg.Lark.BaseURL);
  while (cfg.Lark.BaseURL.ends_with('/')) cfg.Lark.BaseURL.pop_back();

  l.boolean("GATEWAY_WECOM_ENABLED", raw.wecom.enabled, cfg.Wecom.Enabled);
  l.text("GATEWAY_WECOM_DATA_DIR", raw.wecom.data_dir, cfg.Wecom.DataDir);
  l.dataDir("wecom", "wecom-channel", cfg.Wecom.Enabled, cfg.Wecom.DataDir);
  l.milliseconds("GATEWAY_WECOM_STREAM_THROTTLE_MS",
                 raw.wecom.stream_throttle_ms < 1 ? 250 : raw.wecom.stream_throttle_ms, cfg.Wecom.StreamThrottle);
  l.text("GATEWAY_WECOM_WS_URL", raw.wecom.ws_url, cfg.Wecom.WSURL);

  l.backends("GATEWAY_BACKENDS", raw.backends, cfg.BackendSources);

  // After a failed read `cfg` is only partly filled. Returning here discards it, and the caller
  // sees the read's error rather than a validation error that it caused.
  if (l.error()) return Fail(*l.error());
  if (auto valid = Validate(cfg); !valid) return Fail(valid.error());
  return cfg;
}

}  // namespace

std::string configProfile(const Environment& env) {
  auto get = [&env](std::string_view name) { return env.lookup ? env.lookup(name) : std::string(); };
  std::string chosen = get("GATEWAY_CONFIG_PROFILE");
  // An unknown name is not an error but falls through to the sign variables: "dev" here with SIGN
  // set to "prod" gives "prod".
  if (chosen == "prod" || chosen == "test" || chosen == "staging") return chosen;
  std::string sign = get("SIGN");
  // The lower-case variable counts only when SIGN is empty; a SIGN with an unknown value gives
  // "test" whatever `sign` holds.
  if (sign.empty()) sign = get("sign");
  // A sign of "staging" selects the "prod" profile, so the "staging" one is reached only through
  // GATEWAY_CONFIG_PROFILE.
  return sign == "prod" || sign == "staging" ? "prod" : "test";
}

Result<int64_t> atoi(std::string_view s) {
  auto fail = [s](std::string_view why) {
    return Fail(ErrorCode::kInvalidArgument, "strconv.Atoi: parsing {}: {}", base::Quote(s), why);
  };
  std::string_view digits = s;
  const bool negative = digits.starts_with('-');
  // At most one sign is removed, so "+-5" fails at its second character and a lone "-" has no
  // digits left.
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid syntax");
  // Digits are read from the left: a non-digit is a syntax error unless the
  // digits before it have already overflowed 64 unsigned bits, which is a
  // range error; the signed range is checked at the end.
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Checked at each digit, which decides between the two errors: "12x" is a syntax error, but
    // twenty nines followed by "x" overflow at the twentieth digit and are out of range before the
    // "x" is read.
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, uint64_t(c - '0'), &n)) {
      return fail("value out of range");
    }
  }
  // 2^63 is one more than the largest int64 but is exactly the magnitude of the smallest, hence
  // ">" for negative input and ">=" for the rest.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (n > kLimit) return fail("value out of range");
    // Negated while unsigned, because a magnitude of 2^63 has no positive int64 to negate. 0 -
    // 2^63 wraps to 2^63, which converts to the smallest int64.
    return static_cast<int64_t>(uint64_t{0} - n);
  }
  if (n >= kLimit) return fail("value out of range");
  return static_cast<int64_t>(n);
}

// Order and duplicates are kept and blank items dropped: " a, ,b,a" gives "a", "b", "a". The items
// are copies, so they may outlive `value`.
std::vector<std::string> parseCSVList(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view piece : split(value, ',')) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// Entries that are blank or have an unknown mode are skipped without an error, and modes are
// matched with case. "cli, grpc:host:9000, mock" gives the CLI source, a gRPC source at
// "host:9000" and a mock source tagged "mock-agent", in that order.
std::vector<BackendSource> parseBackendSources(std::string_view value) {
  std::vector<BackendSource> out;
  for (std::string_view entry : split(value, ',')) {
    entry = base::TrimSpace(entry);
    if (entry.empty()) continue;
    // The limit of three keeps everything after the second colon in one piece, so further colons
    // stay in the address.
    std::vector<std::string_view> parts = split(entry, ':', 3);
    std::string_view mode = base::TrimSpace(parts[0]);
    if (mode == "cli") {
      out.push_back({BackendMode::kCLI, "", ""});
    } else if (mode == "grpc") {
      if (parts.size() < 2) continue;
      std::string addr(base::TrimSpace(parts[1]));
      // Puts back the colon that the split removed. Each half was trimmed on its own, so "grpc:
      // host : 9000" also gives "host:9000".
      if (parts.size() == 3) {
        addr += ':';
        addr += base::TrimSpace(parts[2]);
      }
      out.push_back({BackendMode::kGRPC, std::move(addr), ""});
    } else if (mode == "mock") {
      out.push_back(
          {BackendMode::kMock, "", parts.size() >= 2 ? std::string(base::TrimSpace(parts[1])) : "mock-agent"});
    }
  }
  return out;
}

// Unlike the variable's form, nothing is trimmed and no default tag is filled in: address and tag
// are taken as decoded. Unknown modes are dropped here as well.
std::vector<BackendSource> backendsFromYAML(const std::vector<rawBackendSrc>& raw) {
  std::vector<BackendSource> out;
  for (const rawBackendSrc& src : raw) {
    if (src.mode == "cli") {
      out.push_back({BackendMode::kCLI, "", ""});
    } else if (src.mode == "grpc") {
      out.push_back({BackendMode::kGRPC, src.addr, ""});
    } else if (src.mode == "mock") {
      out.push_back({BackendMode::kMock, "", src.tag});
    }
  }
  return out;
}

}  // namespace internal

Result<> Validate(const Config& cfg) {
  if (cfg.AgentServiceWSURL.empty()) return Fail(ErrorCode::kInvalidArgument, "agent service WS URL is required");
  if (cfg.RuntimeID.empty()) return Fail(ErrorCode::kInvalidArgument, "runtime ID is required");
  // Parsing drops entries it does not recognise, so a list that was given can still arrive here
  // empty.
  if (cfg.BackendSources.empty()) {
    return Fail(ErrorCode::kInvalidArgument, "at least one backend source is required");
  }
  if (cfg.ReconnectInitial <= Duration::zero()) {
    return Fail(ErrorCode::kInvalidArgument, "reconnect initial must be positive");
  }
  // As the initial delay is already known to be positive, this also proves the maximum positive.
  // Equal values pass and give a constant limit.
  if (cfg.ReconnectMax < cfg.ReconnectInitial) {
    return Fail(ErrorCode::kInvalidArgument, "reconnect max must be >= reconnect initial");
  }
  return {};
}

Result<Config> LoadConfig(const Environment& env) {
  // The lookups are caller-supplied and may throw; nothing escapes.
  try {
    return internal::load(env);
  } catch (const std::exception& e) {
    return Fail("load config: {}", e.what());
  }
}

// The temporary environment lives until the call returns, which covers the references held during
// the load.
Result<Config> LoadConfig() { return LoadConfig(ProcessEnvironment()); }

}  // namespace corvane::config
