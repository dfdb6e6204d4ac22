// Starts the real corvane binary and checks its start-up and shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/httpserver/testing/http_client.h"
#include "server/internal/gateway/larkbot/fake_lark_platform.h"
#include "server/internal/gateway/larkchannel/media_fixture_test.h"
#include "server/internal/gateway/wecomchannel/fake_wecom_server.h"
#include "server/internal/gateway/wsclient/fake_agent_service.h"
#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/testing/temp_dir.h"
#include "server/pkg/base/testing/wait.h"
#include "server/pkg/proto/runtime/agent_runtime.grpc.pb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Binds port 0 on the loopback address so that the kernel picks a port, then reads the choice back
// with getsockname. The socket is closed before returning because the gateway has to bind the port
// itself.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

using corvane::httpserver::testing::Reply;
Reply request(const std::string& method, const std::string& url, const char* body = nullptr) {
  return corvane::httpserver::testing::Request(method, url, body);
}

// GET /debug/probe, retried while the listener is not up yet (it may come
// up a moment after the start-up log line).
Reply probeDebugAPI(int debug_port) {
  // Success here means that the transfer worked, whatever the HTTP status. If the listener does
  // not come up in time, the last failed reply is returned and the caller's comparison of the body
  // fails.
  Reply probe;
  (void)corvane::base::testing::Eventually([&] {
    probe = request("GET", "http://127.0.0.1:" + std::to_string(debug_port) + "/debug/probe");
    return probe.code == CURLE_OK;
  });
  return probe;
}

// The gateway as a child process with its standard error in a file.
class Gateway {
 public:
  // Builds the environment, redirects the three standard streams and spawns the binary by its
  // path, without a search. The constructor does not wait for start-up: tests follow it with
  // WaitForLog or with a frame at the fake service.
  explicit Gateway(std::map<std::string, std::string> env) {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal. The directory belongs to this object and goes away in the destructor.
    char tmpl[] = "/tmp/corvane-e2e-XXXXXX";
    log_path_ = mkdtemp(tmpl);
    log_path_ += "/stderr.log";
    // The child gets exactly these variables (plus PATH and HOME), so the
    // tester's own GATEWAY_* settings cannot leak in.
    for (const char* keep : {"PATH", "HOME", "TZ"}) {
      // emplace leaves an existing key alone, so a test's own PATH or HOME wins over the tester's.
      // The tests with fake programs depend on that to have their directory searched.
      if (const char* v = std::getenv(keep)) env.emplace(keep, v);
    }
    // The strings are all stored before any pointer is taken. Mixing the two loops would let a
    // growing env_ move its strings and leave dangling pointers in envp.
    for (auto& [k, v] : env) env_.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    // posix_spawn finds the end of the environment by this null pointer.
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 2 becomes a file rather than a pipe, so the gateway cannot block on a full pipe
    // while the test is busy, and Log can read the text again at any time.
    posix_spawn_file_actions_addopen(&fa, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Not the test's own stdout: a gateway left behind by a crashed test
    // would hold the runner's pipe open until its timeout.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(CORVANE_BINARY), nullptr};
    int rc = posix_spawn(&pid_, CORVANE_BINARY, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
  }
  ~Gateway() {
    // A process that Wait has reaped must not be signalled, since its pid may have been given to
    // another process. Otherwise SIGKILL ends even a hung gateway, and waitpid collects it so that
    // no zombie stays behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Removes the log together with its directory, so a failing test has to print Log() while the
    // object is alive.
    std::filesystem::remove_all(std::filesystem::path(log_path_).parent_path());
  }

  // Reads the whole file again at each call, so it can be polled while the gateway is still
  // writing. The answer holds what has been written up to now.
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    // Searches the log from its start, so a line written before the call counts as well. To wait
    // for a repeated event, pick text that earlier lines do not contain.
    return corvane::base::testing::Eventually([&] { return Log().find(text) != std::string::npos; }, limit);
  }

  // The exit status, or -1 when the process is still running after `limit`.
  int Wait(std::chrono::milliseconds limit = 20s) {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the process runs and its pid once it has ended. That
    // also reaps it, so a test calls Wait successfully just once; a later call would find no child
    // to wait for.
    exited_ = corvane::base::testing::Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!exited_) return -1;
    // A death by signal is reported the way shells do it: SIGKILL (9) gives 137 and SIGSEGV (11)
    // gives 139. A crash therefore cannot pass for exit status 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reaches the gateway process alone, not the agent programs it started; ending those is the
  // gateway's own work, which several tests check.
  void Signal(int sig) const { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  // Set once Wait has reaped the process; the destructor uses it to decide whether there is still
  // something to kill.
  bool exited_ = false;
  std::string log_path_;
  std::vector<std::string> env_;
};

// Settings that the tests start from and then overwrite by key. The WebSocket URL points at port
// 1, where no agent service answers; debug mode lets the gateway start regardless, so tests that
// set GATEWAY_DEBUG to false and expect a start also set a real URL.
std::map<std::string, std::string> mockEnv(int metrics_port, int debug_port) {
  return {
      {"GATEWAY_CONFIG_PROFILE", "test"},
      {"GATEWAY_BACKENDS", "mock"},
      {"GATEWAY_DEBUG", "true"},
      {"GATEWAY_METRICS_PORT", std::to_string(metrics_port)},
      {"GATEWAY_DEBUG_PORT", std::to_string(debug_port)},
      {"GATEWAY_AGENT_SERVICE_WS_URL", "ws://127.0.0.1:1/ws"},
      {"GATEWAY_TRACE_ENABLED", "false"},
      {"GATEWAY_LARK_ENABLED", "false"},
      {"GATEWAY_WECOM_ENABLED", "false"},
      {"GATEWAY_RUNTIME_ID", "e2e-runtime"},
  };
}

// Walks one gateway through its life with the mock backend: start, probe, one run, metrics, stop.
// No agent service is reachable, which debug mode has to tolerate.
TEST(GatewayProcess, ServesTheDebugAPIAndMetricsAndStopsOnSigterm) {
  const int metrics_port = freePort(), debug_port = freePort();
  Gateway gw(mockEnv(metrics_port, debug_port));
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway: debug API enabled\"")) << gw.Log();

  const Reply probe = probeDebugAPI(debug_port);
  EXPECT_EQ(probe.body, R"({"mock-agent":{"Mode":"mock","Version":"","Addr":""}})"
                        "\n");

  Reply run = request("POST", "http://127.0.0.1:" + std::to_string(debug_port) + "/debug/execute",
                      R"({"agent_type":"mock-agent"})");
  EXPECT_EQ(run.status, 200);
  std::size_t events = 0;
  // Counts the events of the stream by their "data: " markers. Adding 6, the length of the marker,
  // moves the search past the one just found; without it the loop would find the same marker for
  // ever. The six events are five messages and the result.
  for (std::size_t pos = 0; (pos = run.body.find("data: ", pos)) != std::string::npos; pos += 6) events++;
  EXPECT_EQ(events, 6u) << run.body;
  EXPECT_NE(run.body.find(R"("type":"result","status":"completed")"), std::string::npos);

  Reply metrics = request("GET", "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics");
  EXPECT_EQ(metrics.status, 200);
  // The gauge reads 0 because the agent service address leads nowhere.
  EXPECT_NE(metrics.body.find("gateway_ws_connected 0"), std::string::npos) << metrics.body;

  gw.Signal(SIGTERM);
  // A stop by signal counts as a normal end, hence 0. A process that SIGTERM had killed outright
  // would give 128 + 15 = 143.
  EXPECT_EQ(gw.Wait(), 0);
  std::string log = gw.Log();
  EXPECT_NE(log.find("msg=\"gateway shutting down\" signal=terminated"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"gateway stopped\""), std::string::npos) << log;
}

TEST(GatewayProcess, BadConfigurationExitsWithStatusOne) {
  auto env = mockEnv(freePort(), freePort());
  // "2" is not a boolean the configuration accepts, so loading it has to fail.
  env["GATEWAY_DEBUG"] = "2";
  Gateway gw(env);
  EXPECT_EQ(gw.Wait(), 1);
  std::string log = gw.Log();
  // The log quotes the error text and escapes the quotes inside it; the raw string holds those
  // backslashes as they appear in the file.
  EXPECT_NE(log.find(R"(level=ERROR msg="failed to load config" err="GATEWAY_DEBUG: invalid bool \"2\"")"),
            std::string::npos)
      << log;
  // The configuration is checked ahead of any start-up work, so this line must be absent.
  EXPECT_EQ(log.find("gateway starting"), std::string::npos);
}

using corvane::wsclient::testing::FakeAgentService;
using corvane::wsclient::testing::Seen;

// The frames the service received of the given type, in order.
std::vector<std::string> framesOfType(const Seen& seen, const std::string& type) {
  std::vector<std::string> out;
  // Matches the start of the frame, which works because the gateway writes "type" as the first
  // member. The closing quote belongs to the prefix: without it "runtime:run_cancel" would also
  // match "runtime:run_cancel_ack".
  const std::string prefix = "{\"type\":\"" + type + "\"";
  for (const auto& f : seen.frames) {
    // rfind with position 0 tries the start of the string and nothing further along.
    if (f.data.rfind(prefix, 0) == 0) out.push_back(f.data);
  }
  return out;
}

