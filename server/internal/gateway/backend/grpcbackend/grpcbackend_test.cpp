/*
 * Runs discovery, Execute, Cancel and Close of the gRPC backends against a real gRPC server in the
 * same process, reached over loopback. A test first scripts the server's answers, then calls
 * Discover, ProbeSource or a backend, and compares the outcome with the expected values and with
 * the requests the server recorded. Handlers run on gRPC's threads while the test thread changes
 * scripts and reads records, so that state sits behind one mutex. Plain sockets play the peers
 * that refuse a connection or accept it and stay silent. Connection lifetime is checked from
 * outside, by the count of live connections and by weak pointers to the channel.
 */
#include "server/internal/gateway/backend/grpcbackend/grpcbackend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/backend/grpcbackend/connection.h"
#include "server/internal/gateway/router/router.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"
#include "server/pkg/base/task_testing.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::grpcbackend {
namespace {

using namespace std::chrono_literals;
using Writer = grpc::ServerWriter<pb::ExecuteEvent>;

// An Execute handler: writes events, returns the call's status.
using Script = std::function<grpc::Status(grpc::ServerContext*, const pb::ExecuteRequest&, Writer*)>;

// The status is passed through unchecked, so a test can offer near misses such as "Ready" beside
// the exact "ready".
pb::AgentInfo agentInfo(const std::string& type, const std::string& version, const std::string& status) {
  pb::AgentInfo a;
  a.set_agent_type(type);
  a.set_version(version);
  a.set_status(status);
  return a;
}

// Sets nothing but type and content; the test of absent structures relies on input and extra
// staying unset here.
pb::ExecuteEvent textEvent(const std::string& content) {
  pb::ExecuteEvent ev;
  ev.mutable_message()->set_type("text");
  ev.mutable_message()->set_content(content);
  return ev;
}

pb::ExecuteEvent resultEvent(const std::string& status, const std::string& output) {
  pb::ExecuteEvent ev;
  ev.mutable_result()->set_status(status);
  ev.mutable_result()->set_output(output);
  return ev;
}

// A run that receives this ends as "failed" with code and message joined, for example
// "rate_limited: slow down".
pb::ExecuteEvent errorEvent(const std::string& code, const std::string& message) {
  pb::ExecuteEvent ev;
  ev.mutable_error()->set_code(code);
  ev.mutable_error()->set_message(message);
  return ev;
}

// Writes `events`, then ends the call with `status`.
Script replay(std::vector<pb::ExecuteEvent> events, grpc::Status status = grpc::Status::OK) {
  // The script owns its events and does not change them, so one script can serve several calls.
  // The result of Write is ignored on purpose: the client may end the call after a result or error
  // event, and the events that follow then go nowhere.
  return [events = std::move(events), status](grpc::ServerContext*, const pb::ExecuteRequest&, Writer* w) {
    for (const auto& ev : events) w->Write(ev);
    return status;
  };
}

// An AgentRuntime whose answers the test scripts: the Probe answer, an
// Execute handler per agent type, the Cancel answer. It records what it was
// asked and which Execute calls it saw cancelled.
class ScriptedRuntime final : public pb::AgentRuntime::Service {
 public:
  // Applies from the next Probe on; a backend already discovered keeps what it was built with.
  void SetAgents(std::vector<pb::AgentInfo> agents) {
    std::lock_guard lock(mu_);
    agents_ = std::move(agents);
  }
  // Stays in force until it is set again, which is why the table of discovery failures sets it for
  // each case.
  void SetProbeStatus(grpc::Status status) {
    std::lock_guard lock(mu_);
    probe_status_ = std::move(status);
  }
  // Probe waits until its call is cancelled.
  void SetProbeStalls() {
    std::lock_guard lock(mu_);
    probe_stalls_ = true;
  }
  // Replaces the handler for later calls. A call that is already running goes on with the copy it
  // took in Execute.
  void SetScript(const std::string& agent_type, Script script) {
    std::lock_guard lock(mu_);
    scripts_[agent_type] = std::move(script);
  }
  // The status and the accepted flag are independent: OK with accepted false is a refusal, while a
  // failing status is an error of the call itself.
  void SetCancelAnswer(grpc::Status status, bool accepted) {
    std::lock_guard lock(mu_);
    cancel_status_ = std::move(status);
    cancel_accepted_ = accepted;
  }

  // Returns a copy made under the lock, so the caller can look through it while handlers go on
  // recording.
  std::vector<pb::ExecuteRequest> Executes() const {
    std::lock_guard lock(mu_);
    return executes_;
  }
  std::vector<pb::CancelRequest> Cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  int CancelledCalls() const {
    std::lock_guard lock(mu_);
    return cancelled_calls_;
  }

  // A handler that writes one message, then waits until the call is
  // cancelled and counts it.
  Script StallUntilCancelled() {
    // Captures this, which is sound because the tests store the script in the same runtime object
    // that it points to.
    return [this](grpc::ServerContext* ctx, const pb::ExecuteRequest&, Writer* w) {
      w->Write(textEvent("working"));
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(2ms);
      // Taken only after the wait. Held during it, the lock would block the setters, the getters
      // and the other handlers for as long as the call stalls.
      std::lock_guard lock(mu_);
      cancelled_calls_++;
      return grpc::Status::CANCELLED;
    };
  }

  // grpc::Service
  grpc::Status Probe(grpc::ServerContext* ctx, const pb::ProbeRequest*, pb::ProbeResponse* resp) override {
    // A unique_lock, because the stalling branch has to give the lock back before it starts to
    // wait.
    std::unique_lock lock(mu_);
    if (probe_stalls_) {
      lock.unlock();
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(2ms);
      return grpc::Status::CANCELLED;
    }
    // The agents are filled in even when the status is a failure; a client then gets the failure,
    // not the list.
    for (const auto& a : agents_) *resp->add_agents() = a;
    return probe_status_;
  }

  grpc::Status Execute(grpc::ServerContext* ctx, const pb::ExecuteRequest* req, Writer* w) override {
    Script script;
    {
      std::lock_guard lock(mu_);
      // Recorded before the script is looked up, so a call for a type without a script counts as
      // received too.
      executes_.push_back(*req);
      auto it = scripts_.find(req->agent_type());
      if (it == scripts_.end()) return {grpc::StatusCode::UNIMPLEMENTED, "no script"};
      // Copied out so that the handler runs without the lock. Handlers may block for long, and the
      // stalling one locks mu_ itself, which would deadlock if this method still held it.
      script = it->second;
    }
    return script(ctx, *req, w);
  }

