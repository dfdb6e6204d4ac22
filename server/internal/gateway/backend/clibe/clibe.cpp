/*
 * Finds the installed agent programs and runs them for the router. ProbeAgentTypes walks the table
 * of known programs, looks each one up and asks it for its version. NewBackend wraps a driver in a
 * CLIBackend, whose Execute turns the request into a prompt and options through paramsToExecArgs
 * and hands both to the driver. The small readers at the top treat a missing key and a value of
 * the wrong kind alike, so bad input falls back to defaults and does not fail the run.
 */
#include "server/internal/gateway/backend/clibe/clibe.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <google/protobuf/struct.pb.h>

#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/utf8.h"

namespace corvane::clibe {
namespace {

using google::protobuf::Value;

// getenv returns null for an unset variable, and building a string from null is undefined, hence
// the check. Unset and empty look the same to the caller.
std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? "" : v;
}

// The pointer leads into `params`, so it is valid only while that message lives unchanged. Null
// means that the key or the whole agent_input is absent.
const Value* field(const pb::ExecuteParams& params, const std::string& key) {
  if (!params.has_agent_input()) return nullptr;
  const auto& fields = params.agent_input().fields();
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

std::string stringField(const pb::ExecuteParams& params, const std::string& key) {
  const Value* v = field(params, key);
  return v != nullptr && v->kind_case() == Value::kStringValue ? v->string_value() : "";
}

// A number truncated toward zero and clamped to int64 (NaN gives 0), so that
// no value of the input makes the conversion undefined.
int64_t truncatedInt(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exactly representable
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  // The largest int64, 2^63 - 1, is not a double, so the upper test is >= 2^63. The lower one is a
  // strict <, because -2^63 itself fits.
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::vector<std::string> stringList(const pb::ExecuteParams& params, const std::string& key) {
  std::vector<std::string> out;
  const Value* v = field(params, key);
  if (v == nullptr || v->kind_case() != Value::kListValue) return out;
  out.reserve(static_cast<std::size_t>(v->list_value().values_size()));
  for (const Value& e : v->list_value().values()) {
    // An element that is not a string becomes "" and is not dropped, so the others keep their
    // positions: ["a", 1, "b"] gives "a", "", "b".
    out.push_back(e.kind_case() == Value::kStringValue ? e.string_value() : "");
  }
  return out;
}

// A Struct value as plain JSON; false for a number JSON cannot carry.
bool toJson(const Value& v, base::Json& out) {
  switch (v.kind_case()) {
    case Value::kNumberValue:
      // JSON has no NaN or infinity. The false travels up through all levels, and `out` may then
      // be partly filled, so the caller must not use it.
      if (!std::isfinite(v.number_value())) return false;
      out = v.number_value();
      return true;
    case Value::kStringValue: out = v.string_value(); return true;
    case Value::kBoolValue: out = v.bool_value(); return true;
    case Value::kStructValue:
      out = base::Json::object();
      for (const auto& [k, x] : v.struct_value().fields()) {
        base::Json member;
        if (!toJson(x, member)) return false;
        out[k] = std::move(member);
      }
      return true;
    case Value::kListValue:
      out = base::Json::array();
      for (const Value& x : v.list_value().values()) {
        base::Json element;
        if (!toJson(x, element)) return false;
        out.push_back(std::move(element));
      }
      return true;
    default:  // null, or no kind at all
      out = nullptr;
      return true;
  }
}

}  // namespace

std::pair<std::string, agent::ExecOptions> paramsToExecArgs(const pb::ExecuteParams& params) {
  agent::ExecOptions o;
  o.Cwd = stringField(params, "cwd");
  o.ResumeSessionID = stringField(params, "resume_session_id");
  o.Model = stringField(params, "model");
  o.SystemPrompt = stringField(params, "system_prompt");
  // A wrong kind leaves the option at its default. A fraction is cut off: 2.9 gives 2.
  if (const Value* v = field(params, "max_turns"); v != nullptr && v->kind_case() == Value::kNumberValue) {
    o.MaxTurns = truncatedInt(v->number_value());
  }
  o.ThinkingLevel = stringField(params, "thinking_level");
  if (const Value* v = field(params, "timeout"); v != nullptr && v->kind_case() == Value::kNumberValue) {
    // Whole seconds; beyond what nanoseconds in 64 bits hold the limit is
    // clamped (a negative one means none, like 0).
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    // The limit is 9223372036 seconds. Without the clamp, turning a larger count into nanoseconds
    // would overflow a signed integer. 90.7 gives 90 seconds.
    const int64_t secs = truncatedInt(v->number_value());
    if (secs > kMaxSeconds) {
      o.Timeout = base::Duration::max();
    } else if (secs < -kMaxSeconds) {
      o.Timeout = base::Duration::min();
    } else {
      o.Timeout = std::chrono::seconds(secs);
    }
  }
  o.ExtraArgs = stringList(params, "extra_args");
  o.CustomArgs = stringList(params, "custom_args");
  // Any kind is accepted here, so an explicit null becomes the text "null", while a missing key or
  // an unrepresentable number leaves McpConfig unset.
  if (const Value* v = field(params, "mcp_config")) {
    base::Json j;
    if (toJson(*v, j)) o.McpConfig = base::WriteJSON(j);
  }
  return {params.query(), std::move(o)};
}

std::vector<AgentInfo> ProbeAgentTypes(const base::Context& ctx, const EnvLookup& getenv) {
  // An empty function would throw when called, so it is replaced by the process environment.
  const EnvLookup env = getenv ? getenv : EnvLookup(processEnv);
  const base::Logger logger = base::DefaultLogger();
  const std::string search_path = env("PATH");
  std::vector<AgentInfo> found;
  for (const KnownCLIAgent& row : KnownCLIAgents) {
    std::string path = env(std::string(row.EnvVar));
    if (path.empty()) path = row.DefaultExe;
    // An override that does not resolve skips the agent; there is no second try with DefaultExe.
    if (!agent::LookPath(path, search_path)) {
      logger.Debug("clibe: agent not found", {{"agent_type", row.AgentType}, {"path", path}});
      continue;
    }
    std::string version;
    // A failed version read is only logged, and the agent is still listed with an empty version.
    if (auto v = agent::DetectVersion(ctx, path, search_path); v) {
      version = std::string(base::TrimSpace(*v));
    } else {
      logger.Debug("clibe: version detection failed", {{"agent_type", row.AgentType}, {"err", v.error()}});
    }
    logger.Info("clibe: detected agent", {{"agent_type", row.AgentType}, {"path", path}, {"version", version}});
    // version and path are moved from here, so the log call that reads them has to come first.
    found.push_back(AgentInfo{std::string(row.AgentType), std::move(version), std::move(path)});
  }
  return found;
}

base::Result<std::shared_ptr<CLIBackend>> NewBackend(const std::string& agent_type, const std::string& path,
                                                     const std::string& version) {
  agent::Config cfg;
  cfg.ExecutablePath = path;
  cfg.Logger = base::DefaultLogger();
  // The driver checks the agent type. A path that leads nowhere is not noticed until Execute.
  auto inner = agent::New(agent_type, std::move(cfg));
  if (!inner) return base::Fail(inner.error());
  return std::make_shared<CLIBackend>(std::move(*inner), version);
}

base::Result<> CLIBackend::Cancel(const base::Context& /*ctx*/, const router::CancelOpts& /*opts*/) { return {}; }

base::Result<agent::Session> CLIBackend::Execute(const base::Context& ctx, const pb::ExecuteParams& params) {
  // The prompt and options are copies, so the driver run does not depend on `params` staying
  // alive.
  auto [prompt, opts] = paramsToExecArgs(params);
  return inner_->Execute(ctx, prompt, std::move(opts));
}

router::BackendMeta CLIBackend::Meta() const { return router::BackendMeta{"cli", version_, ""}; }

}  // namespace corvane::clibe