// An AgentRuntime on 127.0.0.1 offering "echo" (ready) and "sleepy" (not
// ready); an "echo" run streams its prompt back and completes.
class EchoRuntime final : public gateway::agent::v1::AgentRuntime::Service {
 public:
  // Port 0 lets the system choose, and BuildAndStart writes the choice to port_. Addr() is
  // therefore usable as soon as the constructor is done, and the gateway's environment has to be
  // built after it.
  EchoRuntime() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // Calls still open after 100 ms are cancelled, so a gateway that hangs on to one cannot hold up
  // the end of the test. server_ is then destroyed before the Service base it refers to.
  ~EchoRuntime() override { server_->Shutdown(std::chrono::system_clock::now() + 100ms); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // AgentRuntime
  grpc::Status Probe(grpc::ServerContext*, const gateway::agent::v1::ProbeRequest*,
                     gateway::agent::v1::ProbeResponse* resp) override {
    // Two agents with different states let the test check that the gateway takes up the ready one
    // and leaves the other out.
    auto* echo = resp->add_agents();
    echo->set_agent_type("echo");
    echo->set_version("7.1.0");
    echo->set_status("ready");
    auto* sleepy = resp->add_agents();
    sleepy->set_agent_type("sleepy");
    sleepy->set_status("starting");
    return grpc::Status::OK;
  }
  grpc::Status Execute(grpc::ServerContext*, const gateway::agent::v1::ExecuteRequest* req,
                       grpc::ServerWriter<gateway::agent::v1::ExecuteEvent>* w) override {
    // Sends one message and then one result, so the gateway has to produce a single run_message
    // frame before its run_complete. A query of "hi" comes back as "echo: hi".
    gateway::agent::v1::ExecuteEvent ev;
    ev.mutable_message()->set_type("text");
    ev.mutable_message()->set_content("echo: " + req->params().query());
    w->Write(ev);
    gateway::agent::v1::ExecuteEvent done;
    done.mutable_result()->set_status("completed");
    done.mutable_result()->set_output("ok");
    w->Write(done);
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Runs the same gRPC backend twice, through the debug API and through a dispatch over the
// WebSocket. The servers are declared before the gateway, so it is destroyed first and does not
// lose them while it is still running.
TEST(GatewayProcess, RegistersTheReadyAgentsOfAGrpcRuntimeAndRunsThem) {
  EchoRuntime runtime;
  FakeAgentService service;
  const int metrics_port = freePort(), debug_port = freePort();
  auto env = mockEnv(metrics_port, debug_port);
  env["GATEWAY_BACKENDS"] = "grpc:" + runtime.Addr();
  // EchoRuntime listens without TLS, so the gateway has to be told to connect that way.
  env["GATEWAY_GRPC_INSECURE"] = "true";
  env["GATEWAY_AGENT_SERVICE_WS_URL"] = service.URL("/ws");
  Gateway gw(env);
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  // One look at the log is enough here: the first discovery is expected to be finished before
  // "gateway started" is written.
  EXPECT_NE(gw.Log().find("msg=\"gateway: gRPC backend ready\" agent_type=echo"), std::string::npos) << gw.Log();
  const std::string base = "http://127.0.0.1:" + std::to_string(debug_port);

  const Reply probe = probeDebugAPI(debug_port);
  // The exact comparison also shows that "sleepy", which is not ready, has no entry.
  EXPECT_EQ(probe.body, "{\"echo\":{\"Mode\":\"grpc\",\"Version\":\"7.1.0\",\"Addr\":\"" + runtime.Addr() + "\"}}\n");

  Reply run = request("POST", base + "/debug/execute", R"({"agent_type":"echo","params":{"query":"hi"}})");
  EXPECT_NE(run.body.find(R"("msg_type":"text","content":"echo: hi")"), std::string::npos) << run.body;
  EXPECT_NE(run.body.find(R"("type":"result","status":"completed","output":"ok")"), std::string::npos) << run.body;

  // The same backend through the run manager, dispatched over the WebSocket.
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !framesOfType(s, "runtime:register").empty(); }));
  EXPECT_NE(framesOfType(service.Snapshot(), "runtime:register")[0].find(R"("supported_agent_types":["echo"])"),
            std::string::npos);
  // A different query from the one above, so the answer "echo: ws" can come from this run alone.
  service.Send(
      R"({"type":"runtime:run_dispatch","payload":{"run_id":"g1","agent_type":"echo","params":{"query":"ws"}}})");
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !framesOfType(s, "runtime:run_complete").empty(); }));
  Seen seen = service.Snapshot();
  // EchoRuntime writes one message event; its result event must turn into the run_complete frame
  // and not into a second message.
  ASSERT_EQ(framesOfType(seen, "runtime:run_message").size(), 1u);
  EXPECT_NE(framesOfType(seen, "runtime:run_message")[0].find(R"("content":"echo: ws")"), std::string::npos);
  EXPECT_NE(framesOfType(seen, "runtime:run_complete")[0].find(R"("status":"completed","output":"ok")"),
            std::string::npos);

  // SIGINT must lead to the same orderly stop as SIGTERM; just the signal's name in the log
  // differs.
  gw.Signal(SIGINT);
  EXPECT_EQ(gw.Wait(), 0);
  EXPECT_NE(gw.Log().find("signal=interrupt"), std::string::npos);
}

// The number a fake program wrote to `path`, once it is there; 0 when
// nothing came within `limit`.
int readNumberFile(const std::string& path, std::chrono::milliseconds limit = corvane::base::testing::kWaitLimit) {
  int n = 0;
  (void)corvane::base::testing::Eventually(
      [&] {
        std::ifstream in(path);
        // A missing or still empty file fails the extraction, so the wait goes on until a positive
        // number can be read.
        return static_cast<bool>(in >> n) && n > 0;
      },
      limit);
  // A return of 0 means failure. Callers assert on it before using the number, since kill with pid
  // 0 would address the test's own process group.
  return n;
}

// A fresh directory holding an executable `claude` with the given body;
// removed with the object.
struct FakeClaudeDir {
  // Writes the body behind a shell line, so the kernel can start the file like any program. The
  // name `claude` is what discovery looks for on the path.
  explicit FakeClaudeDir(const std::string& body) {
    char tmpl[] = "/tmp/corvane-fake-claude-XXXXXX";
    path = mkdtemp(tmpl);
    std::ofstream script(path + "/claude");
    script << "#!/bin/sh\n" << body;
    // Flushes the script and gives up the write handle before anyone runs it; Linux refuses to
    // execute a file that is still open for writing.
    script.close();
    // A file made by ofstream has no execute permission, and the gateway could not start it
    // without this.
    chmod((path + "/claude").c_str(), 0755);
  }
  ~FakeClaudeDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Answers --version and one stream-JSON turn.
constexpr const char* kOneTurnClaude =
    "if [ \"$1\" = --version ]; then echo '2.0.1 (Claude Code)'; exit 0; fi\n"
    "read line\n"
    "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"S1\"}'\n"
    "echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Hello from fake\"}]}}'\n"
    "echo "
    "'{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"done\",\"session_id\":\"S1\",\"is_error\":false}'\n";

// Reads its prompt, writes its pid and then sleeps in its own process
// (exec), so killing it ends the run at once.
constexpr const char* kHangingClaude =
    "if [ \"$1\" = --version ]; then echo '2.0.1'; exit 0; fi\n"
    "read line\n"
    "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"S1\"}'\n"
    "echo $$ > \"$(dirname \"$0\")/pid\"\n"
    "exec sleep 30\n";

// Covers the way from finding a program on the path to its answer, over both the debug API and the
// WebSocket. The fake is a shell script that plays one fixed turn, so the expected texts are those
// it echoes.
TEST(GatewayProcess, FindsAFakeClaudeOnThePathAndRunsIt) {
  FakeClaudeDir fake(kOneTurnClaude);
  const std::string& dir = fake.path;
  FakeAgentService service;
  const int metrics_port = freePort(), debug_port = freePort();
  auto env = mockEnv(metrics_port, debug_port);
  env["GATEWAY_BACKENDS"] = "cli";
  env["GATEWAY_AGENT_SERVICE_WS_URL"] = service.URL("/ws");
  // The fake's directory comes first, so it hides a real program of the same name in the system
  // directories. Those stay on the path for the tools that the scripts call, such as sleep and
  // dirname.
  env["PATH"] = dir + ":/usr/bin:/bin";
  Gateway gw(env);
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  // The version is the full line that the script prints for --version. It contains spaces, so the
  // log puts it in quotes.
  EXPECT_NE(gw.Log().find("msg=\"gateway: CLI backend ready\" agent_type=claude version=\"2.0.1 (Claude Code)\""),
            std::string::npos)
      << gw.Log();
  const std::string base = "http://127.0.0.1:" + std::to_string(debug_port);
  const Reply probe = probeDebugAPI(debug_port);
  // The delimiter j is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string after "Claude Code".
  EXPECT_EQ(probe.body, R"j({"claude":{"Mode":"cli","Version":"2.0.1 (Claude Code)","Addr":""}})j"
                        "\n");
  Reply run = request("POST", base + "/debug/execute", R"({"agent_type":"claude","params":{"query":"hi"}})");
  EXPECT_NE(run.body.find(R"("msg_type":"text","content":"Hello from fake")"), std::string::npos) << run.body;
  EXPECT_NE(run.body.find(R"("type":"result","status":"completed","output":"done")"), std::string::npos) << run.body;

  service.Send(
      R"({"type":"runtime:run_dispatch","payload":{"run_id":"k1","agent_type":"claude","params":{"query":"hi"}}})");
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !framesOfType(s, "runtime:run_complete").empty(); }));
  Seen seen = service.Snapshot();
  // Other messages of the run may surround the text, so the loop accepts it in any run_message
  // frame instead of fixing a position.
  bool hello = false;
  for (const auto& f : framesOfType(seen, "runtime:run_message")) {
    hello = hello || f.find(R"("type":"text","content":"Hello from fake")") != std::string::npos;
  }
  EXPECT_TRUE(hello);
  EXPECT_NE(framesOfType(seen, "runtime:run_complete")[0].find(R"("status":"completed","output":"done")"),
            std::string::npos);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

