// A stand-in for an ACP agent program, for tests, the benchmark and trying
// the drivers by hand. It speaks JSON lines on its standard streams as a
// scenario tells it, and records what it was given.
//
// $FAKE_ACP_LOG (optional) receives one JSON object per line:
//   {"argv": [...]} {"cwd": "..."} {"env": [...]} {"pid": n}
//   {"in": "<each line read, as read>"} {"grandchild": pid} {"eof": true}
// $FAKE_ACP_SCENARIO (optional; a built-in happy path otherwise) names a
// JSON file:
//   {"start": [action...],                  run before reading
//    "on": {"<method>": [action...]},       run for each request of that method
//    "eof": "exit" | "ignore",              at the end of input: exit 0, or keep running
//    "exit_code": n}
// Actions, one member each ("$id" in "line" texts is the request's raw id):
//   {"result": v} {"error": v}              answer the request
//   {"line": "raw text", "wait": "raw id"}  any line; "wait": then read until that reply
//   {"update": v}                           a "session/update" notification
//   {"request": {"id", "method", "params"}, "wait": true}
//                                           an agent request; "wait": read until its reply
//   {"stderr": "text"} {"stderr_pieces": ["a", "b"]}   separate writes
//   {"sleep_ms": n} {"exit": n} {"hang": true}
//   {"grandchild": "group" | "session"}     a process holding both outputs for 60 s
//                                           ("session": out of the process group)
//   {"repeat": n, "do": [action...]}
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::json;

const char* const kDefaultScenario = R"({
  "on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"mcpCapabilities": {"http": true, "sse": true}}}}],
    "session/new": [{"result": {"sessionId": "fake-session", "models": {"currentModelId": "fake-model"}}}],
    "session/resume": [{"result": {}}],
    "session/load": [{"result": {}}],
    "session/set_model": [{"result": {}}],
    "session/prompt": [
      {"update": {"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "Thinking it over."}}},
      {"update": {"sessionUpdate": "tool_call", "toolCallId": "call-1", "title": "terminal: ls", "kind": "execute", "rawInput": {"command": "ls"}}},
      {"update": {"sessionUpdate": "tool_call_update", "toolCallId": "call-1", "status": "completed", "rawOutput": "README.md"}},
      {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Hello from the fake agent."}}},
      {"update": {"sessionUpdate": "usage_update", "usage": {"inputTokens": 100, "outputTokens": 20}}},
      {"result": {"stopReason": "end_turn", "usage": {"inputTokens": 10, "outputTokens": 5, "cachedReadTokens": 3}}}
    ]
  }
})";

int log_fd = -1;

void logLine(const Json& v) {
  if (log_fd < 0) return;
  std::string line = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  (void)!::write(log_fd, line.data(), line.size());
}

void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) std::_Exit(0);  // our reader is gone
    off += static_cast<std::size_t>(n);
  }
}

// Standard output, buffered; flushed before anything that waits.
std::string out_buf;
void flushOut() {
  writeAll(1, out_buf);
  out_buf.clear();
}
void emitLine(const std::string& line) {
  out_buf += line;
  out_buf.push_back('\n');
  if (out_buf.size() >= (1 << 16)) flushOut();
}

// Lines of standard input.
std::string in_buf;
bool in_eof = false;
bool readLine(std::string& line) {
  for (;;) {
    if (auto nl = in_buf.find('\n'); nl != std::string::npos) {
      line = in_buf.substr(0, nl);
      in_buf.erase(0, nl + 1);
      return true;
    }
    if (in_eof) return false;
    char chunk[65536];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) {
      in_eof = true;
      if (!in_buf.empty()) {
        line.swap(in_buf);
        in_buf.clear();
        return true;
      }
      return false;
    }
    in_buf.append(chunk, static_cast<std::size_t>(n));
  }
}

[[noreturn]] void hang() {
  flushOut();
  for (;;) ::pause();
}

struct Request {
  std::string raw_id;   // "" for none
  std::string session;  // the request's "sessionId", if any
};

void handleInput(const std::string& line);

// Reads (and records) lines until the reply with this raw id came.
void awaitReply(const std::string& id) {
  flushOut();
  std::string line;
  while (readLine(line)) {
    handleInput(line);
    Json v = Json::parse(line, nullptr, false);
    if (v.is_object() && v.contains("id") && v["id"].dump() == id && (v.contains("result") || v.contains("error"))) {
      return;
    }
  }
}

