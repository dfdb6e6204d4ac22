/*
 * Turns a byte stream into requests and answers them. runStdinLoop cuts the input into lines,
 * handleRequestLine repairs, parses and checks a line, and dispatch finds the method in a fixed
 * table and runs its handler on the same thread, so a slow handler delays the lines behind it.
 * Responses and events leave through Output, which serialises first and then holds its lock while
 * the sink runs. A bad line is answered only if an id can be found in it, because a response
 * without one could not be matched to a request.
 */
#include "desktop-control/sidecar/protocol.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include <re2/re2.h>

#include "desktop-control/base/io.h"
#include "desktop-control/base/json_out.h"
#include "desktop-control/base/params.h"
#include "desktop-control/base/utf8.h"
#include "desktop-control/sidecar/handlers.h"
#include "desktop-control/sidecar/input.h"

namespace ostrevel::sidecar {

namespace {

enum class Served { handler, selector };

// `handler` is null for the selector entries, so `served` has to be tested before the call, as
// dispatch does. Those methods are listed although they are refused here.
struct Method {
  std::string_view name;
  Served served;
  HandlerResult (*handler)(Context&, Params);
};

// In the order "describe" lists them.
constexpr std::array<Method, 22> kMethods{{
    {"ping", Served::handler, handlePing},
    {"describe", Served::handler, handleDescribe},
    {"snapshot", Served::handler, handleSnapshot},
    {"findElement", Served::selector, nullptr},
    {"waitFor", Served::selector, nullptr},
    {"click", Served::handler, handleClick},
    {"type", Served::handler, handleType},
    {"pressKey", Served::handler, handlePressKey},
    {"screenshot", Served::handler, handleScreenshot},
    {"launchApp", Served::handler, handleLaunchApp},
    {"findWindow", Served::handler, handleFindWindow},
    {"scroll", Served::handler, handleScroll},
    {"drag", Served::handler, handleDrag},
    {"mouseMove", Served::handler, handleMouseMove},
    {"closeWindow", Served::handler, handleCloseWindow},
    {"killProcess", Served::handler, handleKillProcess},
    {"ocr", Served::handler, handleOcr},
    {"getElementAtPoint", Served::handler, handleGetElementAtPoint},
    {"subscribeTextEvents", Served::handler, handleSubscribeTextEvents},
    {"unsubscribeTextEvents", Served::handler, handleUnsubscribeTextEvents},
    {"unsubscribeAllTextEvents", Served::handler, handleUnsubscribeAllTextEvents},
    {"axAction", Served::handler, handleAxAction},
}};

void answerBadLine(Context& ctx, std::string_view line, const std::string& message) {
  if (auto id = salvageIdFromBadLine(line)) ctx.out.writeError(*id, "PROTOCOL_ERROR", message);
}

}  // namespace

// The views point at string literals in the table, so they stay valid after the vector is gone.
std::vector<std::string_view> methodNames() {
  std::vector<std::string_view> names;
  for (const Method& m : kMethods) names.push_back(m.name);
  return names;
}

// --- output ---------------------------------------------------------------

Output::Sink Output::FdSink(int fd) {
  // A controller that has gone has nobody to be told.
  return [fd](std::string_view line) { (void)base::writeAll(fd, line); };
}

bool Output::writeLine(const json& obj) {
  auto text = base::toCompactJson(obj);
  if (!text) return false;
  text->push_back('\n');
  // The lock covers the sink call but not the serialising, so a large result does not hold up
  // other writers while it is turned into text. The mutex is not recursive: a sink that wrote
  // through the same Output would deadlock.
  std::lock_guard lock(stdoutWriteLock);
  sink_(*text);
  return true;
}

void Output::writeResult(std::string_view id, json result) {
  // When writeLine returns false nothing has gone out yet, so the error below is still the first
  // line for this id.
  if (writeLine(json{{"id", id}, {"ok", true}, {"result", std::move(result)}})) return;
  writeError(id, "INTERNAL", "result cannot be written as JSON (a non-finite number or a text that is not UTF-8)");
}

void Output::writeError(std::string_view id, std::string_view code, std::string_view message) {
  // Ids and messages come from repaired input, but an exception's text need not be UTF-8.
  (void)writeLine(json{{"id", base::repairUtf8(id)},
                       {"ok", false},
                       {"error", {{"code", code}, {"message", base::repairUtf8(message)}}}});
}

bool Output::writeEvent(std::string_view event, json payload) {
  // An event has no id to answer, so one that cannot be serialised is dropped and the caller
  // learns it from the return value.
  return writeLine(json{{"event", event}, {"payload", std::move(payload)}});
}

// --- requests ---------------------------------------------------------------

std::optional<std::string> salvageIdFromBadLine(std::string_view line) {
  static const RE2 kId(R"(("id"\s*:\s*"[^"]+"))");
  re2::StringPiece match;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), kId, &match)) return std::nullopt;
  const std::string_view m(match.data(), match.size());
  // The search for the opening quote starts at the colon to skip the quotes of the key itself. In
  // `"id" : "x y"` it finds the quote before x, and the next one closes the value.
  const std::size_t open = m.find('"', m.find(':'));
  const std::size_t close = m.find('"', open + 1);
  std::string id(m.substr(open + 1, close - open - 1));
  std::erase(id, '"');
  return id;
}