// Pins the frames of the WebSocket protocol, most of them in full, so a renamed, reordered or
// newly added member shows up here. Debug mode is off, which makes the connection to the service a
// condition for starting.
TEST(GatewayProcess, RegistersOverTheWebSocketRunsADispatchedMockRunAndClosesNormally) {
  FakeAgentService service;
  auto env = mockEnv(freePort(), freePort());
  env["GATEWAY_DEBUG"] = "false";
  env["GATEWAY_AGENT_SERVICE_WS_URL"] = service.URL("/open/v1/agent-runtime/ws");
  env["GATEWAY_RUNTIME_ID"] = "host a&b";
  Gateway gw(env);
  // The limit covers the start of the process as well, not just the time to send a frame.
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !s.frames.empty(); }, 20s)) << gw.Log();
  Seen seen = service.Snapshot();
  ASSERT_EQ(seen.targets.size(), 1u);
  EXPECT_EQ(seen.targets[0], "/open/v1/agent-runtime/ws?runtime_id=host%20a%26b");
  // Registration must be the first frame on the connection, hence index 0 and not a search by
  // type.
  EXPECT_EQ(seen.frames[0].data,
            R"({"type":"runtime:register","payload":{"runtime_id":"host a\u0026b","version":"0.1.0",)"
            R"("supported_agent_types":["mock-agent"],"backends":{"mock-agent":{"mode":"mock"}}}})");
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();

  // This dispatch spells its members runId and agentType, while the others use run_id and
  // agent_type; the gateway has to accept both. Its answers use the underscore form.
  service.Send(R"({"type":"runtime:run_dispatch","payload":{"runId":"r1","agentType":"mock-agent"}})");
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !framesOfType(s, "runtime:run_complete").empty(); }))
      << gw.Log();
  seen = service.Snapshot();
  auto messages = framesOfType(seen, "runtime:run_message");
  // The result is not among these: five messages come as run_message frames and the end as
  // run_complete. The assertion also guards the fixed indexes below.
  ASSERT_EQ(messages.size(), 5u);
  // The sequence number is written as a string and starts at "1".
  EXPECT_EQ(messages[0],
            R"({"type":"runtime:run_message","payload":{"run_id":"r1","seq":"1","message":{"type":"status",)"
            R"("input":{},"status":"started","extra":{}}}})");
  EXPECT_NE(messages[3].find(R"("type":"tool_use","tool":"Read","call_id":"call_001")"), std::string::npos);
  EXPECT_NE(messages[4].find(R"("type":"tool_result")"), std::string::npos);
  // Compared whole, since the mock's duration and token counts are fixed. As with the sequence
  // number, the counts are strings in the JSON.
  EXPECT_EQ(framesOfType(seen, "runtime:run_complete")[0],
            R"({"type":"runtime:run_complete","payload":{"run_id":"r1","result":{"status":"completed",)"
            R"("output":"Task completed successfully.","duration_ms":"100","session_id":"mock-session-001",)"
            R"("usage":{"mock-model":{"input_tokens":"100","output_tokens":"50","cache_read_tokens":"20",)"
            R"("cache_write_tokens":"10"}},"extra":{}}}})");

  // No backend for the type: one error frame and nothing else.
  service.Send(R"({"type":"runtime:run_dispatch","payload":{"run_id":"r2","agent_type":"nope"}})");
  // The refusal comes as runtime:error with the run's id, so the service can tie it to its
  // dispatch.
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !framesOfType(s, "runtime:error").empty(); }));
  EXPECT_EQ(framesOfType(service.Snapshot(), "runtime:error")[0],
            R"({"type":"runtime:error","payload":{"code":"unsupported_agent_type",)"
            R"("message":"unsupported_agent_type: \"nope\"","run_id":"r2"}})");

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
  // The gateway's exit does not prove that the service has already handled the close frame, so the
  // test waits for it. Code 1000 is WebSocket's normal closure; a connection that just dropped
  // would not deliver it.
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !s.close_codes.empty(); }));
  EXPECT_EQ(service.Snapshot().close_codes[0], 1000);
  EXPECT_NE(gw.Log().find("msg=\"gateway stopped\""), std::string::npos);
}

// The counterpart of the first test: with debug mode off, an agent service that cannot be reached
// is fatal.
TEST(GatewayProcess, WithoutTheAgentServiceOutsideDebugModeExitsWithStatusOne) {
  auto env = mockEnv(freePort(), freePort());
  env["GATEWAY_DEBUG"] = "false";
  // Keeps a slow connection attempt well inside the 20 s that Wait allows.
  env["GATEWAY_WS_HANDSHAKE_TIMEOUT"] = "2s";
  Gateway gw(env);
  EXPECT_EQ(gw.Wait(), 1);
  // The match stops after the URL, so the system's own wording of the cause is not pinned.
  EXPECT_NE(gw.Log().find("msg=\"failed to connect to agent-service\" err=\"initial connect: dial ws://127.0.0.1:1/ws"),
            std::string::npos)
      << gw.Log();
}

// Cancels a run whose program would sleep for 30 s, and checks three things: the acknowledgement,
// the aborted result and the end of the process.
TEST(GatewayProcess, ACancelledCliRunEndsAbortedWithItsChildGone) {
  FakeAgentService service;
  FakeClaudeDir fake(kHangingClaude);
  const std::string& dir = fake.path;
  auto env = mockEnv(freePort(), freePort());
  env["GATEWAY_DEBUG"] = "false";
  env["GATEWAY_BACKENDS"] = "cli";
  env["PATH"] = dir + ":/usr/bin:/bin";
  env["GATEWAY_AGENT_SERVICE_WS_URL"] = service.URL("/ws");
  Gateway gw(env);
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  service.Send(
      R"({"type":"runtime:run_dispatch","payload":{"run_id":"c1","agent_type":"claude","params":{"query":"hang"}}})");
  // The first message shows that the program is running, so the cancel below hits a run in flight
  // and not one about to start.
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !framesOfType(s, "runtime:run_message").empty(); }))
      << gw.Log();
  // The script prints its first line before it writes the pid, so the file may appear a little
  // after the message; readNumberFile waits for it.
  const pid_t child = readNumberFile(dir + "/pid");
  ASSERT_GT(child, 0);

  auto cancelled_at = std::chrono::steady_clock::now();
  service.Send(R"({"type":"runtime:run_cancel","payload":{"run_id":"c1","reason":"user"}})");
  // The ack is sent without waiting for the cancel, so the result may
  // overtake it.
  ASSERT_TRUE(service.WaitFor([](const Seen& s) {
    return !framesOfType(s, "runtime:run_complete").empty() && !framesOfType(s, "runtime:run_cancel_ack").empty();
  })) << gw.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);  // not the program's 30 s
  Seen seen = service.Snapshot();
  EXPECT_EQ(framesOfType(seen, "runtime:run_cancel_ack")[0],
            R"({"type":"runtime:run_cancel_ack","payload":{"run_id":"c1","accepted":true}})");
  // A cancelled run still ends in run_complete, with the status aborted, and not in run_fail.
  EXPECT_NE(framesOfType(seen, "runtime:run_complete")[0].find(R"("status":"aborted","error":"execution cancelled")"),
            std::string::npos);
  // Signal 0 delivers nothing and just asks whether the process exists. A zombie still exists, so
  // this passes once the gateway has also reaped its child.
  EXPECT_NE(kill(child, 0), 0);  // gone

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

// Agent programs and their process groups. A fake program writes its pid,
// which is its process group id, to a file beside itself.

// Answers at once, then exits leaving a background sleep of 60 s that holds
// its stdout (prompt without "both") or stdout and stderr (prompt "both").
constexpr const char* kHolderClaude =
    "if [ \"$1\" = --version ]; then echo '2.0.1'; exit 0; fi\n"
    "read line\n"
    "case \"$line\" in *both*) tag=both ;; *) tag=stdout ;; esac\n"
    "echo $$ > \"$(dirname \"$0\")/$tag.pgid\"\n"
    "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"S1\"}'\n"
    "echo "
    "'{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"done\",\"session_id\":\"S1\",\"is_error\":false}'\n"
    "if [ $tag = both ]; then sleep 60 & else sleep 60 2>/dev/null & fi\n"
    "exit 0\n";

// Starts a child of its own in its group, then hangs.
constexpr const char* kGroupClaude =
    "if [ \"$1\" = --version ]; then echo '2.0.1'; exit 0; fi\n"
    "read line\n"
    "sleep 60 &\n"
    "echo $$ > \"$(dirname \"$0\")/pgid\"\n"
    "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"S1\"}'\n"
    "exec sleep 60\n";

// The base for tests that run a fake program through dispatches: command-line backends, no debug
// mode, the fake's directory first on the path. The service must already be running, since its URL
// goes into the result.
std::map<std::string, std::string> cliEnv(const std::string& fake_dir, const FakeAgentService& service) {
  auto env = mockEnv(freePort(), freePort());
  env["GATEWAY_DEBUG"] = "false";
  env["GATEWAY_BACKENDS"] = "cli";
  env["PATH"] = fake_dir + ":/usr/bin:/bin";
  env["GATEWAY_AGENT_SERVICE_WS_URL"] = service.URL("/ws");
  return env;
}

// The terminal frame ("runtime:run_complete" or "runtime:run_fail") of a run,
// or "".
std::string terminalFrame(const Seen& seen, const std::string& run_id) {
  // A run may end in either type, so tests wait on this function when they have yet to find out
  // which. An empty string means that the run has not ended.
  for (const char* type : {"runtime:run_complete", "runtime:run_fail"}) {
    for (const auto& f : framesOfType(seen, type)) {
      // The quotes around the id make the match exact: "h1" does not match a frame of run "h10".
      if (f.find("\"run_id\":\"" + run_id + "\"") != std::string::npos) return f;
    }
  }
  return "";
}

