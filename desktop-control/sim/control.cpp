// OSTREVEL_SIM_CONTROL_FD: JSON command lines that change the world while
// the program runs, applied in order on the simulator's own thread.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "desktop-control/base/params.h"
#include "desktop-control/base/utf8.h"
#include "desktop-control/sim/simulator.h"

namespace ostrevel::sim {

namespace {

// Reads newline-separated JSON commands from a descriptor on a thread of its own and applies them
// to the simulated world. The reader cuts the bytes into lines, ApplyControl parses a line and
// logs it with its outcome, and applyControlLocked checks and performs it while mu_ is held.
// Callbacks that a command gives rise to are only collected under that lock and go to the main
// loop once it is released.
std::optional<std::int32_t> pidMember(const json& cmd) {
  const json* v = base::member(&cmd, "pid");
  if (v == nullptr) return std::nullopt;
  auto i = base::asInteger(*v);
  // Inexact numbers are refused like those out of range. 0, -1 and 2147483648 all end here as
  // nullopt, so the cast below cannot narrow.
  if (!i || !i->exact || i->value < 1 || i->value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(i->value);
}

}  // namespace

// The wake pipe has to exist before the thread starts, since the thread polls its read end from
// the first turn. If the pipe cannot be made, no thread starts and no commands are read.
void Simulator::startControlReader(int fd) {
  control_fd_ = fd;
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  control_ = std::thread([this, fd] {
    std::string pending;
    char chunk[4096];
    for (;;) {
      // The poll has no timeout, so while the command descriptor stays silent the wake pipe is
      // what gets the thread out of it.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the commands, so a wake-up wins over input that is ready at the same time,
      // and an unfinished line in pending is dropped.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLNVAL) != 0) return;
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero is the end of the input; a read error other than the two above ends the thread the
      // same way.
      if (n <= 0) {
        // A last line without a line feed still counts.
        if (pending.find_first_not_of(" \t\r") != std::string::npos) ApplyControl(pending);
        return;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
      // One read may bring several lines or a piece of one: "a\nb" applies "a" and keeps "b" until
      // its line feed arrives or the input ends.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.find_first_not_of(" \t\r") != std::string::npos) ApplyControl(line);
      }
    }
  });
}

// Safe to call from any thread that does not hold mu_, because it takes the lock itself. A bad
// command is reported in the log, not to the caller.
void Simulator::ApplyControl(std::string_view line) {
  const std::string text = base::repairUtf8(line);
  json cmd;
  std::optional<std::string> error;
  try {
    cmd = json::parse(text);
  } catch (const json::exception& e) {
    // The unparsed line is kept as a JSON string, so the log entry can show it beside the parser's
    // message.
    cmd = text;
    error = std::string("not JSON: ") + e.what();
  }
  std::vector<std::function<void()>> posts;
  if (!error) {
    std::lock_guard lock(mu_);
    error = applyControlLocked(cmd, posts);
  }
  json fields = {{"command", cmd}};
  if (error) fields["error"] = *error;
  // Written before the callbacks are posted, so this entry precedes whatever they log.
  log_.Write("control", std::move(fields));
  // Posted without mu_: the main thread takes it to serve the callback.
  for (auto& block : posts) loop_.Post(std::move(block));
}

// Expects mu_ to be held. Returns nullopt on success and otherwise the error text. Each command
// finishes its checks before it changes anything, so a refused one leaves the world as it was.
std::optional<std::string> Simulator::applyControlLocked(const json& cmd, std::vector<std::function<void()>>& posts) {
  if (!cmd.is_object()) return "a command is a JSON object";
  const auto name = base::readString(&cmd, "cmd");
  if (!name) return "member \"cmd\" is required (a string)";

  // The running application a command names.
  const auto runningApp = [&]() -> std::expected<App*, std::string> {
    auto pid = pidMember(cmd);
    if (!pid) return std::unexpected("member \"pid\" is required (an integer in 1..2147483647)");
    App* app = runningAppLocked(*pid);
    if (app == nullptr) return std::unexpected("no running application with pid " + std::to_string(*pid));
    return app;
  };
  const auto knownElement = [&](const App& app) -> std::expected<std::string, std::string> {
    auto id = base::readString(&cmd, "element");
    if (!id) return std::unexpected("member \"element\" is required (a string)");
    // The application's own id is accepted although it is not in the elements map; "set" then
    // writes to the application's attributes.
    if (*id != kAppElementId && !app.spec.elements.contains(*id))
      return std::unexpected("no element " + json(*id).dump() + " in pid " + std::to_string(app.spec.pid));
    return *id;
  };

  if (*name == "set") {
    if (auto bad = unknownMember(cmd, {"cmd", "pid", "element", "attribute", "value"})) return bad;
    auto app = runningApp();
    if (!app) return app.error();
    auto id = knownElement(**app);
    if (!id) return id.error();
    auto attribute = base::readString(&cmd, "attribute");
    if (!attribute || attribute->empty()) return "member \"attribute\" is required (a non-empty string)";
    // Looked up with find so that a missing value is told apart from an explicit null, which goes
    // on to parseValue.
    auto it = cmd.find("value");
    if (it == cmd.end()) return "member \"value\" is required";
    auto value = parseValue(*it, (*app)->spec);
    if (!value) return value.error();
    // The find cannot miss: knownElement has checked the id and mu_ has been held since.
    AttributeMap& attrs = *id == kAppElementId ? (*app)->spec.attrs : (*app)->spec.elements.find(*id)->second.attrs;
    attrs.insert_or_assign(*attribute, std::move(*value));
    return std::nullopt;
  }
  if (*name == "frontmost") {
    if (auto bad = unknownMember(cmd, {"cmd", "pid"})) return bad;
    auto it = cmd.find("pid");
    // Leaving out pid is an error, while null means that no application is frontmost.
    if (it == cmd.end()) return "member \"pid\" is required (a pid or null)";
    if (it->is_null()) {
      world_.frontmost.reset();
      return std::nullopt;
    }
    auto app = runningApp();
    if (!app) return app.error();
    world_.frontmost = (*app)->spec.pid;
    return std::nullopt;
  }
  if (*name == "permissions") {
    if (auto bad = unknownMember(cmd, {"cmd", "accessibility", "screenRecording"})) return bad;
    // Both types are checked before either flag is set: {"accessibility": false,
    // "screenRecording": 1} changes neither.
    for (const char* key : {"accessibility", "screenRecording"}) {
      auto it = cmd.find(key);
      if (it != cmd.end() && !it->is_boolean()) return std::string("member \"") + key + "\" is a boolean";
    }
    // A member that is left out keeps its present setting.
    if (auto v = base::readBool(&cmd, "accessibility")) world_.accessibility = *v;
    if (auto v = base::readBool(&cmd, "screenRecording")) world_.screenRecording = *v;
    return std::nullopt;
  }
  if (*name == "fire") {
    if (auto bad = unknownMember(cmd, {"cmd", "pid", "element", "notification"})) return bad;
    auto app = runningApp();
    if (!app) return app.error();
    auto id = knownElement(**app);
    if (!id) return id.error();
    auto notification = base::readString(&cmd, "notification");
    if (!notification || notification->empty()) return "member \"notification\" is required (a non-empty string)";
    fireLocked((*app)->spec.pid, *id, *notification, posts);
    return std::nullopt;
  }
  return "unknown command " + json(*name).dump();
}

}  // namespace ostrevel::sim
