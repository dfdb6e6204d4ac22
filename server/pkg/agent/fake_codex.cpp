// A stand-in for `codex app-server --listen stdio://`, for tests.
//
// `fake_codex --version` prints the scenario's "version". Otherwise the
// arguments must begin with app-server --listen stdio:// (else exit 2). The
// program records its arguments (one per line, "argv") and every line it
// receives ("stdin.log") in $FAKE_CODEX_DIR, and follows the JSON scenario
// in the file $FAKE_CODEX_SCENARIO:
//
//   {
//     "version": "codex-cli 0.50.0",      // --version output ("version_exit": status)
//     "thread_id": "thr_1",                // id of a started thread
//     "respond": {                         // per request method
//       "turn/start": {
//         "result": {...} | "error": {"code": 1, "message": "m"} | "none": true | "exit": 3,
//         "before": [actions], "after": [actions]
//       }
//     },
//     "on_notify": {"initialized": [actions]},
//     "start": [actions],                  // before the first line is read
//     "stdin_eof": "exit" | "ignore"       // at the end of input (default: exit 0)
//   }
//
// Without an entry, initialize, thread/start, thread/resume (the given id),
// thread/name/set and turn/start succeed; any other method gets -32601.
//
// Actions, each an object with one of these keys:
//   {"line": {...}}          write the object as one line on stdout
//   {"raw": "text"}          write the text and a line feed on stdout
//   {"request": {"method": m, "params": p}, "id": 7}
//                            send a request and read on until its reply came
//   {"stderr": "text"}       write a line on stderr
//   {"session_file": "name-${VAR}.jsonl", "lines": [{...}, ...]}
//                            write a session file into
//                            $CODEX_HOME/sessions/<local date>/, stamped
//                            with the precise time
//   {"pidfile": "name"}      write the process id to $FAKE_CODEX_DIR/name
//   {"spawn": ["/bin/sleep", "60"], "setsid": true, "pidfile": "name"}
//                            start a process that inherits stdout and stderr
//                            (in a session of its own with "setsid")
//   {"close_stdout": true}   close stdout
//   {"exit": 0}              exit at once
//   {"hang": true}           stop reading and wait to be killed
// Strings of "session_file" names expand ${NAME} from the environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/pkg/base/json.h"