  grpc::Status Cancel(grpc::ServerContext*, const pb::CancelRequest* req, pb::CancelResponse* resp) override {
    std::lock_guard lock(mu_);
    // Recorded whatever the answer is, so calls that end in an error show up in Cancels() as well.
    cancels_.push_back(*req);
    resp->set_accepted(cancel_accepted_);
    return cancel_status_;
  }

 private:
  // Mutable so that the const getters can lock it; guards all the fields below.
  mutable std::mutex mu_;
  std::vector<pb::AgentInfo> agents_;
  // A default-constructed grpc::Status is OK, so Probe and Cancel succeed until a test says
  // otherwise.
  grpc::Status probe_status_;
  bool probe_stalls_ = false;
  std::map<std::string, Script> scripts_;
  grpc::Status cancel_status_;
  bool cancel_accepted_ = true;
  std::vector<pb::ExecuteRequest> executes_;
  std::vector<pb::CancelRequest> cancels_;
  int cancelled_calls_ = 0;
};

// The scripted runtime on 127.0.0.1, a port of its own.
class RuntimeServer {
 public:
  RuntimeServer() {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. gRPC
    // writes the chosen number to port_ while the server starts, so Addr() is meaningful only
    // after BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The builder keeps a plain pointer to the service; the runtime has to live as long as the
    // server does.
    b.RegisterService(&runtime);
    server_ = b.BuildAndStart();
  }
  // Calls still open after 100 ms are cancelled, which is what releases a handler that polls
  // IsCancelled. Without a deadline, Shutdown would wait for such a handler for as long as its
  // client keeps the call open.
  ~RuntimeServer() { server_->Shutdown(std::chrono::system_clock::now() + 100ms); }

  [[nodiscard]] std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Declared before server_, so it is destroyed after the server that calls into it.
  ScriptedRuntime runtime;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A loopback port that refuses connections: bound, never listening, held
// for the test's lifetime so nothing else takes it.
class RefusingPort {
 public:
  RefusingPort() {
    // Binding without listening reserves the port while the kernel answers connection attempts
    // with a refusal.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The zeroed sin_port asked the kernel for any free port; getsockname reads back which one it
    // gave.
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  [[nodiscard]] std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Lends the descriptor to SilentServer, which listens on it. Closing it remains the job of this
  // class.
  [[nodiscard]] int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback server that accepts connections and never says a word, so a
// gRPC connection to it waits for the server's settings.
class SilentServer {
 public:
  SilentServer() {
    // Listening on the bound socket turns the refusing port into one that accepts.
    EXPECT_EQ(::listen(port_.Fd(), 16), 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(port_.Fd(), nullptr, nullptr);
        if (c < 0) return;  // the listener was shut down
        std::lock_guard lock(mu_);
        // Kept open until the destructor: a closed connection would fail the client's attempt,
        // whereas an open silent one keeps it waiting.
        held_.push_back(c);
      }
    });
  }
  // The order matters. The shutdown wakes the blocked accept with an error, so the thread returns
  // and can be joined; after the join no other thread touches held_, so it is read without the
  // lock. The listening descriptor itself is closed last, by port_.
  ~SilentServer() {
    ::shutdown(port_.Fd(), SHUT_RDWR);
    acceptor_.join();
    for (int c : held_) ::close(c);
  }
  [[nodiscard]] std::string Addr() const { return port_.Addr(); }
  // Connections accepted so far.
  [[nodiscard]] std::size_t Held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  // Declared first and so destroyed last, after the thread that uses its descriptor has been
  // joined.
  RefusingPort port_;  // listening here
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> held_;  // guarded by mu_
};

// Everything one run delivered.
struct Drained {
  std::vector<agent::Message> messages;
  agent::Result result;
  // Tells a result that arrived from the default-constructed one above.
  bool got_result = false;
};

// Reads the session to its end, as the run manager does (bounded, so that a
// hanging producer fails the test instead of blocking it).
Drained drain(const agent::Session& s) {
  // Longer than the default 5 s of testContext, so a run bound to such a context reaches its own
  // end before this limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  Drained d;
  for (;;) {
    // Messages are read before the result because a full queue pauses the producer: waiting for
    // the result first could wait for something that cannot come. Receive gives nothing both when
    // the queue has ended and when ctx has, hence the check after the loop.
    auto m = s.Messages->Receive(ctx);
    if (!m) break;
    d.messages.push_back(std::move(*m));
  }
  EXPECT_FALSE(ctx.Done()) << "session did not end";
  if (auto r = s.Result->Receive(ctx)) {
    d.result = std::move(*r);
    d.got_result = true;
  }
  cancel();
  return d;
}

// A context that ends after a generous limit, for calls that must not hang.
std::pair<base::Context, base::CancelFunc> testContext(std::chrono::milliseconds limit = 5000ms) {
  // The time starts to count here, so several calls made on one context share its limit.
  return base::WithTimeout(base::Context::Background(), limit);
}

// Gives each test a server of its own. The server is a fixture member, so it outlives the backends
// and sessions that are local to a test body.
class GrpcBackendTest : public ::testing::Test {
 protected:
  // Discover against the server with two ready agents, "alpha" and "beta".
  BackendMap discoverTwo() {
    server.runtime.SetAgents({agentInfo("alpha", "1.0", "ready"), agentInfo("beta", "2.0", "ready")});
    auto [ctx, cancel] = testContext();
    auto found = Discover(ctx, server.Addr(), true);
    // The discovery context ends here, before any backend is used: a backend must not depend on
    // it, since each later call brings its own context.
    cancel();
    // The streamed text is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(found.has_value()) << found.error().text();
    // An empty map lets the caller stop at its own size check instead of having at() throw on a
    // missing type.
    return found ? *found : BackendMap{};
  }

  // Runs `query` on `b` to the end.
  Drained run(Backend& b, const std::string& run_id = "run-1") {
    // The context covers both the opening of the call and the whole stream, so it must stay open
    // until drain has returned; ending it earlier could turn the outcome into "cancelled".
    auto [ctx, cancel] = testContext();
    pb::ExecuteParams params;
    params.set_query("hello");
    auto session = b.Execute(router::WithRunID(ctx, run_id), params);
    EXPECT_TRUE(session.has_value()) << session.error().text();
    Drained d = session ? drain(*session) : Drained{};
    cancel();
    return d;
  }