void dispatch(Context& ctx, const std::string& id, const std::string& method, Params params) {
  const Method* found = nullptr;
  for (const Method& m : kMethods) {
    if (m.name == method) found = &m;
  }
  if (found == nullptr) {
    ctx.out.writeError(id, "NOT_IMPLEMENTED", "unknown method '" + method + "'");
    return;
  }
  if (found->served == Served::selector) {
    ctx.out.writeError(
        id, "NOT_IMPLEMENTED",
        "method '" + method + "' is implemented in driver layer (a11y-selector); sidecar should not receive it");
    return;
  }
  // An exception ends the request, not the loop: it becomes an error response and the next line is
  // still served.
  try {
    HandlerResult r = found->handler(ctx, params);
    if (r) {
      ctx.out.writeResult(id, std::move(*r));
    } else {
      ctx.out.writeError(id, r.error().code(), r.error().message());
    }
  } catch (const std::exception& e) {
    ctx.out.writeError(id, "INTERNAL", e.what());
  } catch (...) {
    ctx.out.writeError(id, "INTERNAL", "unknown failure");
  }
}

void handleRequestLine(Context& ctx, std::string_view raw) {
  if (raw.empty()) return;
  // Repair comes before parsing so that a stray byte does not make the line unusable, and so that
  // a salvaged id is valid UTF-8 too.
  const std::string line = base::repairUtf8(raw);
  json doc;
  try {
    doc = json::parse(line);
  } catch (const json::exception& e) {
    // Also a number beyond the double range: nothing non-finite goes on.
    answerBadLine(ctx, line, std::string("JSON parse failed: ") + e.what());
    return;
  }
  if (!doc.is_object() && !doc.is_array()) {
    answerBadLine(ctx, line, "JSON parse failed: the top level is neither an array nor an object");
    return;
  }
  if (doc.is_array()) {
    answerBadLine(ctx, line, "JSON root must be an object");
    return;
  }
  const std::string id = base::readString(&doc, "id").value_or("");
  // A missing id, an empty one and one that is not a string end up here alike. They get a
  // diagnostic instead of a response.
  if (id.empty()) {
    ctx.err("[Ostrevel] line missing 'id'");
    return;
  }
  const std::string method = base::readString(&doc, "method").value_or("");
  if (method.empty()) {
    ctx.out.writeError(id, "PROTOCOL_ERROR", "request missing 'method'");
    return;
  }
  // The params pointer refers into `doc`, which dies when this function returns, so a handler that
  // needs the values later has to copy them.
  dispatch(ctx, id, method, base::readObject(&doc, "params"));
}

void runStdinLoop(Context& ctx, int fd) {
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    // If `pending` holds "abc" and "d\nef" arrives, the search starts at 3, finds the line feed at
    // 4 and serves "abcd". Then "ef" remains and `scanned` is 2. Starting at `scanned` keeps a
    // long line that spans many reads from being searched again from its beginning.
    for (std::size_t from = scanned, nl; (nl = pending.find('\n', from)) != std::string::npos; from = start) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
      handleRequestLine(ctx, line);
    }
    // Erased after the loop and not per line, because the lines are views into `pending` and
    // `start` counts from its old beginning.
    pending.erase(0, start);
    scanned = pending.size();
  }
  // A last line without a line feed is used as well.
  handleRequestLine(ctx, pending);
}

// --- permissions ------------------------------------------------------------

bool axTrusted(Context& ctx) { return ctx.platform.IsProcessTrusted(); }

bool screenRecordingAuthorized(Context& ctx) { return ctx.platform.PreflightScreenCaptureAccess(); }

base::Result<void> requireAxForInput(Context& ctx, std::string_view operation) {
  if (axTrusted(ctx)) return {};
  return base::fail(SidecarError::Case::permissionDenied,
                    std::string(operation) + " requires Accessibility permission " +
                        "(System Settings → Privacy & Security → Accessibility); " +
                        "after granting, restart this process.");
}

}  // namespace ostrevel::sidecar