namespace {

using corvane::base::Json;

Json scenario = Json::object();
std::string record_dir;
std::set<int64_t> replies_seen;  // ids of the replies to our own requests

void writeAll(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void writeLine(const Json& obj) { writeAll(1, corvane::base::WriteJSON(obj) + "\n"); }

void record(const std::string& name, const std::string& text, bool append = true) {
  if (record_dir.empty()) return;
  std::ofstream out(record_dir + "/" + name, (append ? std::ios::app : std::ios::trunc) | std::ios::binary);
  out << text;
}

std::string expand(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "${") == 0) {
      const std::size_t end = s.find('}', i);
      if (end != std::string::npos) {
        const char* v = std::getenv(s.substr(i + 2, end - i - 2).c_str());
        out += v != nullptr ? v : "";
        i = end + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

std::optional<std::string> readLine() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

void atEndOfInput() {
  const Json* eof = corvane::base::FindMember(scenario, "stdin_eof");
  if (eof != nullptr && eof->is_string() && eof->get<std::string>() == "ignore") hang();
  std::exit(0);
}

void processLine(const std::string& line);

void runActions(const Json* actions) {
  if (actions == nullptr || !actions->is_array()) return;
  for (const Json& a : *actions) {
    if (a.contains("line")) {
      writeLine(a["line"]);
    } else if (a.contains("raw")) {
      writeAll(1, a["raw"].get<std::string>() + "\n");
    } else if (a.contains("request")) {
      const int64_t id = a.value("id", int64_t{1000});
      Json req = a["request"];
      req["jsonrpc"] = "2.0";
      req["id"] = id;
      writeLine(req);
      while (replies_seen.count(id) == 0) {
        auto next = readLine();
        if (!next) atEndOfInput();
        processLine(*next);
      }
    } else if (a.contains("stderr")) {
      writeAll(2, a["stderr"].get<std::string>() + "\n");
    } else if (a.contains("session_file")) {
      const char* home = std::getenv("CODEX_HOME");
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      char day[32];
      std::snprintf(day, sizeof day, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
      const std::filesystem::path dir = std::filesystem::path(home != nullptr ? home : ".") / "sessions" / day;
      std::filesystem::create_directories(dir);
      const std::filesystem::path file = dir / expand(a["session_file"].get<std::string>());
      {
        std::ofstream out(file, std::ios::binary);
        for (const Json& l : a.value("lines", Json::array())) out << corvane::base::WriteJSON(l) << "\n";
      }
      // The file system stamps files from a coarse clock that may lag the
      // run's start by a few milliseconds; stamp the precise time instead.
      timespec now_ts{};
      ::clock_gettime(CLOCK_REALTIME, &now_ts);
      const timespec times[2] = {now_ts, now_ts};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    } else if (a.contains("spawn")) {
      std::vector<std::string> argv = a["spawn"].get<std::vector<std::string>>();
      const bool own_session = a.value("setsid", false);
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (own_session) ::setsid();
        std::vector<char*> args;
        for (auto& s : argv) args.push_back(s.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
      }
      if (a.contains("pidfile")) record(a["pidfile"].get<std::string>(), std::to_string(pid) + "\n", false);
    } else if (a.contains("pidfile")) {
      record(a["pidfile"].get<std::string>(), std::to_string(::getpid()) + "\n", false);
    } else if (a.contains("close_stdout")) {
      ::close(1);
    } else if (a.contains("exit")) {
      std::exit(a["exit"].get<int>());
    } else if (a.contains("hang")) {
      hang();
    }
  }
}

Json defaultResult(const std::string& method, const Json& params) {
  if (method == "initialize") return Json{{"userAgent", "fake-codex/0.0.0"}};
  if (method == "thread/start") return Json{{"thread", {{"id", scenario.value("thread_id", std::string("thr_fake"))}}}};
  if (method == "thread/resume") return Json{{"thread", {{"id", params.value("threadId", std::string())}}}};
  if (method == "thread/name/set") return Json::object();
  if (method == "turn/start") return Json{{"turn", {{"id", "turn_1"}, {"status", "inProgress"}}}};
  return Json();
}

void processLine(const std::string& line) {
  record("stdin.log", line + "\n");
  auto parsed = corvane::base::ParseJSON(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& msg = *parsed;
  const bool has_id = msg.contains("id");
  const std::string method =
      msg.contains("method") && msg["method"].is_string() ? msg["method"].get<std::string>() : "";
  if (has_id && method.empty()) {  // a reply to one of our requests
    if (msg["id"].is_number_integer()) replies_seen.insert(msg["id"].get<int64_t>());
    return;
  }
  if (!has_id) {
    const Json* on = corvane::base::FindMember(scenario, "on_notify");
    if (on != nullptr && on->contains(method)) runActions(&(*on)[method]);
    return;
  }
  const Json* respond = corvane::base::FindMember(scenario, "respond");
  const Json* spec = respond != nullptr && respond->contains(method) ? &(*respond)[method] : nullptr;
  if (spec != nullptr) runActions(spec->contains("before") ? &(*spec)["before"] : nullptr);
  Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
  if (spec != nullptr && spec->contains("exit")) std::exit((*spec)["exit"].get<int>());
  if (spec != nullptr && spec->contains("none")) {
    // no reply
  } else if (spec != nullptr && spec->contains("error")) {
    reply["error"] = (*spec)["error"];
    writeLine(reply);
  } else if (spec != nullptr && spec->contains("result")) {
    reply["result"] = (*spec)["result"];
    writeLine(reply);
  } else if (Json r = defaultResult(method, msg.value("params", Json::object())); !r.is_null()) {
    reply["result"] = r;
    writeLine(reply);
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found: " + method}};
    writeLine(reply);
  }
  if (spec != nullptr) runActions(spec->contains("after") ? &(*spec)["after"] : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* dir = std::getenv("FAKE_CODEX_DIR")) record_dir = dir;
  if (const char* path = std::getenv("FAKE_CODEX_SCENARIO")) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = corvane::base::ParseJSON(ss.str());
    if (!parsed || !parsed->is_object()) {
      std::fprintf(stderr, "fake codex: bad scenario %s\n", path);
      return 2;
    }
    scenario = *parsed;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("%s\n", scenario.value("version", std::string("codex-cli 0.0.0-fake")).c_str());
    return scenario.value("version_exit", 0);
  }
  std::string listed;
  for (const auto& a : args) listed += a + "\n";
  record("argv", listed, false);
  record("stdin.log", "", false);
  if (args.size() < 3 || args[0] != "app-server" || args[1] != "--listen" || args[2] != "stdio://") {
    std::fprintf(stderr, "fake codex: unexpected arguments\n");
    return 2;
  }
  runActions(corvane::base::FindMember(scenario, "start"));
  for (;;) {
    auto line = readLine();
    if (!line) atEndOfInput();
    processLine(*line);
  }
}