  RuntimeServer server;
};

// Five entries lead to two backends: beta and gamma are not exactly "ready", and the second alpha
// replaces the first. The log still shows every ready entry, so it has three "discovered" records
// for the two backends kept.
TEST_F(GrpcBackendTest, DiscoverMakesOneBackendPerReadyAgent) {
  base::ScopedCaptureLogger logs;
  server.runtime.SetAgents({
      agentInfo("alpha", "1.0", "ready"),
      agentInfo("beta", "0.9", "busy"),
      agentInfo("gamma", "3.0", "Ready"),  // not exactly "ready"
      agentInfo("alpha", "1.1", "ready"),  // a later entry of a type wins
      agentInfo("delta", "2.0", "ready"),
  });
  auto [ctx, cancel] = testContext();
  auto found = Discover(ctx, server.Addr(), true);
  ASSERT_TRUE(found.has_value()) << found.error().text();

  ASSERT_EQ(found->size(), 2u);
  const auto& alpha = found->at("alpha");
  const auto& delta = found->at("delta");
  EXPECT_EQ(alpha->Meta(), (router::BackendMeta{"grpc", "1.1", server.Addr()}));
  EXPECT_EQ(delta->Meta(), (router::BackendMeta{"grpc", "2.0", server.Addr()}));
  EXPECT_TRUE(alpha->HasClose());
  // One connection, one share per kept backend.
  EXPECT_EQ(alpha->connection(), delta->connection());
  // Two shares, not three: the backend of the first alpha entry was replaced and its share went
  // back with it.
  EXPECT_EQ(alpha->connection()->Users(), 2);

  // The skip records follow the order of the probe answer, so beta comes before gamma.
  auto skips = logs.sink().Find("grpcbackend: skipping non-ready agent");
  ASSERT_EQ(skips.size(), 2u);
  EXPECT_EQ(base::AttrText(skips[0], "agent_type"), "beta");
  EXPECT_EQ(base::AttrText(skips[0], "status"), "busy");
  EXPECT_EQ(base::AttrText(skips[1], "status"), "Ready");
  auto discovered = logs.sink().Find("grpcbackend: discovered");
  ASSERT_EQ(discovered.size(), 3u);
  // Index 2 is delta, since the two alpha entries were logged ahead of it.
  EXPECT_EQ(base::AttrText(discovered[2], "agent_type"), "delta");
  EXPECT_EQ(base::AttrText(discovered[2], "addr"), server.Addr());
}

// Checks for each way discovery can fail after a successful dial that the error text is exact and
// that no connection stays behind.
TEST_F(GrpcBackendTest, DiscoverFailuresReleaseTheConnection) {
  struct Case {
    const char* name;
    std::vector<pb::AgentInfo> agents;
    grpc::Status probe_status;
    // The braces mark where the server address goes; the port is known only at run time.
    std::string want;  // after the address
  };
  // The first case lists the types in the order of the answer, separated by a space. The last one
  // offers a ready agent, so its failure can come only from the status of the call.
  const std::vector<Case> cases = {
      {"only non-ready agents",
       {agentInfo("beta", "1", "busy"), agentInfo("gamma", "1", "Ready")},
       grpc::Status::OK,
       "grpcbackend: no ready agents on {} (available: [beta gamma])"},
      {"no agents", {}, grpc::Status::OK, "grpcbackend: no ready agents on {} (available: [])"},
      {"probe fails",
       {agentInfo("alpha", "1", "ready")},
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance"),
       "grpcbackend: probe {}: rpc error: code = Unavailable desc = maintenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.runtime.SetAgents(c.agents);
    server.runtime.SetProbeStatus(c.probe_status);
    // Compared with the count after the call instead of with a fixed number, so connections that
    // exist already do not matter.
    const int live = LiveConnections();
    auto [ctx, cancel] = testContext();
    auto found = Discover(ctx, server.Addr(), true);
    ASSERT_FALSE(found.has_value());
    // The pattern comes from the table at run time, so it needs fmt::runtime in place of the
    // format check at compile time.
    EXPECT_EQ(found.error().text(), fmt::format(fmt::runtime(c.want), server.Addr()));
    EXPECT_EQ(LiveConnections(), live);
  }
}

// Holds the thread that ends contexts at their deadline, from `after` on
// until the object goes: a context that ends then runs a callback on that
// thread which waits. A loaded machine delays that thread the same way.
class TimerThreadHold {
 public:
  // Arms a short-lived context whose callback blocks on a gate. An item never comes, so the
  // callback waits until the destructor closes the gate or 60 s have passed, and meanwhile the
  // thread that ended the context cannot end others.
  explicit TimerThreadHold(std::chrono::milliseconds after) {
    // A callback registered on a context that has already ended runs on the registering thread.
    // Blocking there would hang the constructor, so the callback compares thread ids and asks for
    // another round instead.
    const auto creator = std::this_thread::get_id();
    bool ran_here = false;
    do {  // again should the context end before the callback is in place
      ran_here = false;
      ctx_ = base::WithTimeout(base::Context::Background(), after).first;
      // The reference to the local ran_here is used only when the callback runs on the creating
      // thread, that is, inside this very call. Later, on the timer thread, it is not touched,
      // although the variable is gone by then.
      reg_ = ctx_.OnDone([this, creator, &ran_here] {
        if (std::this_thread::get_id() == creator) {
          ran_here = true;
          return;
        }
        // Set before the wait, so Held() turns true while the thread is being held and not after
        // it.
        held_ = true;
        (void)gate_.ReceiveUntil(base::Clock::now() + 60s);
      });
    } while (ran_here);
  }
  // Closing the gate wakes the callback before the members are destroyed.
  ~TimerThreadHold() { gate_.Close(); }
  TimerThreadHold(const TimerThreadHold&) = delete;
  TimerThreadHold& operator=(const TimerThreadHold&) = delete;

  [[nodiscard]] bool Held() const { return held_; }

 private:
  base::Queue<int> gate_{1};  // before reg_: outlives the callback
  std::atomic<bool> held_{false};
  base::Context ctx_;
  // Declared last and so dropped first, while the gate and the flag that the callback uses still
  // exist.
  base::DoneRegistration reg_;
};

// The error is the context's also when the context's timer is late and gRPC
// reports its own DEADLINE_EXCEEDED first.
TEST_F(GrpcBackendTest, ProbeThatOutlivesTheContextFailsWithTheContextsError) {
  // The probe has no end of its own, so the deadline of the context is the only thing that can
  // finish it.
  server.runtime.SetProbeStalls();
  for (bool timer_late : {false, true}) {
    SCOPED_TRACE(timer_late ? "timer late" : "timer on time");
    std::optional<TimerThreadHold> hold;
    // The hold begins at 50 ms, well before the 300 ms deadline of the test context. When that
    // deadline comes, the timer thread is already stuck, and gRPC's own deadline gets to report
    // first.
    if (timer_late) hold.emplace(50ms);
    auto [ctx, cancel] = testContext(300ms);
    auto found = Discover(ctx, server.Addr(), true);
    ASSERT_FALSE(found.has_value());
    // Both rounds expect the same text: whichever timer fires first must not show in the error.
    EXPECT_EQ(found.error().text(), "grpcbackend: probe " + server.Addr() +
                                        ": rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    EXPECT_TRUE(found.error().Is(base::ErrorCode::kDeadlineExceeded));
    // Confirms that the timer thread really was held; otherwise the second round would only repeat
    // the first.
    if (hold) {
      EXPECT_TRUE(base::testing::Eventually([&] { return hold->Held(); }));
    }
  }
}

// A connection that cannot be had ends the dial at its first failed
// attempt, with gRPC's reason, long before the context would.
TEST_F(GrpcBackendTest, DialFailsAtTheFirstFailedAttempt) {
  // Destroyed at the end of the test, so the port stays reserved, and refusing, through all the
  // cases.
  RefusingPort refusing;
  struct Case {
    const char* name;
    std::string addr;
    bool insecure;
    std::string reason;  // part of the text after the status prefix
  };
  const std::vector<Case> cases = {
      {"refused", refusing.Addr(), true, "Connection refused"},
      {"TLS to a plaintext server", server.Addr(), false, ""},
      // Addresses a bad GATEWAY_BACKENDS can give.
      {"empty address", "", true, ""},
      {"port out of range", "127.0.0.1:99999", true, ""},
      {"port not a number", "127.0.0.1:http", true, ""},
      {"broken bracket", "[127.0.0.1:50051", true, "DNS resolution failed"},
      {"not UTF-8", "127.0.0.1:\xff", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int live = LiveConnections();
    // A limit of a minute makes the two ways to fail easy to tell apart: the dial has to return
    // while this context is still open.
    auto [ctx, cancel] = testContext(60'000ms);
    auto found = Discover(ctx, c.addr, c.insecure);
    ASSERT_FALSE(found.has_value());
    EXPECT_FALSE(ctx.Done());
    EXPECT_THAT(found.error().text(), ::testing::StartsWith("grpcbackend: dial " + c.addr + ": rpc error: code = "));
    EXPECT_THAT(found.error().text(), ::testing::HasSubstr(c.reason));
    ASSERT_NE(found.error().cause(), nullptr);
    // The cause has to be the status of the failed attempt. A deadline or cancel code here would
    // mean that the dial had waited for the context.
    EXPECT_FALSE(found.error().cause()->Is(base::ErrorCode::kDeadlineExceeded));
    EXPECT_FALSE(found.error().cause()->Is(base::ErrorCode::kCanceled));
    EXPECT_EQ(LiveConnections(), live);
  }
  EXPECT_TRUE(server.runtime.Executes().empty());
}

TEST_F(GrpcBackendTest, DialGivesUpWhenTheContextEnds) {
  // Shared by both cases, so connections held from the first are still counted during the second.
  SilentServer silent;
  struct Case {
    const char* name;
    bool cancel;  // cancelled once the server holds the connection, long before the deadline
    std::chrono::milliseconds limit;
    std::string want_cause;
  };
  const std::vector<Case> cases = {
      {"deadline", false, 300ms, "context deadline exceeded"},
      {"cancelled while dialling", true, 60'000ms, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = testContext(c.limit);
    std::thread canceller;
    if (c.cancel) {
      // The count is taken before Discover starts, as the thread is created. If the first case
      // left one connection, the second waits for two, so the cancel comes when its own dial has
      // reached the server and not before.
      canceller = std::thread([&silent, held = silent.Held(), cancel = cancel] {
        EXPECT_TRUE(base::testing::Eventually([&] { return silent.Held() > held; }));
        cancel();
      });
    }
    auto found = Discover(ctx, silent.Addr(), true);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(found.has_value());
    // The cause is the bare text of the context's error, without the "rpc error" prefix that a
    // failed attempt carries.
    EXPECT_EQ(found.error().text(), "grpcbackend: dial " + silent.Addr() + ": " + c.want_cause);
    ASSERT_NE(found.error().cause(), nullptr);
    EXPECT_EQ(found.error().cause()->text(), c.want_cause);
  }
}

TEST_F(GrpcBackendTest, ExecuteMapsEventsAndSendsTheRequest) {
  auto backends = discoverTwo();
  ASSERT_EQ(backends.size(), 2u);

  // The fields carry values that mostly differ from one another, so two fields swapped in the
  // mapping would show up in the comparisons below.
  pb::ExecuteEvent tool;
  auto* m = tool.mutable_message();
  m->set_type("tool_use");  // passed on as is
  m->set_content("c");
  m->set_tool("Read");
  m->set_call_id("call_1");
  (*m->mutable_input()->mutable_fields())["file_path"].set_string_value("/a");
  (*m->mutable_input()->mutable_fields())["n"].set_number_value(2);
  m->set_output("out");
  m->set_status("st");
  m->set_level("info");
  m->set_session_id("agent-sess");
  (*m->mutable_extra()->mutable_fields())["k"].set_bool_value(true);
  pb::ExecuteEvent result;
  auto* r = result.mutable_result();
  r->set_status("completed");
  r->set_output("done");
  r->set_error("");
  r->set_duration_ms(42);
  r->set_session_id("agent-sess");
  // Four different counts, 1 to 4, for the same reason: they must come back as {1, 2, 3, 4} in the
  // order input, output, cache read, cache write.
  auto& u = (*r->mutable_usage())["model-x"];
  u.set_input_tokens(1);
  u.set_output_tokens(2);
  u.set_cache_read_tokens(3);
  u.set_cache_write_tokens(4);
  (*r->mutable_extra()->mutable_fields())["x"].set_string_value("y");
  // Three events give two messages and one result; the middle one leaves input and extra unset.
  server.runtime.SetScript("alpha", replay({tool, textEvent("plain"), result}));

  pb::ExecuteParams params;
  params.set_query("do it");
  params.set_session_id("sess-9");
  params.set_agent_id("agent-3");
  params.add_attachments()->set_url("https://example.invalid/f");
  (*params.mutable_agent_input()->mutable_fields())["cwd"].set_string_value("/w");
  auto [ctx, cancel] = testContext();
  auto session = backends.at("alpha")->Execute(router::WithRunID(ctx, "run-42"), params);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  Drained d = drain(*session);

  ASSERT_EQ(d.messages.size(), 2u);
  const agent::Message& got = d.messages[0];
  EXPECT_EQ(got.Type, "tool_use");
  EXPECT_EQ(got.Content, "c");
  EXPECT_EQ(got.Tool, "Read");
  EXPECT_EQ(got.CallID, "call_1");
  // A protobuf Struct stores its numbers as doubles, so the 2 set above comes back as 2.0.
  EXPECT_EQ(got.Input, (nlohmann::json{{"file_path", "/a"}, {"n", 2.0}}));
  EXPECT_EQ(got.Output, "out");
  EXPECT_EQ(got.Status, "st");
  EXPECT_EQ(got.Level, "info");
  EXPECT_EQ(got.SessionID, "agent-sess");
  EXPECT_EQ(got.Extra, (nlohmann::json{{"k", true}}));
  // Absent structures become empty maps.
  EXPECT_EQ(d.messages[1].Content, "plain");
  EXPECT_EQ(d.messages[1].Input, nlohmann::json::object());
  EXPECT_EQ(d.messages[1].Extra, nlohmann::json::object());

  ASSERT_TRUE(d.got_result);
  EXPECT_EQ(d.result.Status, "completed");
  EXPECT_EQ(d.result.Output, "done");
  EXPECT_EQ(d.result.DurationMs, 42);
  EXPECT_EQ(d.result.SessionID, "agent-sess");
  EXPECT_EQ(d.result.Usage, (std::map<std::string, agent::TokenUsage>{{"model-x", {1, 2, 3, 4}}}));
  EXPECT_EQ(d.result.Extra, (nlohmann::json{{"x", "y"}}));

  // The other direction: the run id comes from the context, the agent type from the backend, and
  // the params have to arrive unchanged, which the differencer checks field by field.
  auto executes = server.runtime.Executes();
  ASSERT_EQ(executes.size(), 1u);
  EXPECT_EQ(executes[0].run_id(), "run-42");
  EXPECT_EQ(executes[0].agent_type(), "alpha");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(executes[0].params(), params));
}

// Whatever ends the stream, the session delivers the messages that came before and then a result.
// The cases cover an error event, a failing status, a clean end without a result, and events that
// follow the result.
TEST_F(GrpcBackendTest, EveryRunEndsWithOneResult) {
  auto backends = discoverTwo();
  ASSERT_EQ(backends.size(), 2u);
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> want_contents;
    std::string want_status;
    std::string want_error;
  };
  // The events after an error or a result must not reach the consumer: "late" and "after" are sent
  // but missing from the expected contents. An event with nothing set is skipped and does not end
  // the run.
  const std::vector<Case> cases = {
      {"error event",
       replay({textEvent("a"), errorEvent("rate_limited", "slow down"), textEvent("late")}),
       {"a"},
       "failed",
       "rate_limited: slow down"},
      {"stream breaks",
       replay({textEvent("a"), textEvent("b")}, {grpc::StatusCode::INTERNAL, "boom"}),
       {"a", "b"},
       "failed",
       "stream ended: rpc error: code = Internal desc = boom"},
      {"ends without a result",
       replay({textEvent("a"), textEvent("b"), textEvent("c")}),
       {"a", "b", "c"},
       "failed",
       "stream ended: EOF"},
      {"empty event, result, then more",
       replay({pb::ExecuteEvent(), resultEvent("completed", "ok"), textEvent("after")}),
       {},
       "completed",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run one after another on the same backend, so each also shows that the failed run
    // before it left the backend usable.
    server.runtime.SetScript("beta", c.script);
    Drained d = run(*backends.at("beta"));
    std::vector<std::string> contents;
    for (const auto& m : d.messages) contents.push_back(m.Content);
    EXPECT_EQ(contents, c.want_contents);
    ASSERT_TRUE(d.got_result);
    EXPECT_EQ(d.result.Status, c.want_status);
    EXPECT_EQ(d.result.Error, c.want_error);
  }
}

TEST_F(GrpcBackendTest, EndedRunIsCancelledAndTheServerSeesIt) {
  auto backends = discoverTwo();
  ASSERT_EQ(backends.size(), 2u);
  server.runtime.SetScript("alpha", server.runtime.StallUntilCancelled());
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    // The counter runs on through both rounds, so the check below is for one more than now.
    const int seen = server.runtime.CancelledCalls();
    // The first message has to come before the deadline.
    auto [ctx, cancel] = testContext(by_deadline ? 1000ms : 5000ms);
    auto session = backends.at("alpha")->Execute(router::WithRunID(ctx, "run-c"), pb::ExecuteParams());
    ASSERT_TRUE(session.has_value());
    // Waiting for the first message makes sure the stream is open and the handler is stalling
    // before the run is ended; it also leaves no message for drain to find.
    auto first = session->Messages->Receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Content, "working");
    // In the deadline round nothing is done here: drain simply waits until the 1 s limit of the
    // run's context passes.
    if (!by_deadline) cancel();
    Drained d = drain(*session);
    EXPECT_TRUE(d.messages.empty());
    ASSERT_TRUE(d.got_result);
    EXPECT_EQ(d.result.Status, "cancelled");
    EXPECT_EQ(d.result.Error, "");
    // The client has its result before the server notices the cancel, and the handler looks only
    // every 2 ms, so the count has to be polled.
    EXPECT_TRUE(base::testing::Eventually([&] { return server.runtime.CancelledCalls() == seen + 1; }));
    cancel();
  }
}

// A run whose stream reader cannot be started fails Execute with an error
// value (nothing is thrown at the caller); its open call is ended and the
// backend serves the next run.
TEST_F(GrpcBackendTest, WithoutATaskExecuteFailsAndTheNextRunWorks) {
  auto backends = discoverTwo();
  ASSERT_EQ(backends.size(), 2u);
  // This handler does not finish by itself, so a call opened for the failing run ends only by
  // being cancelled.
  server.runtime.SetScript("alpha", server.runtime.StallUntilCancelled());
  auto [ctx, cancel] = testContext();
  {
    // Lives for this block alone: no task can be started inside it, while the run below needs one
    // again.
    base::ScopedTaskStartFailure no_threads;
    auto session = backends.at("alpha")->Execute(router::WithRunID(ctx, "run-t"), pb::ExecuteParams());
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().text(), "grpcbackend: execute: start stream reader: Resource temporarily unavailable");
  }
  cancel();
  // Swaps the stalling handler for one that finishes, so the follow-up run can complete on the
  // same backend.
  server.runtime.SetScript("alpha", replay({resultEvent("completed", "done")}));
  EXPECT_EQ(run(*backends.at("alpha")).result.Status, "completed");
}

TEST_F(GrpcBackendTest, FullQueuePausesTheStreamUntilTheConsumerReadsOrTheRunEnds) {
  auto backends = discoverTwo();
  ASSERT_EQ(backends.size(), 2u);
  std::vector<pb::ExecuteEvent> events;
  // 40 messages against a capacity of 16: the queue fills while many are still to come, so the
  // reader is bound to pause.
  for (int i = 0; i < 40; i++) events.push_back(textEvent(std::to_string(i)));
  events.push_back(resultEvent("completed", "all"));
  server.runtime.SetScript("alpha", replay(events));

  for (bool cancel_run : {false, true}) {
    SCOPED_TRACE(cancel_run ? "run cancelled" : "consumer reads on");
    auto [ctx, cancel] = testContext();
    auto session = backends.at("alpha")->Execute(ctx, pb::ExecuteParams());
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(base::testing::Eventually([&] { return session->Messages->Size() == kMessageQueueCapacity; }));
    // Gives a producer that does not wait the time to drop messages or end the run; the two checks
    // below would then fail.
    std::this_thread::sleep_for(50ms);
    // Nothing was dropped and nothing ended: the producer waits.
    EXPECT_EQ(session->Messages->Size(), kMessageQueueCapacity);
    EXPECT_FALSE(session->Result->Closed());
    // The queue is full at this moment, so the run has to notice the end of its context while it
    // waits for room, not while it reads the stream.
    if (cancel_run) cancel();
    Drained d = drain(*session);
    ASSERT_TRUE(d.got_result);
    if (cancel_run) {
      // A message already read may still find room as the consumer drains.
      EXPECT_GE(d.messages.size(), kMessageQueueCapacity);
      // Fewer than 40 shows that the rest of the stream was given up and not delivered after the
      // cancel.
      EXPECT_LT(d.messages.size(), 40u);
      EXPECT_EQ(d.result.Status, "cancelled");
    } else {
      // Every message arrives once the consumer reads on, and the last one is "39": pausing
      // neither loses nor reorders any.
      ASSERT_EQ(d.messages.size(), 40u);
      EXPECT_EQ(d.messages[39].Content, "39");
      EXPECT_EQ(d.result.Status, "completed");
    }
    cancel();
  }
}

// A call that cannot be opened fails Execute itself, with no session: the
// server has gone away since discovery, or the run ended before it started.
TEST_F(GrpcBackendTest, CallThatCannotOpenFailsExecute) {
  // Held by pointer so that the server can be taken down in the middle of the test while the
  // backend lives on.
  auto gone = std::make_unique<RuntimeServer>();
  gone->runtime.SetAgents({agentInfo("alpha", "1.0", "ready")});
  auto [ctx, cancel] = testContext();
  auto found = Discover(ctx, gone->Addr(), true);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  auto& alpha = *found->at("alpha");

  // A child of ctx: ending it leaves ctx itself open for the second half of the test.
  auto [ended, end] = base::WithCancel(ctx);
  end();
  auto refused = alpha.Execute(ended, pb::ExecuteParams());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "grpcbackend: execute: rpc error: code = Canceled desc = context canceled");

  // Shuts the server down, so the shared connection breaks and a new attempt finds nothing
  // listening.
  gone.reset();
  auto unreachable = alpha.Execute(ctx, pb::ExecuteParams());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error().text(),
              ::testing::StartsWith("grpcbackend: execute: rpc error: code = Unavailable desc = "));
  // The failure came from the unreachable server and not from the context running out.
  EXPECT_FALSE(ctx.Done());
}

TEST_F(GrpcBackendTest, ExecuteLogsIdsAndSizesButNotTheRequest) {
  auto backends = discoverTwo();
  ASSERT_EQ(backends.size(), 2u);
  server.runtime.SetScript("alpha", replay({resultEvent("completed", "")}));
  // Installed after discovery, so what it captures comes from the run alone.
  base::ScopedCaptureLogger logs;
  pb::ExecuteParams params;
  // 20 bytes long, which is what the log reports as query_bytes in place of the text. Both this
  // value and the agent input below contain the word that the last check looks for.
  params.set_query("token=hunter2-secret");
  params.set_agent_id("agent-3");
  params.set_session_id("sess-9");
  (*params.mutable_agent_input()->mutable_fields())["mcp_config"].set_string_value("{\"key\":\"mcp-secret\"}");
  auto [ctx, cancel] = testContext();
  auto session = backends.at("alpha")->Execute(router::WithRunID(ctx, "run-5"), params);
  ASSERT_TRUE(session.has_value());
  (void)drain(*session);

  auto recs = logs.sink().Find("grpcbackend: execute request");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::Level::kInfo);
  EXPECT_EQ(base::AttrText(recs[0], "addr"), server.Addr());
  EXPECT_EQ(base::AttrText(recs[0], "run_id"), "run-5");
  EXPECT_EQ(base::AttrText(recs[0], "agent_type"), "alpha");
  EXPECT_EQ(base::AttrText(recs[0], "agent_id"), "agent-3");
  EXPECT_EQ(base::AttrText(recs[0], "session_id"), "sess-9");
  EXPECT_EQ(base::AttrText(recs[0], "query_bytes"), "20");
  // Looks at every captured line, not just the request record, so the payload may not slip into
  // another message either.
  for (const auto& line : logs.sink().Lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("secret")));
}