// Checks what happens when a program exits but a process it left behind keeps its output pipes
// open. The two runs differ in which pipes are held, and with that in their result.
TEST(GatewayProcess, AProgramLeavingABackgroundProcessOnItsOutputGetsItsResultWithinThePipeGrace) {
  corvane::agent::testing::AdoptOrphans();  // the holders are reaped here once killed
  FakeAgentService service;
  FakeClaudeDir fake(kHolderClaude);
  Gateway gw(cliEnv(fake.path, service));
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  // The query reaches the script on its standard input. The word "both" in it selects the branch
  // that holds standard error too, so each query also names its run's pgid file.
  service.Send(
      R"({"type":"runtime:run_dispatch","payload":{"run_id":"h1","agent_type":"claude","params":{"query":"stdout"}}})");
  service.Send(
      R"({"type":"runtime:run_dispatch","payload":{"run_id":"h2","agent_type":"claude","params":{"query":"both"}}})");
  // The pipe grace is 10 s; the holders would keep the pipes for 60 s.
  ASSERT_TRUE(service.WaitFor(
      [](const Seen& s) { return !terminalFrame(s, "h1").empty() && !terminalFrame(s, "h2").empty(); }, 30s))
      << gw.Log();
  const Seen seen = service.Snapshot();
  // With standard output alone held, the program's own result stands, and the cut at the end of
  // the grace does not count against it.
  EXPECT_NE(terminalFrame(seen, "h1").find(R"("type":"runtime:run_complete")"), std::string::npos);
  EXPECT_NE(terminalFrame(seen, "h1").find(R"("status":"completed","output":"done")"), std::string::npos)
      << terminalFrame(seen, "h1");
  // A held standard error that the grace had to cut counts as an exit error.
  EXPECT_NE(terminalFrame(seen, "h2")
                .find(R"("status":"failed","output":"done",)"
                      R"("error":"claude exited with error: exec: WaitDelay expired before I/O complete")"),
            std::string::npos)
      << terminalFrame(seen, "h2");
  // The holders ended with their groups at the end of the grace.
  EXPECT_TRUE(corvane::agent::testing::GroupEnds(readNumberFile(fake.path + "/stdout.pgid")));
  EXPECT_TRUE(corvane::agent::testing::GroupEnds(readNumberFile(fake.path + "/both.pgid")));
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

// The gateway over kGroupClaude with one run in flight; `pgid` is the group
// of that run's program.
struct GroupRunInFlight {
  // The order of the members matters: the gateway's environment is made from the service and the
  // fake, so both must exist first. Destruction runs the other way and ends the gateway before the
  // things it uses.
  FakeAgentService service;
  FakeClaudeDir fake{kGroupClaude};
  Gateway gw{cliEnv(fake.path, service)};
  // 0 until Dispatch has read it; a test must not use it before that.
  int pgid = 0;

  // Brings one run to the point where its program and the background sleep exist. A failed ASSERT
  // in here leaves this function alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void Dispatch(const std::string& run_id) {
    ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
    service.Send(R"({"type":"runtime:run_dispatch","payload":{"run_id":")" + run_id +
                 R"(","agent_type":"claude","params":{"query":"hang"}}})");
    // Any run's message satisfies this wait, so Dispatch serves for one run per object.
    ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !framesOfType(s, "runtime:run_message").empty(); }))
        << gw.Log();
    pgid = readNumberFile(fake.path + "/pgid");
    ASSERT_GT(pgid, 0);
    // The group must be alive at this point, or finding it gone later would prove nothing about
    // the gateway.
    ASSERT_FALSE(corvane::agent::testing::GroupGone(pgid));
  }
};

// The program started a sleep of its own before hanging, so killing the one process that the
// gateway launched is not enough: the whole process group has to end.
TEST(GatewayProcess, AfterRunCancelNoProcessOfTheAgentsGroupIsLeft) {
  corvane::agent::testing::AdoptOrphans();
  GroupRunInFlight run;
  ASSERT_NO_FATAL_FAILURE(run.Dispatch("g1"));
  // The cancel names the run that Dispatch started; the wait below looks for that id's terminal
  // frame.
  run.service.Send(R"({"type":"runtime:run_cancel","payload":{"run_id":"g1","reason":"user"}})");
  // A survivor holding the outputs would hold the result up for the 10 s grace.
  ASSERT_TRUE(run.service.WaitFor([](const Seen& s) { return !terminalFrame(s, "g1").empty(); })) << run.gw.Log();
  EXPECT_NE(terminalFrame(run.service.Snapshot(), "g1").find(R"("status":"aborted","error":"execution cancelled")"),
            std::string::npos);
  // Asks about the group and not the single pid, because the background sleep would outlive its
  // parent unnoticed.
  EXPECT_TRUE(corvane::agent::testing::GroupEnds(run.pgid));
  run.gw.Signal(SIGTERM);
  EXPECT_EQ(run.gw.Wait(), 0);
}

// Here no cancel is sent: the stop of the gateway itself has to end the run's processes. The
// program would otherwise sleep on for 60 s.
TEST(GatewayProcess, SigtermWithARunInFlightLeavesNoAgentProgramAlive) {
  corvane::agent::testing::AdoptOrphans();  // the gateway's programs come to us when it ends
  GroupRunInFlight run;
  ASSERT_NO_FATAL_FAILURE(run.Dispatch("t1"));
  run.gw.Signal(SIGTERM);
  // The gateway must exit normally within the limit despite the run in flight, so it may not wait
  // for the program to finish by itself.
  EXPECT_EQ(run.gw.Wait(), 0);
  EXPECT_NE(run.gw.Log().find("msg=\"gateway stopped\""), std::string::npos) << run.gw.Log();
  EXPECT_TRUE(corvane::agent::testing::GroupEnds(run.pgid));
}

// Codex through the gateway: the fake codex program (fake_codex.cpp) in a
// directory of its own, following a scenario; that directory also serves as
// the gateway's CODEX_HOME and HOME, so that the read-back of session files
// stays inside it.
struct FakeCodexDir {
  // The link gives the test program the name `codex`, under which discovery looks for it, without
  // copying the binary.
  explicit FakeCodexDir(const std::string& scenario) {
    char tmpl[] = "/tmp/corvane-fake-codex-XXXXXX";
    path = mkdtemp(tmpl);
    std::filesystem::create_symlink(FAKE_CODEX_BINARY, path + "/codex");
    // The temporary stream is closed at the end of this statement, so the scenario is complete on
    // disk before a gateway can start the program.
    std::ofstream(path + "/scenario.json") << scenario;
  }
  // Removes the link and not the program it points to, as remove_all does not follow symbolic
  // links.
  ~FakeCodexDir() { std::filesystem::remove_all(path); }

  // Extends cliEnv, so debug mode is off unless the test turns it on again. HOME set here takes
  // precedence over the tester's, which keeps session files out of the real home directory.
  std::map<std::string, std::string> Env(const FakeAgentService& service) const {
    auto env = cliEnv(path, service);
    env["FAKE_CODEX_DIR"] = path;
    env["FAKE_CODEX_SCENARIO"] = path + "/scenario.json";
    env["CODEX_HOME"] = path;
    env["HOME"] = path;
    return env;
  }
  std::string path;
};

// One turn: a command, its output, two texts and the usage.
constexpr const char* kOneTurnCodex =
    R"({"version":"codex-cli 0.50.0","thread_id":"thr_e2e","respond":{"turn/start":{"after":[
  {"line":{"method":"turn/started","params":{"threadId":"thr_e2e","turn":{"id":"turn_1"}}}},
  {"request":{"method":"item/commandExecution/requestApproval","params":{"threadId":"thr_e2e"}},"id":5},
  {"line":{"method":"item/started","params":{"item":{"type":"commandExecution","id":"c1","command":"ls"}}}},
  {"line":{"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","aggregatedOutput":"a.txt"}}}},
  {"line":{"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"Hello from codex"}}}},
  {"line":{"method":"turn/completed","params":{"threadId":"thr_e2e","turn":{"id":"turn_1","status":"completed",
    "usage":{"input_tokens":100,"cached_input_tokens":40,"output_tokens":9}}}}}
]}}})";

// Plays one scripted turn twice and compares how it looks on each side: as events of the debug API
// and as frames on the WebSocket. The scenario also asks for an approval, which has to be answered
// for the fake's turn.
TEST(GatewayProcess, FindsAFakeCodexOnThePathAndRunsItOverTheWebSocketAndTheDebugAPI) {
  FakeAgentService service;
  FakeCodexDir fake(kOneTurnCodex);
  auto env = fake.Env(service);
  env["GATEWAY_DEBUG"] = "true";
  // cliEnv picked the ports itself, so the debug port has to be read back from the environment.
  const std::string base = "http://127.0.0.1:" + env["GATEWAY_DEBUG_PORT"];
  Gateway gw(env);
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  EXPECT_NE(gw.Log().find("msg=\"gateway: CLI backend ready\" agent_type=codex version=\"codex-cli 0.50.0\""),
            std::string::npos)
      << gw.Log();
  EXPECT_EQ(probeDebugAPI(std::stoi(env["GATEWAY_DEBUG_PORT"])).body,
            R"j({"codex":{"Mode":"cli","Version":"codex-cli 0.50.0","Addr":""}})j"
            "\n");

  Reply run = request("POST", base + "/debug/execute", R"({"agent_type":"codex","params":{"query":"hi"}})");
  EXPECT_NE(run.body.find(R"("msg_type":"text","content":"Hello from codex")"), std::string::npos) << run.body;
  // The debug API writes the message type with a hyphen, "tool-use", while the WebSocket frames
  // below have "tool_use".
  EXPECT_NE(run.body.find(R"("msg_type":"tool-use","content":"","tool":"exec_command","call_id":"c1")"),
            std::string::npos)
      << run.body;
  EXPECT_NE(run.body.find(R"("type":"result","status":"completed","output":"Hello from codex")"), std::string::npos)
      << run.body;
  EXPECT_NE(run.body.find(R"("session_id":"thr_e2e")"), std::string::npos) << run.body;
  // The scenario's 100 input tokens include the 40 cached ones, so they are split: 100 - 40 = 60
  // input and 40 read from the cache. The run names no model, hence "unknown"; the next one asks
  // for gpt-5 and its usage appears under that name.
  EXPECT_NE(run.body.find(R"("usage":{"unknown":{"InputTokens":60,"OutputTokens":9,"CacheReadTokens":40,)"
                          R"("CacheWriteTokens":0}})"),
            std::string::npos)
      << run.body;

  service.Send(R"({"type":"runtime:run_dispatch","payload":{"run_id":"x1","agent_type":"codex",)"
               R"("params":{"query":"hi","agent_input":{"model":"gpt-5"}}}})");
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !terminalFrame(s, "x1").empty(); })) << gw.Log();
  const Seen seen = service.Snapshot();
  std::vector<std::string> messages;
  for (const auto& f : framesOfType(seen, "runtime:run_message")) {
    // Keeps the frames of this run, so that the full comparison below is not disturbed by others.
    if (f.find(R"("run_id":"x1")") != std::string::npos) messages.push_back(f);
  }
  // Ends right after the opening quote of the sequence number; each expected frame continues with
  // its number and the closing quote.
  const std::string head = R"({"type":"runtime:run_message","payload":{"run_id":"x1","seq":")";
  // Comparing the whole list fixes the number of messages, their order and the sequence 1 to 4.
  // The approval request does not show up as a message.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                head + R"(1","message":{"type":"status","input":{},"status":"running","session_id":"thr_e2e",)"
                       R"("extra":{}}}})",
                head + R"(2","message":{"type":"tool_use","tool":"exec_command","call_id":"c1",)"
                       R"("input":{"command":"ls"},"extra":{}}}})",
                head + R"(3","message":{"type":"tool_result","tool":"exec_command","call_id":"c1","input":{},)"
                       R"("output":"a.txt","extra":{}}}})",
                head + R"(4","message":{"type":"text","content":"Hello from codex","input":{},"extra":{}}}})"}));
  // The run time varies: its digits are left out.
  std::string frame = terminalFrame(seen, "x1");
  // The searched text is 15 characters long, so at + 15 is the first digit, and the erase runs up
  // to the closing quote. "duration_ms":"57" becomes "duration_ms":"".
  const std::size_t at = frame.find(R"("duration_ms":")");
  ASSERT_NE(at, std::string::npos) << frame;
  frame.erase(at + 15, frame.find('"', at + 15) - (at + 15));
  EXPECT_EQ(frame, R"({"type":"runtime:run_complete","payload":{"run_id":"x1","result":{"status":"completed",)"
                   R"("output":"Hello from codex","duration_ms":"","session_id":"thr_e2e","usage":{"gpt-5":)"
                   R"({"input_tokens":"60","output_tokens":"9","cache_read_tokens":"40"}},"extra":{}}}})");
  // The approval the program asked for was granted.
  std::ifstream in(fake.path + "/stdin.log");
  std::stringstream lines;
  lines << in.rdbuf();
  // The answer must carry id 5, the id of the scenario's request; otherwise the program could not
  // match the two.
  EXPECT_NE(lines.str().find(R"({"id":5,"jsonrpc":"2.0","result":{"decision":"accept"}})"), std::string::npos);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

