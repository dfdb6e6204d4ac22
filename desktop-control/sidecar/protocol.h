// The line protocol: one request per line on standard input, one response
// line per usable request and unprompted event lines on standard output,
// short diagnostics on standard error.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-control/base/sidecar_error.h"
#include "desktop-control/platform/platform.h"

namespace ostrevel::sidecar {

using json = nlohmann::json;
using base::SidecarError;

inline constexpr std::string_view SCHEMA_VERSION = "1.2.0";
inline constexpr std::string_view SIDECAR_VERSION = "0.1.0";

// Standard output. Every line is written whole under stdoutWriteLock, since
// the reader (responses) and the main thread (events) share it.
class Output {
 public:
  // Writes one whole line (its line feed included).
  using Sink = std::function<void(std::string_view line)>;
  explicit Output(Sink sink) : sink_(std::move(sink)) {}
  // A sink that writes to a descriptor, retrying short writes.
  static Sink FdSink(int fd);

  // One compact JSON line. False, with nothing written, when `obj` cannot
  // be serialised (a non-finite number, a text that is not UTF-8).
  bool writeLine(const json& obj);
  // {"id","ok":true,"result"}. A result that cannot be serialised is answered
  // with "INTERNAL" for the id, so the controller never waits for a line
  // that will not come.
  void writeResult(std::string_view id, json result);
  void writeError(std::string_view id, std::string_view code, std::string_view message);
  bool writeEvent(std::string_view event, json payload);

 private:
  Sink sink_;
  std::mutex stdoutWriteLock;
};

// What a handler reaches.
struct Context {
  platform::Platform& platform;
  Output& out;
  // One diagnostic line (without its line feed) to standard error. Only the
  // reader thread writes there, so it takes no lock.
  std::function<void(std::string_view)> err;
};

// A handler takes the request's params object (null when absent or not an
// object) and returns a result object or a SidecarError; any exception it
// lets through is answered with "INTERNAL" and the exception's text.
using Params = const json*;
using HandlerResult = base::Result<json>;

// The id in a line that cannot be used as a request: the first `"id"`, a
// colon and a quoted run of non-quote characters, taken verbatim.
[[nodiscard]] std::optional<std::string> salvageIdFromBadLine(std::string_view line);

// The 22 method names, in the order "describe" lists them.
[[nodiscard]] std::vector<std::string_view> methodNames();

// Calls the method's handler and writes exactly one response line.
void dispatch(Context& ctx, const std::string& id, const std::string& method, Params params);

// One line with its line end removed: checked, then dispatched or answered
// with a protocol error (or nothing, as the checks say).
void handleRequestLine(Context& ctx, std::string_view line);

// Reads `fd` line by line until it ends or fails, serving each line in turn.
void runStdinLoop(Context& ctx, int fd);

// The permission tests; neither ever prompts.
[[nodiscard]] bool axTrusted(Context& ctx);
[[nodiscard]] bool screenRecordingAuthorized(Context& ctx);
// PERMISSION_DENIED naming `operation` when Accessibility is not trusted.
[[nodiscard]] base::Result<void> requireAxForInput(Context& ctx, std::string_view operation);

}  // namespace ostrevel::sidecar