TEST_F(GrpcBackendTest, RequestWithInvalidUTF8IsRefused) {
  auto backends = discoverTwo();
  ASSERT_EQ(backends.size(), 2u);
  // The byte 0xff cannot occur in UTF-8, and protobuf string fields have to hold valid UTF-8.
  pb::ExecuteParams params;
  (*params.mutable_agent_input()->mutable_fields())["k"].set_string_value("bad \xff byte");
  auto [ctx, cancel] = testContext();
  auto session = backends.at("alpha")->Execute(ctx, params);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().text(),
            "grpcbackend: execute: rpc error: code = Internal desc = grpc: error while marshaling: "
            "string field contains invalid UTF-8");
  // The request was turned down on the client's side: the server did not see a call at all.
  EXPECT_TRUE(server.runtime.Executes().empty());
}

TEST_F(GrpcBackendTest, CancelSendsTheRunIdAndReturnsTheCallsError) {
  auto backends = discoverTwo();
  ASSERT_EQ(backends.size(), 2u);
  auto& alpha = *backends.at("alpha");
  auto [ctx, cancel] = testContext();

  // A refusal still counts as success.
  server.runtime.SetCancelAnswer(grpc::Status::OK, false);
  // The server answers OK with accepted false, and the backend reports success all the same.
  auto ok = alpha.Cancel(router::WithRunID(ctx, "run-7"), {"sess-1", "user asked"});
  EXPECT_TRUE(ok.has_value()) << ok.error().text();
  // A missing run id is not an error on the client's side; the call still goes out and is the
  // second one recorded.
  ok = alpha.Cancel(ctx, {"", ""});  // no run id in the context
  EXPECT_TRUE(ok.has_value());

  server.runtime.SetCancelAnswer({grpc::StatusCode::NOT_FOUND, "no such run"}, false);
  auto failed = alpha.Cancel(router::WithRunID(ctx, "run-8"), {});
  ASSERT_FALSE(failed.has_value());
  // The error of the call comes back bare, without the "grpcbackend:" prefix that Execute puts in
  // front of its errors.
  EXPECT_EQ(failed.error().text(), "rpc error: code = NotFound desc = no such run");

  auto cancels = server.runtime.Cancels();
  // Three calls reached the server, the failing one included.
  ASSERT_EQ(cancels.size(), 3u);
  EXPECT_EQ(cancels[0].run_id(), "run-7");
  EXPECT_EQ(cancels[0].session_id(), "sess-1");
  EXPECT_EQ(cancels[0].reason(), "user asked");
  EXPECT_EQ(cancels[1].run_id(), "");
  EXPECT_EQ(cancels[2].run_id(), "run-8");
}