// Starts the turn and then works on without an end; writes its pid, which is
// its process group.
constexpr const char* kLongTurnCodex = R"({"version":"codex-cli 0.50.0","respond":{"turn/start":{"after":[
  {"pidfile":"pgid"},
  {"spawn":["/bin/sleep","60"]},
  {"line":{"method":"turn/started","params":{"turn":{"id":"turn_1"}}}}
]}}})";

// Differs from the earlier cancel test in the protocol and in how the program is found. The
// scenario starts a turn, spawns a sleep and sends no completion, so the run can end through the
// cancel alone.
TEST(GatewayProcess, RunCancelDuringACodexTurnEndsItAbortedWithTheProgramGone) {
  corvane::agent::testing::AdoptOrphans();
  FakeAgentService service;
  FakeCodexDir fake(kLongTurnCodex);
  auto env = fake.Env(service);
  // Found through its variable, not on the search path.
  env["PATH"] = "/usr/bin:/bin";
  // The path set above no longer contains the fake, so a run that works proves that this variable
  // was honoured.
  env["VANTREL_CODEX_PATH"] = fake.path + "/codex";
  Gateway gw(env);
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  service.Send(
      R"({"type":"runtime:run_dispatch","payload":{"run_id":"k1","agent_type":"codex","params":{"query":"go"}}})");
  // Waits for the running status and not just for any message, so that the turn has really begun
  // when the cancel is sent.
  ASSERT_TRUE(service.WaitFor([](const Seen& s) {
    for (const auto& f : framesOfType(s, "runtime:run_message")) {
      if (f.find(R"("status":"running")") != std::string::npos) return true;
    }
    return false;
  })) << gw.Log();
  // The scenario lists the pid file ahead of the turn/started line. The number is also the group's
  // id, which covers the spawned sleep.
  const int pgid = readNumberFile(fake.path + "/pgid");
  ASSERT_GT(pgid, 0);
  ASSERT_FALSE(corvane::agent::testing::GroupGone(pgid));

  service.Send(R"({"type":"runtime:run_cancel","payload":{"run_id":"k1","reason":"user"}})");
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !terminalFrame(s, "k1").empty(); })) << gw.Log();
  const std::string done = terminalFrame(service.Snapshot(), "k1");
  EXPECT_NE(done.find(R"({"type":"runtime:run_complete")"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("status":"aborted","error":"execution cancelled")"), std::string::npos) << done;
  // The scenario sets no thread id, so the fake answers with thr_fake. An aborted run must still
  // report its session.
  EXPECT_NE(done.find(R"("session_id":"thr_fake")"), std::string::npos) << done;
  EXPECT_TRUE(corvane::agent::testing::GroupEnds(pgid));
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

// A refused gRPC source ends its probe at the first failed attempt, so the
// gateway comes up at once instead of after the discovery time limit.
TEST(GatewayProcess, RefusedGrpcSourceDoesNotHoldUpStartUp) {
  // Bound but not listening: connections to it are refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  // The address was bound with port 0; this fills in the port that the system chose.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const int debug_port = freePort();
  auto env = mockEnv(freePort(), debug_port);
  env["GATEWAY_BACKENDS"] = "grpc:" + refused;
  env["GATEWAY_GRPC_INSECURE"] = "true";
  env["GATEWAY_DISCOVER_TIMEOUT"] = "10m";  // far beyond what the test waits for
  Gateway gw(env);
  // WaitForLog gives up after 20 s, far less than the 10 minutes set for discovery, so the wait
  // itself proves that the refusal ended the probe.
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  const std::string log = gw.Log();
  // The match ends at "desc = " because the text behind it is worded by the library; the part that
  // matters there is looked for separately below.
  EXPECT_NE(log.find("msg=\"gateway: gRPC discovery failed\" addr=" + refused + " err=\"grpcbackend: dial " + refused +
                     ": rpc error: code = Unavailable desc = "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connection refused"), std::string::npos) << log;
  EXPECT_NE(log.find("gateway: no backends found at startup, will retry in background"), std::string::npos);
  // No backend was found and the debug API is still up: it answers with an empty object.
  EXPECT_EQ(probeDebugAPI(debug_port).body, "{}\n");

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
  EXPECT_NE(gw.Log().find("msg=\"gateway stopped\""), std::string::npos) << gw.Log();
  // Released last, after the gateway has stopped trying the port.
  close(fd);
}

// Writes its pid, then hangs on --version in its own process (exec).
constexpr const char* kHangingVersionClaude =
    "if [ \"$1\" = --version ]; then echo $$ > \"$(dirname \"$0\")/version-pid\"; exec sleep 600; fi\n"
    "exit 1\n";

// A signal during the first discovery pass is taken at once: the pass is cut
// short (the version probe killed) and the gateway stops normally.
TEST(GatewayProcess, SignalDuringTheFirstDiscoveryPassStopsTheGateway) {
  FakeClaudeDir fake(kHangingVersionClaude);
  auto env = mockEnv(freePort(), freePort());
  // mockEnv would give the mock backend; with "cli" the gateway runs the fake's --version and gets
  // stuck there.
  env["GATEWAY_BACKENDS"] = "cli";
  env["GATEWAY_DISCOVER_TIMEOUT"] = "10m";  // the probe would hang this long
  env["PATH"] = fake.path + ":/usr/bin:/bin";
  Gateway gw(env);
  // The file exists once the version probe is running, so the signal below arrives in the middle
  // of discovery. The longer limit covers the start of the gateway.
  const pid_t probe = readNumberFile(fake.path + "/version-pid", 20s);
  ASSERT_GT(probe, 0) << gw.Log();

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
  const std::string log = gw.Log();
  EXPECT_NE(log.find("msg=\"gateway shutting down\" signal=terminated"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"gateway stopped\""), std::string::npos) << log;
  // The discovery pass was cut short, so start-up must not have been reported as complete.
  EXPECT_EQ(log.find("gateway started"), std::string::npos) << log;
  // The script replaced itself with sleep by exec, so the pid in the file is that of the hanging
  // process itself.
  EXPECT_NE(kill(probe, 0), 0);  // the version probe did not outlive the gateway
}

}  // namespace

// A burst of dispatches fills the outbound queue many times over: streamed
// messages may be dropped, but every run gets exactly one result.
TEST(GatewayProcess, ABurstOfAThousandMockRunsGetsOneResultEach) {
  constexpr int kRuns = 1000;
  FakeAgentService service;
  auto env = mockEnv(freePort(), freePort());
  env["GATEWAY_DEBUG"] = "false";
  env["GATEWAY_AGENT_SERVICE_WS_URL"] = service.URL("/ws");
  Gateway gw(env);
  // Dispatches make sense once the gateway has registered; until then there might be no connection
  // to send them on.
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !framesOfType(s, "runtime:register").empty(); }, 20s))
      << gw.Log();
  // Nothing is read between the sends, so the runs overlap and their output piles up in the
  // gateway. The ids are b0 to b999.
  for (int i = 0; i < kRuns; i++) {
    service.Send(R"({"type":"runtime:run_dispatch","payload":{"run_id":"b)" + std::to_string(i) +
                 R"(","agent_type":"mock-agent"}})");
  }
  // Waits for the number of results first. Whether they belong to different runs is checked after
  // the stop, when no more frames can follow.
  ASSERT_TRUE(
      service.WaitFor([](const Seen& s) { return framesOfType(s, "runtime:run_complete").size() >= kRuns; }, 60s))
      << framesOfType(service.Snapshot(), "runtime:run_complete").size() << " results\n"
      << gw.Log().substr(0, 4000);

  // Whatever the gateway wrote has arrived once its close handshake is done.
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return s.ended == 1; }));
  std::map<std::string, int> results;
  for (const auto& f : framesOfType(service.Snapshot(), "runtime:run_complete")) {
    // The searched text is 10 characters long, so `at` points to the first character of the id,
    // and the id ends before the next quote: "run_id":"b17" gives b17.
    const std::size_t at = f.find(R"("run_id":")") + 10;
    results[f.substr(at, f.find('"', at) - at)]++;
  }
  // The two checks work together: 1000 different ids mean that no run is missing, and a count of 1
  // for each means that none was answered twice.
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kRuns));
  for (const auto& [id, n] : results) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(framesOfType(service.Snapshot(), "runtime:run_fail").size(), 0u);
  // A result that could not be queued would be logged this way, even if the counts above happened
  // to match.
  EXPECT_EQ(gw.Log().find("runmanager: send result failed"), std::string::npos);
}