void run(const Json& actions, const Request& req);

void runOne(const Json& a, const Request& req) {
  auto reply = [&](const char* key) {
    std::string s = "{\"id\":" + (req.raw_id.empty() ? std::string("null") : req.raw_id) + ",\"jsonrpc\":\"2.0\",\"" +
                    key + "\":" + a[key].dump() + "}";
    emitLine(s);
  };
  if (a.contains("result")) {
    reply("result");
  } else if (a.contains("error")) {
    reply("error");
  } else if (a.contains("line")) {
    std::string s = a["line"].get<std::string>();
    for (std::size_t p; (p = s.find("$id")) != std::string::npos;) s.replace(p, 3, req.raw_id);
    emitLine(s);
    if (a.contains("wait")) awaitReply(a["wait"].get<std::string>());
  } else if (a.contains("update")) {
    // Written once per action and session: a repeated update costs a copy.
    static std::map<std::pair<const Json*, std::string>, std::string> lines;
    std::string& line = lines[{&a, req.session}];
    if (line.empty()) {
      Json n = {{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params", {{"sessionId", req.session}, {"update", a["update"]}}}};
      line = n.dump();
    }
    emitLine(line);
  } else if (a.contains("request")) {
    Json r = a["request"];
    r["jsonrpc"] = "2.0";
    emitLine(r.dump());
    if (a.value("wait", false)) awaitReply(r["id"].dump());
  } else if (a.contains("stderr")) {
    writeAll(2, a["stderr"].get<std::string>());
  } else if (a.contains("stderr_pieces")) {
    for (const Json& piece : a["stderr_pieces"]) {
      writeAll(2, piece.get<std::string>());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else if (a.contains("sleep_ms")) {
    flushOut();
    std::this_thread::sleep_for(std::chrono::milliseconds(a["sleep_ms"].get<int>()));
  } else if (a.contains("exit")) {
    flushOut();
    std::_Exit(a["exit"].get<int>());
  } else if (a.contains("hang")) {
    hang();
  } else if (a.contains("grandchild")) {
    flushOut();
    const bool own_session = a["grandchild"] == "session";
    pid_t pid = ::fork();
    if (pid == 0) {
      if (own_session) ::setsid();
      if (log_fd >= 0) ::close(log_fd);
      std::this_thread::sleep_for(std::chrono::seconds(60));
      std::_Exit(0);
    }
    logLine({{"grandchild", pid}});
  } else if (a.contains("repeat")) {
    const int n = a["repeat"].get<int>();
    for (int i = 0; i < n; ++i) run(a["do"], req);
  }
}

void run(const Json& actions, const Request& req) {
  if (!actions.is_array()) return;
  for (const Json& a : actions) runOne(a, req);
}

Json scenario;

void handleInput(const std::string& line) {
  logLine({{"in", line}});
  Json v = Json::parse(line, nullptr, false);
  if (!v.is_object() || !v.contains("method") || !v.contains("id") || !v["method"].is_string()) return;
  Request req;
  req.raw_id = v["id"].dump();
  if (v.contains("params") && v["params"].is_object() && v["params"].contains("sessionId") &&
      v["params"]["sessionId"].is_string()) {
    req.session = v["params"]["sessionId"].get<std::string>();
  }
  const std::string method = v["method"].get<std::string>();
  if (scenario.contains("on") && scenario["on"].contains(method)) run(scenario["on"][method], req);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("FAKE_ACP_LOG"); path != nullptr && *path != '\0') {
    log_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  logLine({{"argv", args}});
  char cwd[4096];
  logLine({{"cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""}});
  Json env = Json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  logLine({{"env", env}});
  logLine({{"pid", ::getpid()}});

  std::string text = kDefaultScenario;
  if (const char* path = std::getenv("FAKE_ACP_SCENARIO"); path != nullptr && *path != '\0') {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  scenario = Json::parse(text, nullptr, false);
  if (!scenario.is_object()) {
    std::fprintf(stderr, "fake_acp_agent: scenario is not a JSON object\n");
    return 2;
  }
  run(scenario.value("start", Json::array()), Request{});
  std::string line;
  for (;;) {
    flushOut();
    if (!readLine(line)) break;
    handleInput(line);
  }
  logLine({{"eof", true}});
  if (scenario.value("eof", std::string("exit")) == "ignore") hang();
  flushOut();
  return scenario.value("exit_code", 0);
}