TEST_F(GrpcBackendTest, ClosingOneBackendKeepsItsSiblingsWorking) {
  auto backends = discoverTwo();
  ASSERT_EQ(backends.size(), 2u);
  auto alpha = backends.at("alpha");
  auto beta = backends.at("beta");
  // A weak pointer, so the test watches the channel without keeping it alive.
  const std::weak_ptr<grpc::Channel> channel = alpha->connection()->WeakChannel();
  server.runtime.SetScript("beta", replay({textEvent("hi"), resultEvent("completed", "ok")}));

  ASSERT_TRUE(alpha->Close().has_value());
  EXPECT_EQ(run(*beta).result.Status, "completed");

  // The closed backend itself refuses work; closing it again gives nothing
  // back twice.
  const std::string closing = "rpc error: code = Canceled desc = grpc: the client connection is closing";
  auto [ctx, cancel] = testContext();
  // Execute wraps the closing text in its own prefix, while Cancel and Close return it as it is.
  auto refused = alpha->Execute(ctx, pb::ExecuteParams());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "grpcbackend: execute: " + closing);
  auto cancel_refused = alpha->Cancel(ctx, {});
  ASSERT_FALSE(cancel_refused.has_value());
  EXPECT_EQ(cancel_refused.error().text(), closing);
  auto again = alpha->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), closing);
  // Two shares at first, one given back by the first Close. The failed second Close must not take
  // another, or beta would lose its connection.
  EXPECT_EQ(beta->connection()->Users(), 1);
  EXPECT_EQ(run(*beta).result.Status, "completed");

  // The last share releases the connection.
  ASSERT_TRUE(beta->Close().has_value());
  // Released is a matter of the shares and holds at once; the channel object can last a little
  // longer, hence the polling below.
  EXPECT_TRUE(beta->connection()->Released());
  // The last run's task may still be letting go of its call.
  EXPECT_TRUE(base::testing::Eventually([&] { return channel.expired(); }));
  EXPECT_FALSE(beta->Execute(ctx, pb::ExecuteParams()).has_value());
}