// The fake opencode (server/pkg/agent/testdata/fake_opencode) on the path:
// discovery finds it, the debug API and dispatched runs reach it, and a bad
// mcp_config is refused before it starts.
TEST(GatewayProcess, FindsAFakeOpencodeOnThePathAndRunsIt) {
  corvane::agent::testing::TempDir fake;
  // The link places the script on the path under the name that discovery looks for.
  ASSERT_EQ(symlink(FAKE_OPENCODE, fake.At("opencode").c_str()), 0);
  // The fake records the configuration and the arguments of its run in this directory, where the
  // test reads them back.
  const std::string rec = fake.At("rec");
  std::filesystem::create_directory(rec);
  FakeAgentService service;
  const int debug_port = freePort();
  auto env = mockEnv(freePort(), debug_port);
  env["GATEWAY_BACKENDS"] = "cli";
  env["GATEWAY_AGENT_SERVICE_WS_URL"] = service.URL("/ws");
  env["PATH"] = fake.path() + ":/usr/bin:/bin";
  env["FAKE_OPENCODE_DIR"] = rec;
  env["OPENCODE_CONFIG_CONTENT"] = R"({"inherited":true})";  // a run's mcp_config replaces it
  Gateway gw(env);
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  EXPECT_NE(gw.Log().find("msg=\"gateway: CLI backend ready\" agent_type=opencode version=0.15.8"), std::string::npos)
      << gw.Log();
  const std::string base = "http://127.0.0.1:" + std::to_string(debug_port);
  ASSERT_EQ(probeDebugAPI(debug_port).body, R"({"opencode":{"Mode":"cli","Version":"0.15.8","Addr":""}})"
                                            "\n");

  // The timeout arrives through the Struct as a double and still counts as
  // an integer.
  Reply run = request("POST", base + "/debug/execute",
                      (R"({"agent_type":"opencode","params":{"query":"start text tool finish","agent_input":{)"
                       R"("model":"m1","cwd":")" +
                       rec +
                       R"(","mcp_config":{"mcpServers":{"fs":{"command":"npx",)"
                       R"("args":["-y","srv"],"timeout":5000}}}}}})")
                          .c_str());
  EXPECT_EQ(run.status, 200);
  EXPECT_NE(run.body.find(R"("msg_type":"text","content":"Hello ")"), std::string::npos) << run.body;
  EXPECT_NE(run.body.find(R"("msg_type":"tool-result","content":"","tool":"bash","call_id":"call_1",)"
                          R"("output":"a.txt\nb.txt")"),
            std::string::npos)
      << run.body;
  EXPECT_NE(run.body.find(R"("type":"result","status":"completed","output":"Hello world","error":"",)"
                          R"("session_id":"ses_fake")"),
            std::string::npos)
      << run.body;
  EXPECT_NE(run.body.find(R"("usage":{"m1":{"InputTokens":10,"OutputTokens":5,"CacheReadTokens":3,)"
                          R"("CacheWriteTokens":1}})"),
            std::string::npos)
      << run.body;
  // The request's mcpServers form is translated for the program: "npx" and its arguments are
  // joined into one command array, and the type "local" is added. The timeout stays the integer
  // 5000.
  EXPECT_EQ(fake.Read("rec/config"), R"({"mcp":{"fs":{"command":["npx","-y","srv"],"timeout":5000,"type":"local"}}})");

  // The error is held as it stands in the JSON answer, with its quotes already escaped, because
  // the test compares it with the raw body.
  struct Bad {
    std::string mcp_config;
    std::string error;
  } bad[] = {
      {R"({"mcpServers":{"fs":{"command":"npx","timeout":0}}})",
       R"(opencode mcp_config: server \"fs\": `timeout` must be a positive integer, got 0)"},
      {R"({"mcp":{"fs":{"type":"local","command":["npx"],"cwd":"/"}}})",
       R"(opencode mcp_config: server \"fs\": json: unknown field \"cwd\")"},
      {R"({"mcpServers":["fs"]})",
       "opencode mcp_config: parse mcp_config: json: cannot unmarshal array into Go struct field "
       "opencodeMCPDocument.mcpServers of type map[string]map[string]interface {}"},
  };
  // Each case must fail before the program starts, so the answer is an HTTP error with one JSON
  // object and not a stream of events.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.mcp_config);
    // The assembled body is a temporary; it lives until the end of this statement, which is long
    // enough for the request to use its c_str().
    Reply refused = request(
        "POST", base + "/debug/execute",
        (R"({"agent_type":"opencode","params":{"query":"start","agent_input":{"mcp_config":)" + b.mcp_config + "}}}")
            .c_str());
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"error":"execute: )" + b.error + "\"}\n");
  }

  // Dispatched runs: one whose prompt looks like an option, one refused.
  service.Send(R"({"type":"runtime:run_dispatch","payload":{"run_id":"o1","agent_type":"opencode",)"
               R"("params":{"query":"--help start text"}}})");
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !terminalFrame(s, "o1").empty(); })) << gw.Log();
  EXPECT_NE(terminalFrame(service.Snapshot(), "o1")
                .find(R"("type":"runtime:run_complete","payload":{"run_id":"o1","result":{"status":"completed",)"
                      R"("output":"Hello world",)"),
            std::string::npos)
      << terminalFrame(service.Snapshot(), "o1");
  EXPECT_NE(terminalFrame(service.Snapshot(), "o1").find(R"("session_id":"ses_fake")"), std::string::npos);
  const std::vector<std::string> argv = fake.Lines("rec/argv");
  // Guards the two lookups from the end, which would be out of range with fewer lines.
  ASSERT_GE(argv.size(), 2u);
  // The separator "--" ends the options, so a prompt that begins with "--help" reaches the program
  // as text and is not taken for a flag.
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "--help start text");
  // This run has no mcp_config, so the configuration that the gateway inherited is passed on
  // unchanged.
  EXPECT_EQ(fake.Read("rec/config"), R"({"inherited":true})");

  service.Send(R"({"type":"runtime:run_dispatch","payload":{"run_id":"o2","agent_type":"opencode",)"
               R"("params":{"query":"start","agent_input":{"mcp_config":{"mcp":{"fs":{"enabled":"yes"}}}}}}})");
  ASSERT_TRUE(service.WaitFor([](const Seen& s) { return !terminalFrame(s, "o2").empty(); })) << gw.Log();
  // A refusal before the program starts is a run_fail, unlike the aborted and failed results
  // above, which come as run_complete. The delimiter x is needed because the message ends in a
  // parenthesis and a quote.
  EXPECT_NE(terminalFrame(service.Snapshot(), "o2")
                .find(R"("type":"runtime:run_fail","payload":{"run_id":"o2","result":{"status":"failed",)"
                      R"("error":"backend execute: opencode mcp_config: server \"fs\": missing required field )"
                      R"(`type` (must be \"local\" or \"remote\", or use bare {\"enabled\": bool} to override an )"
                      R"x(inherited server)")x"),
            std::string::npos)
      << terminalFrame(service.Snapshot(), "o2");

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

