/*
 * Answers two requests that post no input: a liveness check with clock readings, and a
 * self-description whose method list and permission states are looked up afresh on each call.
 */
#include <algorithm>
#include <chrono>

#include "desktop-control/sidecar/handlers.h"

namespace ostrevel::sidecar {

HandlerResult handlePing(Context&, Params) {
  using namespace std::chrono;
  const auto ts = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The second reading comes before START_TIME, which is set when first
  // read: the first ping of a process reports 0.
  const auto now = steady_clock::now();
  // Set once, on the first ping, so uptime counts from that ping and not from process start: a
  // ping 2.5 s later reports about 2500. The steady clock keeps it unaffected by changes to the
  // wall clock used for `ts`.
  static const auto START_TIME = steady_clock::now();
  const auto uptime = std::max<std::int64_t>(0, duration_cast<milliseconds>(now - START_TIME).count());
  return json{{"ts", ts}, {"uptimeMs", uptime}};
}

HandlerResult handleDescribe(Context& ctx, Params) {
  json methods = json::array();
  for (std::string_view name : methodNames()) methods.push_back(name);
  return json{
      {"schemaVersion", SCHEMA_VERSION},
      {"platform", "darwin"},
      {"version", SIDECAR_VERSION},
      {"methods", std::move(methods)},
      {"capabilities",
       {"a11y-tree", "native-input", "window-manage", "app-launch", "ocr", "system-hit-test", "ax-text-events",
        "ax-action", "screen-capture"}},
      {"permissions",
       {{"accessibility", axTrusted(ctx) ? "granted" : "denied"},
        {"screenRecording", screenRecordingAuthorized(ctx) ? "granted" : "denied"},
        {"inputMonitoring", "unsupported"}}},
  };
}

}  // namespace ostrevel::sidecar