TEST_F(GrpcBackendTest, RunInFlightOutlivesTheLastClose) {
  auto backends = discoverTwo();
  ASSERT_EQ(backends.size(), 2u);
  // These three form a gate that keeps the server's result back until the test has closed both
  // backends.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  server.runtime.SetScript("beta", [&](grpc::ServerContext*, const pb::ExecuteRequest&, Writer* w) {
    w->Write(textEvent("started"));
    {
      std::unique_lock lock(mu);
      // The predicate covers the case that the gate opens before the handler gets here: it then
      // does not wait at all.
      cv.wait(lock, [&] { return open; });
    }
    // The lock is let go first: once the result is read the test ends and
    // its mutex is gone.
    w->Write(resultEvent("completed", "late"));
    return grpc::Status::OK;
  });
  const std::weak_ptr<grpc::Channel> channel = backends.at("beta")->connection()->WeakChannel();
  auto [ctx, cancel] = testContext();
  auto session = backends.at("beta")->Execute(ctx, pb::ExecuteParams());
  ASSERT_TRUE(session.has_value());
  // Proves that the run is streaming before the backends are closed.
  ASSERT_TRUE(session->Messages->Receive().has_value());

  for (auto& [type, b] : backends) ASSERT_TRUE(b->Close().has_value());
  // All shares are back although the run is still open: the run holds on to the channel by itself.
  EXPECT_TRUE(backends.at("beta")->connection()->Released());
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  // The result written after the last Close still arrives, so closing a backend does not cut off
  // its runs.
  Drained d = drain(*session);
  EXPECT_EQ(d.result.Status, "completed");
  EXPECT_EQ(d.result.Output, "late");
  // Once the run has let go of its call, the channel is gone too.
  EXPECT_TRUE(base::testing::Eventually([&] { return channel.expired(); }));
}