// A chat channel's data directory holding the files given (name, content).
// Runs the gateway with a chat channel's start-up failure (debug mode or
// not): it exits with `status` before "gateway started", or (status -1)
// starts all the same and stops cleanly; `log` is logged either way.
void expectStartUpOutcome(std::map<std::string, std::string> env, bool debug, int status, const std::string& log) {
  // Sets the mode itself, so callers pass it as an argument and need not prepare the environment
  // for it.
  env["GATEWAY_DEBUG"] = debug ? "true" : "false";
  env["GATEWAY_WS_HANDSHAKE_TIMEOUT"] = "2s";
  Gateway gw(env);
  if (status >= 0) {
    EXPECT_EQ(gw.Wait(), status);
    // The status alone is not proof: outside debug mode the unreachable agent service would also
    // end the gateway with 1. The log line shows that the chat channel was the cause.
    EXPECT_NE(gw.Log().find(log), std::string::npos) << gw.Log();
    EXPECT_EQ(gw.Log().find("gateway started"), std::string::npos);
    // The process has ended and been reaped, so the start-up checks below must not run.
    return;
  }
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  // The channel's failure is expected to be logged before start-up is complete, so one look is
  // enough.
  EXPECT_NE(gw.Log().find(log), std::string::npos) << gw.Log();
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

using Files = std::map<std::string, std::string>;
// Writes the files during construction. It must be declared before the gateway that reads them, so
// that they exist at its start and are removed after its end.
struct DataDir : corvane::base::testing::TempDir {
  explicit DataDir(const Files& files) {
    for (const auto& [name, text] : files) File(name, text);
  }
};

namespace wecom_e2e {

using corvane::wecomchannel::testing::FakeWecomServer;
using corvane::wecomchannel::testing::Frame;

// Debug mode stays on from mockEnv, so these tests need no agent service; the bot's server is the
// one counterpart.
std::map<std::string, std::string> wecomEnv(const std::string& url, const std::string& dir) {
  auto env = mockEnv(freePort(), freePort());
  env["GATEWAY_WECOM_ENABLED"] = "true";
  env["GATEWAY_WECOM_WS_URL"] = url;
  env["GATEWAY_WECOM_DATA_DIR"] = dir;
  return env;
}

// Builds the body of a callback for a one-to-one chat. There the user's id also serves as the
// chat's id, as the log check below shows with chat_id=u1.
corvane::base::Json singleText(const std::string& msgid, const std::string& user, const std::string& text,
                               const std::string& bot = "bot-e2e") {
  return {{"msgid", msgid},       {"aibotid", bot},
          {"chattype", "single"}, {"from", {{"userid", user}}},
          {"msgtype", "text"},    {"text", {{"content", text}}}};
}

std::string streamContent(const Frame& f) {
  // Dereferences the member without a check, so pass frames that have a stream object;
  // StreamFrames is the source of them in this test.
  return corvane::base::GetString(*corvane::base::FindMember(f.body, "stream"), "content");
}
bool streamFinish(const Frame& f) {
  return corvane::base::GetBool(*corvane::base::FindMember(f.body, "stream"), "finish");
}

// Follows one bot through a conversation: subscribe, answer, resume, reset, a missing backend and
// finally losing the connection to another device. The steps build on each other's saved state, so
// their order matters.
TEST(GatewayProcess, WecomBotAnswersChatsWithStreamsAndKeepsTheirSessions) {
  FakeWecomServer server;
  // "bot-idle" has no secret and is not started, but its runs are dispatched
  // when a callback names it.
  DataDir dir(Files{
      {"wecom.json", R"([{"bot_id":"bot-e2e","secret":"e2e-secret-value","agent_type":"mock-agent","agent_id":"a1"},
                   {"bot_id":"bot-idle","secret":"","agent_type":"no-such-agent"}])"}});
  Gateway gw(wecomEnv(server.URL(), dir.path()));
  ASSERT_TRUE(gw.WaitForLog("msg=\"wecom_channel: bot connected\" bot_id=bot-e2e")) << gw.Log();
  ASSERT_TRUE(gw.WaitForLog("msg=\"gateway started\"")) << gw.Log();
  ASSERT_EQ(server.Origins().size(), 1u);
  EXPECT_EQ(server.Origins()[0], "https://openws.work.weixin.qq.com");
  auto subs = server.FramesOf("aibot_subscribe");
  // Two bots are configured but one subscription arrives: the one without a secret stays off.
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(corvane::base::WriteJSON(subs[0].body), R"({"bot_id":"bot-e2e","secret":"e2e-secret-value"})");

  server.PushMessage("r1", singleText("m1", "u1", "hello"));
  ASSERT_TRUE(server.WaitForFinish("r1")) << gw.Log();
  auto frames = server.StreamFrames("r1");
  // At least three: the waiting text, the full answer and the closing frame. There may be more in
  // between, depending on timing, so the test looks at the first and the last two.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(streamContent(frames[0]), "正在处理，请稍候…");
  EXPECT_FALSE(streamFinish(frames[0]));
  const std::string want =
      "**思考**\n\nLet me think about this...\n\n---\n\nI'll help with that.\n\n**调用工具** `Read`\n```json\n"
      "{\"file_path\":\"/tmp/mock-project/main.py\"}\n```\n\n**工具结果** `Read`\nimport sys\n\nprint(sys.argv[1:])";
  const Frame& last = frames[frames.size() - 1];
  const Frame& before = frames[frames.size() - 2];
  // The complete answer is sent once as an ordinary update and then repeated with the finish mark,
  // so the last two frames differ in that flag.
  EXPECT_EQ(streamContent(before), want);
  EXPECT_FALSE(streamFinish(before));
  EXPECT_EQ(streamContent(last), want);
  EXPECT_TRUE(streamFinish(last));
  // The frames of one answer share a stream id; a second id would stand for a separate message in
  // the chat.
  const std::string stream_id = corvane::base::GetString(*corvane::base::FindMember(last.body, "stream"), "id");
  for (const Frame& f : frames) {
    EXPECT_EQ(corvane::base::GetString(*corvane::base::FindMember(f.body, "stream"), "id"), stream_id);
  }
  // Read without waiting: the binding is expected on disk by the time the finish frame has
  // arrived. The next message depends on it to resume the session.
  EXPECT_NE(dir.Read("bindings.json").find("\"tolvek_session_id\": \"mock-session-001\""), std::string::npos)
      << dir.Read("bindings.json");

  // The next message resumes the session; "/new" forgets it.
  server.PushMessage("r2", singleText("m2", "u1", "again"));
  ASSERT_TRUE(server.WaitForFinish("r2")) << gw.Log();
  EXPECT_NE(gw.Log().find("msg=\"wecom_dispatcher: handle start\" bot_id=bot-e2e chat_id=u1 chat_type=single "
                          "msg_id=m2 req_id=r2"),
            std::string::npos);
  EXPECT_TRUE(gw.WaitForLog("resume_session_id=mock-session-001")) << gw.Log();
  server.PushMessage("r3", singleText("m3", "u1", "/new"));
  ASSERT_TRUE(gw.WaitForLog("msg=\"wecom_dispatcher: session reset\"")) << gw.Log();
  // Waits for the reply to r3 to be the latest frame, so the reset is finished when the file is
  // read.
  ASSERT_TRUE(server.WaitFor([](const std::vector<Frame>& fs) { return !fs.empty() && fs.back().req_id == "r3"; }));
  // u1's was the single binding, so forgetting it leaves an empty list and not a missing file.
  EXPECT_EQ(dir.Read("bindings.json"), "[]");

  // An agent type without a backend.
  server.PushMessage("r4", singleText("m4", "u2", "anyone?", "bot-idle"));
  ASSERT_TRUE(server.WaitForFinish("r4")) << gw.Log();
  EXPECT_EQ(
      streamContent(server.StreamFrames("r4").back()),
      "后端 Agent 尚未就绪，暂时无法处理你的消息。请稍后重试；若持续如此，请联系管理员检查 Agent 服务是否已启动。");
  EXPECT_FALSE(server.SawTwoOutstanding());

  // Taken over by a newer subscription: off, no redial.
  server.PushEvent("k", {{"event", {{"eventtype", "disconnected_event"}}}});
  ASSERT_TRUE(gw.WaitForLog("msg=\"wecom_channel: bot occupied by another device\" bot_id=bot-e2e")) << gw.Log();
  // A redial would take the subscription back from the newer device and the two would go on
  // displacing each other.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(gw.Log().find("wecom_ws: session ended"), std::string::npos);

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
  const std::string log = gw.Log();
  // The bot that was taken over has been dropped already, so none is left to shut down.
  EXPECT_NE(log.find("msg=\"wecom_channel: shutting down\" bot_count=0"), std::string::npos) << log;
  // The secret went over the connection in the subscribe frame, but must not appear in the log at
  // any point.
  EXPECT_EQ(log.find("e2e-secret-value"), std::string::npos) << log;
  EXPECT_EQ(server.Connections(), 1);
}

// Two kinds of failure with different rules: a channel that cannot start is tolerated in debug
// mode and fatal otherwise, while a store that cannot be created is fatal in both.
TEST(GatewayProcess, WecomStoreAndStartFailures) {
  struct Case {
    const char* bots;
    bool make_dir_uncreatable;
    bool debug;
    int status;  // -1: goes on
    const char* log;
  };
  const Case cases[] = {
      {R"([{"bot_id":"a","secret":"s"},{"bot_id":"a","secret":"t"}])", false, false, 1,
       "msg=\"gateway: wecom channel start failed\" err=\"duplicate bot_id a in wecom.json\""},
      {R"([{"bot_id":"a","secret":"s"},{"bot_id":"a","secret":"t"}])", false, true, -1,
       "msg=\"gateway: wecom channel start failed\" err=\"duplicate bot_id a in wecom.json\""},
      {"[]", true, false, 1, "msg=\"gateway: failed to create wecom store\""},
      {"[]", true, true, 1, "msg=\"gateway: failed to create wecom store\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    FakeWecomServer server;
    DataDir dir(Files{{"wecom.json", c.bots}});
    // The path runs through wecom.json, which is a regular file, so creating the directory fails
    // even for a user with full rights.
    auto env = wecomEnv(server.URL(), c.make_dir_uncreatable ? dir.path() + "/wecom.json/sub" : dir.path());
    expectStartUpOutcome(std::move(env), c.debug, c.status, c.log);
  }
}

}  // namespace wecom_e2e

namespace lark_e2e {

using corvane::larkapi::testing::Call;
using corvane::larkbot::testing::FakeLarkPlatform;
using corvane::larkbot::testing::ReceiveEvent;
using corvane::larkbot::testing::TextContent;

// The id and secret must equal those given to FakeLarkPlatform, or the gateway would present
// credentials that the fake does not know.
constexpr const char* kBot =
    R"([{"app_id":"cli_e2e","app_secret":"e2e-lark-secret","agent_type":"mock-agent","agent_id":"a1"}])";

std::map<std::string, std::string> larkEnv(const std::string& base_url, const std::string& dir) {
  auto env = mockEnv(freePort(), freePort());
  env["GATEWAY_LARK_ENABLED"] = "true";
  env["GATEWAY_LARK_DATA_DIR"] = dir;
  // The base URL gets an extra slash on purpose: the tests look up paths such as
  // /open-apis/im/v1/messages, so the gateway has to join the two without doubling it.
  env["GATEWAY_LARK_BASE_URL"] = base_url + "/";
  // Nothing is uploaded here; the profile's address is a public name.
  env["GATEWAY_AGENT_SERVICE_HTTP_URL"] = "http://127.0.0.1:1";
  return env;
}

// A text message in a direct chat. The image test starts from it too and then replaces the type
// and the content.
ReceiveEvent directText(const std::string& message_id, const std::string& text) {
  ReceiveEvent ev;
  ev.MessageID = message_id;
  ev.ChatID = "oc_dm";
  ev.ChatType = "p2p";
  ev.Content = TextContent(text);
  return ev;
}

// The gateway with one bot on the fake platform, connected.
struct LarkGateway {
  // The environment needs the platform's URL, so the gateway is created in the body, once the
  // platform and the data directory exist.
  explicit LarkGateway(bool cardkit, const std::string& upload_url = "") : dir(Files{{"lark.json", kBot}}) {
    auto env = larkEnv(platform.URL(), dir.path());
    env["GATEWAY_LARK_USE_CARDKIT"] = cardkit ? "true" : "false";
    if (!upload_url.empty()) env["GATEWAY_AGENT_SERVICE_HTTP_URL"] = upload_url;
    gw = std::make_unique<Gateway>(env);
  }
  FakeLarkPlatform platform{"cli_e2e", "e2e-lark-secret"};
  DataDir dir;
  // Held by pointer so that it can start late. As the last member it is destroyed first, while the
  // platform is still there.
  std::unique_ptr<Gateway> gw;
};

void expectAckedWithCode200(const FakeLarkPlatform& platform) {
  auto acks = platform.Acks();
  // Exactly one, so call this after the first event and before any other is pushed.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Payload, R"({"code":200})");
  // The value varies between runs, so just its presence is checked.
  EXPECT_FALSE(acks[0].Header("biz_rt").empty());
}

// The bot must still be connected here: the log has to report one bot, and the platform has to see
// WebSocket's normal close code 1000. Call it last, as the gateway is gone afterwards.
void stopAndExpectANormalClose(LarkGateway& g) {
  g.gw->Signal(SIGTERM);
  EXPECT_EQ(g.gw->Wait(), 0);
  const std::string log = g.gw->Log();
  EXPECT_NE(log.find("msg=\"lark_channel: shutting down\" bot_count=1"), std::string::npos) << log;
  EXPECT_TRUE(g.platform.WaitClose(1000));
  EXPECT_EQ(log.find("e2e-lark-secret"), std::string::npos) << log;
}

// Covers an answer shown in a streaming card: the card is created, a message refers to it, updates
// fill it, and a settings call ends the streaming.
TEST(GatewayProcess, LarkBotAnswersADirectMessageWithACardkitCard) {
  LarkGateway g(true);
  ASSERT_TRUE(g.gw->WaitForLog("msg=\"lark_channel: bot connected\" app_id=cli_e2e")) << g.gw->Log();
  ASSERT_TRUE(g.gw->WaitForLog("msg=\"gateway started\"")) << g.gw->Log();
  EXPECT_NE(g.gw->Log().find("msg=\"gateway: lark channel enabled\""), std::string::npos);
  EXPECT_EQ(g.gw->Log().find("lark media attachments will be ignored"), std::string::npos);
  ASSERT_TRUE(g.platform.WaitConnected());

  g.platform.PushEvent(directText("om_e2e_1", "hello"));
  ASSERT_TRUE(g.platform.WaitAcks(1));
  expectAckedWithCode200(g.platform);

  auto& rest = g.platform.Rest();
  // The settings call is the last one for the card, so the requests made before it can be counted
  // once it has arrived.
  ASSERT_TRUE(rest.WaitForCalls("PATCH", "/open-apis/cardkit/v1/cards/", 1)) << g.gw->Log();
  auto creates = rest.CallsTo("POST", "/open-apis/cardkit/v1/cards");
  ASSERT_EQ(creates.size(), 1u);
  auto sends = rest.CallsTo("POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(corvane::base::GetString(sends[0].json, "receive_id"), "oc_dm");
  EXPECT_EQ(corvane::base::GetString(sends[0].json, "msg_type"), "interactive");
  EXPECT_NE(corvane::base::GetString(sends[0].json, "content").find("\"type\":\"card\""), std::string::npos);
  auto updates = rest.CallsTo("PUT", "/open-apis/cardkit/v1/cards/");
  ASSERT_FALSE(updates.empty());
  // Sequence numbers must rise strictly over the updates and the final settings call together, in
  // the order of arrival. A new counter for the last call would fail here.
  int64_t last = 0;
  for (const Call& c : rest.Calls()) {
    // The call that creates the card has no slash after "cards" and carries no sequence, so the
    // prefix leaves it out.
    if (!c.path.starts_with("/open-apis/cardkit/v1/cards/")) continue;
    const int64_t seq = corvane::base::GetInt(c.json, "sequence");
    EXPECT_GT(seq, last) << c.method << " " << c.path;
    last = seq;
  }
  auto stops = rest.CallsTo("PATCH", "/open-apis/cardkit/v1/cards/");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_TRUE(stops[0].path.ends_with("/settings"));
  // The text is the end of the mock's tool result, so its presence in the last update shows that
  // the answer was not cut short.
  EXPECT_NE(corvane::base::GetString(updates.back().json, "content").find("print(sys.argv[1:])"), std::string::npos)
      << corvane::base::GetString(updates.back().json, "content");
  // Polled, because the binding may be saved after the card has been completed.
  ASSERT_TRUE(corvane::base::testing::Eventually([&] {
    return g.dir.Read("bindings.json").find("mock-session-001") != std::string::npos;
  })) << g.dir.Read("bindings.json");

  stopAndExpectANormalClose(g);
}

// Without cards of their own the answers go into an ordinary interactive message: one POST creates
// it and later PATCH calls replace its content.
TEST(GatewayProcess, LarkBotWithoutCardkitStreamsIntoOneInteractiveMessage) {
  LarkGateway g(false);
  ASSERT_TRUE(g.gw->WaitForLog("msg=\"lark_channel: bot connected\" app_id=cli_e2e")) << g.gw->Log();
  ASSERT_TRUE(g.platform.WaitConnected());

  g.platform.PushEvent(directText("om_e2e_2", "hello"));
  ASSERT_TRUE(g.platform.WaitAcks(1));
  expectAckedWithCode200(g.platform);
  auto& rest = g.platform.Rest();
  ASSERT_TRUE(corvane::base::testing::Eventually([&] {
    return g.dir.Read("bindings.json").find("mock-session-001") != std::string::npos;
  })) << g.gw->Log();
  ASSERT_TRUE(rest.WaitForCalls("PATCH", "/open-apis/im/v1/messages/", 1)) << g.gw->Log();
  auto sends = rest.CallsTo("POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(corvane::base::GetString(sends[0].json, "msg_type"), "interactive");
  EXPECT_TRUE(rest.CallsTo("POST", "/open-apis/cardkit/v1/cards").empty());
  // The PATCH seen above may be an early one, so this repeats until the latest holds the end of
  // the answer.
  ASSERT_TRUE(corvane::base::testing::Eventually([&] {
    auto patches = rest.CallsTo("PATCH", "/open-apis/im/v1/messages/");
    return !patches.empty() &&
           corvane::base::GetString(patches.back().json, "content").find("print(sys.argv[1:])") != std::string::npos;
  })) << g.gw->Log();

  stopAndExpectANormalClose(g);
}

// Follows an image from the chat to the agent service: the bot downloads it from the platform and
// the gateway uploads the same bytes.
TEST(GatewayProcess, LarkImageIsDownloadedThroughTheBotAndUploadedToTheAgentService) {
  corvane::larkchannel::testing::UploadServer upload;
  // The two extra slashes check that the upload path is joined cleanly; below it must be exactly
  // /open/pavSheet/save.
  LarkGateway g(true, upload.URL() + "//");
  // Must be in place before the event is pushed, since the gateway may ask for the image at once.
  g.platform.Rest().AddResource("img_e2e", "png bytes");
  ASSERT_TRUE(g.gw->WaitForLog("msg=\"lark_channel: bot connected\" app_id=cli_e2e")) << g.gw->Log();
  ASSERT_TRUE(g.platform.WaitConnected());

  ReceiveEvent ev = directText("om_e2e_img", "");
  ev.MessageType = "image";
  ev.Content = R"({"image_key":"img_e2e"})";
  g.platform.PushEvent(ev);
  // This line comes after the download and the upload, so both request lists are complete when
  // they are read below.
  ASSERT_TRUE(g.gw->WaitForLog("msg=\"lark_dispatcher: media resolved\" app_id=cli_e2e attachments=1 images=1 files=0"))
      << g.gw->Log();
  auto downloads = g.platform.Rest().CallsTo("GET", "/open-apis/im/v1/messages/om_e2e_img/resources/img_e2e");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].query, "type=image");
  auto uploads = upload.Requests();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].path, "/open/pavSheet/save");
  auto parts = corvane::larkchannel::testing::ParseMultipart(uploads[0].content_type, uploads[0].body);
  // The pointer is tested first, so a body that does not parse fails here and is printed instead
  // of being dereferenced below.
  ASSERT_TRUE(parts && parts->size() == 1u) << uploads[0].body;
  EXPECT_EQ((*parts)[0].content, "png bytes");
  // Lets the answer finish before the stop, so that the gateway is shut down with no run in
  // flight.
  ASSERT_TRUE(g.platform.Rest().WaitForCalls("PATCH", "/open-apis/cardkit/v1/cards/", 1)) << g.gw->Log();

  stopAndExpectANormalClose(g);
}

// The same rules as for the other chat channel: a start failure is fatal outside debug mode alone,
// a failed store in either mode. Here the duplicate lies across two files.
TEST(GatewayProcess, LarkStoreAndStartFailures) {
  struct Case {
    const char* feishu;
    bool make_dir_uncreatable;
    bool debug;
    int status;  // -1: goes on
    const char* log;
  };
  // The app id equals that of kBot in lark.json, while the secret differs; the id by itself makes
  // it a duplicate.
  const char* duplicate = R"([{"app_id":"cli_e2e","app_secret":"other"}])";
  const Case cases[] = {
      {duplicate, false, false, 1,
       "msg=\"gateway: lark channel start failed\" err=\"list bots: duplicate app_id cli_e2e in feishu.json and "
       "lark.json\""},
      {duplicate, false, true, -1,
       "msg=\"gateway: lark channel start failed\" err=\"list bots: duplicate app_id cli_e2e in feishu.json and "
       "lark.json\""},
      {"", true, false, 1, "msg=\"gateway: failed to create lark store\""},
      {"", true, true, 1, "msg=\"gateway: failed to create lark store\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    FakeLarkPlatform platform("cli_e2e", "e2e-lark-secret");
    Files files = {{"lark.json", kBot}};
    if (*c.feishu != '\0') files["feishu.json"] = c.feishu;
    DataDir dir(files);
    // As lark.json is a regular file, no directory can be created beneath it.
    auto env = larkEnv(platform.URL(), c.make_dir_uncreatable ? dir.path() + "/lark.json/sub" : dir.path());
    expectStartUpOutcome(std::move(env), c.debug, c.status, c.log);
    // Holds in debug mode as well, where the gateway goes on: a channel that failed to start must
    // not have connected a bot.
    EXPECT_EQ(platform.Connections(), 0);
  }
}

}  // namespace lark_e2e
