/*
 * Lists references to the windows of running apps, filtered by title and process id when given.
 * Apps whose windows cannot be read are skipped, so no match is an empty list and not an error.
 */
#include "desktop-control/ax/readers.h"
#include "desktop-control/base/params.h"
#include "desktop-control/base/unicode.h"
#include "desktop-control/sidecar/handlers.h"

namespace ostrevel::sidecar {

HandlerResult handleFindWindow(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  const auto title = base::readString(params, "title");
  // Compared in 64 bits: 4294968108 is not 812.
  const auto pid = base::readInteger(params, "processId");
  json refs = json::array();
  for (const platform::RunningApplication& app : p.RunningApplications()) {
    // An id that is not exact matches no app, instead of dropping the filter.
    if (pid && (!pid->exact || static_cast<std::int64_t>(app.pid) != pid->value)) continue;
    auto windows = ax::axElementsAttr(p, p.CreateApplication(app.pid), "AXWindows");
    if (!windows) continue;
    for (std::size_t i = 0; i < windows->size(); i++) {
      // Every title is read, filter or not.
      const std::string windowTitle = ax::axStringAttr(p, (*windows)[i], "AXTitle").value_or("");
      if (title && !base::canonicallyContains(windowTitle, *title)) continue;
      // The index counts windows the title filter skipped: the second window of pid 812 is
      // "win-812-1" even if the first did not match.
      refs.push_back({{"schemaVersion", SCHEMA_VERSION},
                      {"driverId", "macos-ax"},
                      {"snapshotId", "win-" + std::to_string(app.pid) + "-" + std::to_string(i)},
                      {"elementId", "d1"},
                      {"nativeHandle", {{"pid", app.pid}, {"windowIndex", i}}}});
    }
  }
  return json{{"refs", std::move(refs)}};
}

}  // namespace ostrevel::sidecar