TEST_F(GrpcBackendTest, DroppedBackendsGiveBackTheirShares) {
  const int live = LiveConnections();
  std::weak_ptr<grpc::Channel> channel;
  {
    // No Close here on purpose: leaving the block destroys the backends, and their destructors
    // give the shares back.
    auto backends = discoverTwo();
    ASSERT_EQ(backends.size(), 2u);
    channel = backends.begin()->second->connection()->WeakChannel();
    // One more connection, not two: both backends share it.
    EXPECT_EQ(LiveConnections(), live + 1);
  }
  // Checked without polling because no run was started, so no task can still be holding a call.
  EXPECT_TRUE(channel.expired());
  EXPECT_EQ(LiveConnections(), live);
}

// Discovery's moves on the router, pass by pass: a new backend of an
// unchanged type is closed at once, a replaced or removed one after its
// grace (here: at once once it has left the router). Only the connection
// that no kept backend uses goes away.
TEST_F(GrpcBackendTest, ConnectionsFollowReplaceAndRemove) {
  router::Router r;
  server.runtime.SetScript("alpha", replay({resultEvent("completed", "a")}));
  server.runtime.SetScript("beta", replay({resultEvent("completed", "b")}));
  // One discovery pass. It probes the server over a new connection, removes the types that are no
  // longer offered, and then decides for each found backend whether to keep the current one or to
  // put the new one in its place.
  auto pass = [&](std::vector<pb::AgentInfo> agents) {
    server.runtime.SetAgents(std::move(agents));
    auto [ctx, cancel] = testContext();
    auto found = ProbeSource(ctx, {config::BackendMode::kGRPC, server.Addr(), ""}, true);
    for (const auto& type : r.Types()) {
      if (found.contains(type)) continue;
      // Remove hands back the backend that left the router, and closing it returns its share.
      if (auto removed = r.Remove(type)) {
        EXPECT_TRUE(removed->Close().has_value());
      }
    }
    for (auto& [type, b] : found) {
      // Mode, version and address are all equal, so the current backend stays and the new one is
      // closed right away. A version going from "1" to "2" makes them differ and leads to the Add
      // below.
      if (auto current = r.Get(type); current && current->Meta() == b->Meta()) {
        EXPECT_TRUE(b->Close().has_value());
        continue;
      }
      // Add gives back the backend it replaced, or nothing when the type is new.
      if (auto replaced = r.Add(type, b)) {
        EXPECT_TRUE(replaced->Close().has_value());
      }
    }
  };
  auto runOn = [&](const std::string& type) {
    // The router hands out the interface, so the concrete type is needed to run on it. For a type
    // it does not know, the cast gives null and the text below is returned.
    auto b = std::dynamic_pointer_cast<Backend>(r.Get(type));
    return b ? run(*b).result.Status : std::string("no backend");
  };
  // Call this only for a type that is in the router: the pointer is used without a check.
  auto weakOf = [&](const std::string& type) {
    return std::dynamic_pointer_cast<Backend>(r.Get(type))->connection()->WeakChannel();
  };
  const int live = LiveConnections();

  pass({agentInfo("alpha", "1", "ready"), agentInfo("beta", "1", "ready")});
  // Weak, so that the test's own reference does not keep the first connection's channel alive.
  auto first = weakOf("alpha");
  EXPECT_EQ(LiveConnections(), live + 1);

  // Nothing changed: the new connection goes, the first one stays.
  pass({agentInfo("alpha", "1", "ready"), agentInfo("beta", "1", "ready")});
  // The pass opened a connection of its own, but both of its backends were closed as unchanged, so
  // the count is back to one.
  EXPECT_EQ(LiveConnections(), live + 1);
  EXPECT_EQ(runOn("alpha"), "completed");
  EXPECT_EQ(runOn("beta"), "completed");

  // beta changes: its new backend brings a second connection; the first one
  // still serves alpha.
  pass({agentInfo("alpha", "1", "ready"), agentInfo("beta", "2", "ready")});
  // The old beta gave back its share of the first connection and the new alpha its share of the
  // second. Each connection now has one user left: alpha on the first, beta on the second.
  EXPECT_EQ(LiveConnections(), live + 2);
  EXPECT_FALSE(first.expired());
  EXPECT_EQ(runOn("alpha"), "completed");
  EXPECT_EQ(runOn("beta"), "completed");

  // alpha goes: its connection had no other kept user.
  pass({agentInfo("beta", "2", "ready")});
  // Polled, because the task of alpha's last run may let go of its call a little later than the
  // run ended.
  EXPECT_TRUE(base::testing::Eventually([&] { return first.expired(); }));
  EXPECT_EQ(LiveConnections(), live + 1);
  EXPECT_EQ(runOn("alpha"), "no backend");
  EXPECT_EQ(runOn("beta"), "completed");

  for (const auto& type : r.Types()) EXPECT_TRUE(r.Remove(type)->Close().has_value());
  EXPECT_EQ(LiveConnections(), live);
}

// Covers both outcomes of a pass over one source: a record for each backend when discovery works,
// and one error record with an empty map when it fails.
TEST_F(GrpcBackendTest, ProbeSourceLogsWhatItFinds) {
  base::ScopedCaptureLogger logs;
  server.runtime.SetAgents({agentInfo("alpha", "1", "ready"), agentInfo("beta", "1", "ready")});
  auto [ctx, cancel] = testContext();
  auto found = ProbeSource(ctx, {config::BackendMode::kGRPC, server.Addr(), ""}, true);
  EXPECT_EQ(found.size(), 2u);
  // The backends come in a map ordered by type, so alpha is logged before beta.
  auto ready = logs.sink().Find("gateway: gRPC backend ready");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(base::AttrText(ready[0], "agent_type"), "alpha");
  EXPECT_EQ(base::AttrText(ready[0], "addr"), server.Addr());

  // With no agents left the dial and the probe still succeed; the failure is that nothing is
  // ready.
  server.runtime.SetAgents({});
  EXPECT_TRUE(ProbeSource(ctx, {config::BackendMode::kGRPC, server.Addr(), ""}, true).empty());
  auto failed = logs.sink().Find("gateway: gRPC discovery failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::Level::kError);
  EXPECT_EQ(base::AttrText(failed[0], "addr"), server.Addr());
  // The record carries Discover's error text in full, so the log names the address and what was on
  // offer.
  EXPECT_EQ(base::AttrText(failed[0], "err"), "grpcbackend: no ready agents on " + server.Addr() + " (available: [])");
}

}  // namespace
}  // namespace corvane::grpcbackend
