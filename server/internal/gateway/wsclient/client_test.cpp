/*
 * Drives a real client against an in-process fake agent service and checks it from three sides:
 * the frames the service recorded, the log records captured, and the changes in the metric
 * counters. A test sets up the service and options, installs its callbacks before connecting,
 * provokes an event such as a drop or a stalled write, then waits on a recorded state rather than
 * on a fixed time where it can. Shutdown usually comes before the final snapshot, so the frames
 * compared no longer change. Counters are compared with a value read earlier in the same test. The
 * timing and escaping helpers are tested without a connection.
 */
#include "server/internal/gateway/wsclient/client.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/metrics/metrics.h"
#include "server/internal/gateway/wsclient/fake_agent_service.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::wsclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeAgentService;
using ::testing::HasSubstr;
using testing::Seen;
using ::testing::StartsWith;

// The counters outlive a single test, so callers read a baseline first and compare the difference.
// A label not counted yet has no value and reads as 0.
double sentCount(std::string_view type) { return metrics::MessagesSent().Value({type}).value_or(0); }
double receivedCount(std::string_view type) { return metrics::MessagesReceived().Value({type}).value_or(0); }
double errorCount(std::string_view code) { return metrics::ErrorsTotal().Value({code}).value_or(0); }

pb::ErrorPayload errorPayload(std::string code) {
  pb::ErrorPayload e;
  e.set_code(std::move(code));
  return e;
}
// The exact text expected for a payload that has only its code set. It is compared byte for byte,
// so it relies on the key order, on the absence of spaces and on unset fields being left out.
// Doubled braces are fmt's escape for a single one.
std::string errorFrame(std::string_view code) {
  return fmt::format(R"({{"type":"runtime:error","payload":{{"code":"{}"}}}})", code);
}
// Matches the start of the text, so it holds whatever the payload contains, but needs "type" to be
// the first key.
bool isRegister(const std::string& frame) { return frame.starts_with(R"({"type":"runtime:register",)"); }

// Looks up an attribute by key. A missing key is recorded as a test failure and gives a zero
// duration, so the caller goes on; a value of another type makes std::get throw.
Duration durationAttr(const base::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return std::get<std::chrono::nanoseconds>(a.value);
  }
  ADD_FAILURE() << "no attribute " << key;
  return {};
}

// GoogleTest builds a new fixture for each test, so the captured log starts empty every time. A
// test that loops over cases shares one log between its rounds and has to clear it or count with
// that in mind.
class ClientTest : public ::testing::Test {
 protected:
  // Short durations; heartbeats and pings off unless a test turns them on.
  Options opts(const FakeAgentService& svc) const {
    Options o;
    o.AgentServiceWSURL = svc.URL();
    o.RuntimeID = "gw-1";
    o.Version = "0.1.0";
    o.HeartbeatInterval = Duration::zero();
    // Initial and maximum back-off are equal, so the back-off stays at 20 ms however many attempts
    // fail, and a test that expects a reconnection gets it quickly.
    o.ReconnectInitial = 20ms;
    o.ReconnectMax = 20ms;
    o.DisconnectGracePeriod = 5s;
    o.WSHandshakeTimeout = 2s;
    o.WSWriteDeadline = 2s;
    // With a zero read deadline the pong callback leaves the connection's deadline where it is, so
    // a silent service is not taken for a dead one.
    o.WSReadDeadline = Duration::zero();
    return o;
  }

  // Connects and waits until the register frame of connection `conn` arrived.
  std::shared_ptr<Client> connect(FakeAgentService& svc, Options o, int conn = 0) {
    auto c = Client::New(std::move(o));
    // Runs between New and Connect, because inbound frames can arrive as soon as the connection is
    // up.
    hook(*c);
    auto r = c->Connect();
    // The streamed operand is evaluated only when the check fails, so error() is not called on a
    // successful result. EXPECT is used because ASSERT can only return from a void function; after
    // a failure the client is still handed back.
    EXPECT_TRUE(r.has_value()) << r.error().text();
    // Looks at the last frame, not the first: anything queued before the connection is written
    // ahead of the registration.
    EXPECT_TRUE(svc.WaitFor([&](const Seen& s) {
      auto f = s.FramesOf(conn);
      return !f.empty() && isRegister(f.back());
    }));
    return c;
  }

  virtual void hook(Client&) {}

  size_t logCount(std::string_view msg) { return log_.sink().Find(msg).size(); }
  bool waitLog(std::string_view msg, size_t count = 1) { return base::testing::WaitForLog(log_.sink(), msg, count); }

  // A fixture member outlives the locals of the test body, so clients that are destroyed at the
  // end of a test can still log into it.
  base::ScopedCaptureLogger log_;
};

// The cases pin the arithmetic: the spread is a fifth of the back-off, the jitter is asked for a
// number below twice the spread, and the result is back-off minus spread plus that number. For 30s
// the spread is 6s and the range 12s, so a pick of 6s gives 30s again. For 4ns the integer
// division gives a spread of 0.
TEST(SleepDuration, StaysWithinTwentyPercent) {
  struct Case {
    Duration backoff;
    int64_t pick;  // -1: the largest value the jitter may return
    Duration want;
    int64_t want_range;  // argument of the jitter call; 0: not called
  };
  const Case cases[] = {
      {1s, 0, 800ms, 400'000'000},
      {1s, -1, 1200ms - 1ns, 400'000'000},
      {30s, 6'000'000'000, 30s, 12'000'000'000},
      {5ns, 0, 4ns, 2},
      {4ns, 0, 4ns, 0},  // spread 0: no jitter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backoff.count());
    int64_t got_range = 0;
    // Stands in for the random source, whose result lies from 0 to n - 1. It records its argument,
    // so got_range stays 0 when it is not called, which is what the 4ns case expects.
    auto jitter = [&](int64_t n) {
      got_range = n;
      return c.pick < 0 ? n - 1 : c.pick;
    };
    EXPECT_EQ(SleepDuration(c.backoff, jitter), c.want);
    EXPECT_EQ(got_range, c.want_range);
  }
}

// Escaping works on bytes, not characters: the two UTF-8 bytes of one accented letter become two
// escapes. A space becomes %20 rather than a plus sign, and the hex digits are upper case.
TEST(QueryEscape, EncodesAllButUnreserved) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b #c", "a%26b%20%23c"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+/?=%", "%2B%2F%3F%3D%25"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
  Options o;
  o.AgentServiceWSURL = "ws://h:1/ws";
  o.RuntimeID = "x y";
  EXPECT_EQ(DialURL(o), "ws://h:1/ws?runtime_id=x%20y");
}

// The state callbacks return fixed values, so the frames can be compared whole. The runtime id
// holds a space, an ampersand and a hash on purpose: unescaped, the ampersand would split the
// query and the hash would cut it off.
TEST_F(ClientTest, RegistersAndHeartbeatsWithTheGatewayState) {
  FakeAgentService svc;
  Options o = opts(svc);
  o.AgentTypes = [] { return std::vector<std::string>{"codex", "claude"}; };
  o.BackendMetas = [] {
    // The last field is the address. It is empty for the second backend, which must make the key
    // disappear from the frame instead of appearing as an empty string.
    return std::map<std::string, router::BackendMeta>{{"codex", {"grpc", "1.0", "10.0.0.1:50051"}},
                                                      {"claude", {"cli", "2.1", ""}}};
  };
  o.ActiveRuns = [] { return 3; };
  o.RuntimeID = "a&b #c";
  o.Version = "1.2.3";
  o.HeartbeatInterval = 30ms;
  const double registers = sentCount("runtime:register");

  auto c = connect(svc, o);
  // Three frames are the registration and at least two heartbeats, so the heartbeat is seen to
  // repeat.
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.frames.size() >= 3; }));
  c->Shutdown();
  const Seen seen = svc.Snapshot();

  // The identity arrives whole as the query value.
  ASSERT_EQ(seen.targets.size(), 1u);
  EXPECT_EQ(seen.targets[0], "/ws?runtime_id=a%26b%20%23c");
  // The raw target was compared above; parsing it as well shows that a standard URL parser gets
  // the original id back from the escaped text.
  auto target = boost::urls::parse_origin_form(seen.targets[0]);
  ASSERT_TRUE(target.has_value());
  auto it = target->params().find("runtime_id");
  ASSERT_NE(it, target->params().end());
  EXPECT_EQ((*it).value, "a&b #c");

  const auto frames = seen.FramesOf(0);
  auto reg = base::ParseJSON(frames[0]);
  ASSERT_TRUE(reg.has_value());
  // Compared as parsed values, so the line breaks and spaces of the literal do not matter. The
  // substring check below looks at the raw text instead.
  EXPECT_EQ(*reg, base::Json::parse(R"({"type":"runtime:register","payload":{
      "runtime_id":"a&b #c","version":"1.2.3","supported_agent_types":["codex","claude"],
      "backends":{"claude":{"mode":"cli","version":"2.1"},
                  "codex":{"mode":"grpc","version":"1.0","addr":"10.0.0.1:50051"}}}})"));
  // Backends sorted by agent type, empty fields left out.
  EXPECT_THAT(frames[0], HasSubstr(R"("backends":{"claude":{"mode":"cli","version":"2.1"},"codex":{)"));
  // How many heartbeats arrive before Shutdown depends on timing, so the loop checks however many
  // there are; frame 0 is the registration.
  for (size_t i = 1; i < frames.size(); ++i) {
    auto hb = base::ParseJSON(frames[i]);
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ(*hb, base::Json::parse(R"({"type":"runtime:heartbeat","payload":{
        "runtime_id":"a&b #c","active_runs":3,"supported_agent_types":["codex","claude"]}})"));
  }
  EXPECT_EQ(sentCount("runtime:register"), registers + 1);

  auto connected = log_.sink().Find("wsclient: connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(base::AttrText(connected[0], "url"), svc.URL() + "?runtime_id=a%26b%20%23c");
  EXPECT_EQ(connected[0].level, base::Level::kInfo);
}

// A failed first Connect must name the failing step after the dialled URL and must not start the
// reconnect loop. The cases stop at successive points: the address, the TCP connection, the answer
// to the upgrade, and the wait for that answer.
TEST_F(ClientTest, FailedConnectReportsTheStepAndStartsNothing) {
  FakeAgentService refusing;
  refusing.SetUpgrade(FakeAgentService::Upgrade::kRefuse);
  FakeAgentService hanging;
  hanging.SetUpgrade(FakeAgentService::Upgrade::kHang);
  uint16_t closed_port;
  {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor is closed at the end of the block,
    // so nothing listens on that port afterwards and a connection to it is refused.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  const std::string closed_url = fmt::format("ws://127.0.0.1:{}/ws", closed_port);

  struct Case {
    std::string name;
    std::string url;
    std::string want;  // after "initial connect: dial <url>?runtime_id=gw-1: "
    bool prefix;
    Duration handshake_timeout = 10s;  // only the case that waits for it has a short one
  };
  const Case cases[] = {
      {"refused", closed_url, "connect: ", true},
      {"upgrade declined", refusing.URL(), "websocket: bad handshake (HTTP 503)", false},
      {"no answer", hanging.URL(), "i/o timeout", false, 150ms},
      {"scheme", "http://127.0.0.1:1/ws", "malformed ws or wss URL", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The service given here only supplies base options; its URL is replaced on the next line, so
    // just the "upgrade declined" case really reaches it.
    Options o = opts(refusing);
    o.AgentServiceWSURL = tc.url;
    o.WSHandshakeTimeout = tc.handshake_timeout;
    auto c = Client::New(o);
    auto r = c->Connect();
    ASSERT_FALSE(r.has_value());
    const std::string head = "initial connect: dial " + tc.url + "?runtime_id=gw-1: ";
    // What follows "connect: " is not fixed by this test, so for a refused connection only the
    // start of the text is compared.
    if (tc.prefix) {
      EXPECT_THAT(r.error().text(), StartsWith(head + tc.want));
    } else {
      EXPECT_EQ(r.error().text(), head + tc.want);
    }
    c->Shutdown();  // nothing to wait for
  }
  EXPECT_EQ(logCount("wsclient: reconnecting"), 0u);
  // One request in total: the declined upgrade was tried once and not repeated.
  EXPECT_EQ(refusing.Snapshot().targets.size(), 1u);
}

pb::RunMessagePayload runMessage(const std::string& run_id, int64_t seq) {
  pb::RunMessagePayload m;
  m.set_run_id(run_id);
  m.set_seq(seq);
  m.mutable_message()->set_type("text");
  return m;
}
pb::RunResultPayload runResult(const std::string& run_id, std::string status) {
  pb::RunResultPayload r;
  r.set_run_id(run_id);
  r.mutable_result()->set_status(std::move(status));
  return r;
}
// Text that does not parse gives an empty string, which equals no frame type, so the caller's
// comparison fails with a readable message.
std::string typeOf(const std::string& frame) {
  auto f = base::ParseJSON(frame);
  return f.has_value() ? (*f)["type"].get<std::string>() : "";
}
std::string runIdOf(const std::string& frame) {
  auto f = base::ParseJSON(frame);
  return f.has_value() ? (*f)["payload"].value("run_id", "") : "";
}

// Only streamed messages are refused when full; results, acknowledgements,
// dispatch errors and the register frame are always taken, in order.
TEST_F(ClientTest, FullQueueRefusesMessagesOnly) {
  // The queue is filled before Connect, when no writer exists to take frames out, so its size is
  // exactly the number of accepted frames at every step.
  FakeAgentService svc;
  auto c = Client::New(opts(svc));
  const double sent = sentCount("runtime:run_message");
  const double registers = sentCount("runtime:register");
  for (size_t i = 0; i < kOutboundQueueCapacity; ++i) {
    ASSERT_TRUE(c->SendRuntimeMessage(runMessage("r", static_cast<int64_t>(i) + 1)).has_value()) << i;
  }
  auto full = c->SendRuntimeMessage(runMessage("r", 999));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "write channel full");
  EXPECT_EQ(full.error().code(), base::ErrorCode::kQueueFull);
  // The refused message is not counted as sent; the counter moves with acceptance into the queue,
  // since nothing has been written at this point.
  EXPECT_EQ(sentCount("runtime:run_message"), sent + kOutboundQueueCapacity);

  pb::RunCancelAckPayload ack;
  ack.set_run_id("r");
  EXPECT_TRUE(c->SendRunResult(runResult("r", "completed"), "runtime:run_complete").has_value());
  EXPECT_TRUE(c->SendRunResult(runResult("f", "failed"), "runtime:run_fail").has_value());
  EXPECT_TRUE(c->SendCancelAck(ack).has_value());
  EXPECT_TRUE(c->SendError(errorPayload("unsupported_agent_type")).has_value());
  // Four frames above the capacity: these kinds are not droppable, so Push takes them without
  // looking at the size.
  EXPECT_EQ(c->QueuedFrames(), kOutboundQueueCapacity + 4);
  // The limit compares a droppable frame with the number of frames of any kind, so with capacity +
  // 4 queued a message is still refused.
  EXPECT_FALSE(c->SendRuntimeMessage(runMessage("r", 1000)).has_value());

  // The register frame follows what was queued before.
  ASSERT_TRUE(c->Connect().has_value());
  // The five frames beyond the capacity are the four answers and the registration, which a first
  // connection appends at the tail.
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.frames.size() >= kOutboundQueueCapacity + 5; }));
  c->Shutdown();
  auto frames = svc.Snapshot().FramesOf(0);
  ASSERT_EQ(frames.size(), kOutboundQueueCapacity + 5);
  for (size_t i = 0; i < kOutboundQueueCapacity; ++i) EXPECT_EQ(typeOf(frames[i]), "runtime:run_message") << i;
  std::vector<std::string> tail;
  for (size_t i = kOutboundQueueCapacity; i < frames.size(); ++i) tail.push_back(typeOf(frames[i]));
  EXPECT_THAT(tail, ElementsAre("runtime:run_complete", "runtime:run_fail", "runtime:run_cancel_ack", "runtime:error",
                                "runtime:register"));
  EXPECT_EQ(sentCount("runtime:register"), registers + 1);
}

// Runs finish faster than the writer drains the queue: the fake run manager
// below answers every dispatch from worker threads with five messages and a
// result, starting only once the last dispatch has come, and the reader is
// held inside that dispatch until all of them have sent, so nothing is
// written meanwhile. Then a cancel for every run, acknowledged on the reader
// as the run manager does.
TEST_F(ClientTest, FloodOfRunsGetsEveryResultAndAcknowledgement) {
  // 300 runs with 5 messages each make 1500 messages. Together with the 300 results they have to
  // exceed the queue capacity, or the refusals expected at the end do not happen; keep that in
  // mind when changing either number or the capacity.
  constexpr int kRuns = 300;
  constexpr int kMessages = 5;
  FakeAgentService svc;
  Options o = opts(svc);
  // The dispatch handler below may block for up to 20 s. A write deadline of 30 s outlasts that,
  // so a write pending at that moment is not ended for being late.
  o.WSWriteDeadline = 30s;
  auto c = Client::New(o);
  Client* raw = c.get();

  // One slot per run, so TrySend in the dispatch handler cannot find the queue full even though no
  // worker receives before the last dispatch.
  base::Queue<pb::RunDispatchPayload> runs(kRuns);
  std::atomic<int> finished = 0;
  std::atomic<int> refused = 0;
  std::promise<void> all_dispatched;
  // A shared future lets the four workers wait for the same event; a plain future has a single
  // consumer.
  std::shared_future<void> go = all_dispatched.get_future().share();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      go.wait();
      while (auto p = runs.Receive()) {
        // One worker handles a run from its first message to its result, and the outbound queue is
        // first in, first out, so the order checked at the end follows without any further locking
        // between workers.
        for (int seq = 1; seq <= kMessages; ++seq) {
          auto sent = raw->SendRuntimeMessage(runMessage(p->run_id(), seq));
          if (!sent) {
            EXPECT_EQ(sent.error().text(), "write channel full");
            // A refused message is counted and not retried, which is what makes the sum at the end
            // come out.
            ++refused;
          }
        }
        // Odd runs fail, even ones complete.
        const bool odd = std::stoi(p->run_id().substr(1)) % 2 == 1;
        EXPECT_TRUE(raw->SendRunResult(runResult(p->run_id(), odd ? "failed" : "completed"),
                                       odd ? "runtime:run_fail" : "runtime:run_complete")
                        .has_value());
        // Incremented after the result is queued: when the count reaches kRuns, every result is
        // already in the queue and the reader may go on.
        ++finished;
      }
    });
  }
  int dispatched = 0;
  c->OnDispatch([&](pb::RunDispatchPayload p) {
    EXPECT_TRUE(runs.TrySend(std::move(p)));
    if (++dispatched == kRuns) {
      // The promise is fulfilled once, by the last dispatch; a second set_value would throw. The
      // wait that follows keeps the handler from returning until the workers are done, so the
      // queue fills up with no writer draining it.
      all_dispatched.set_value();
      EXPECT_TRUE(base::testing::Eventually([&] { return finished == kRuns; }, 20s));
    }
  });
  c->OnCancel([&](CancelInfo info) {
    pb::RunCancelAckPayload ack;
    ack.set_run_id(info.RunID);
    EXPECT_TRUE(raw->SendCancelAck(ack).has_value());
  });
  ASSERT_TRUE(c->Connect().has_value());
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.upgraded == 1; }));  // the service can send

  for (int i = 0; i < kRuns; ++i) {
    svc.Send(fmt::format(R"({{"type":"runtime:run_dispatch","payload":{{"run_id":"r{}","agent_type":"mock"}}}})", i));
  }
  for (int i = 0; i < kRuns; ++i) {
    svc.Send(fmt::format(R"({{"type":"runtime:run_cancel","payload":{{"run_id":"r{}"}}}})", i));
  }
  // Cancels are sent after all dispatches and frames are handled in order, so the last
  // acknowledgement is also the last frame to wait for.
  const auto answered = [&](const Seen& s) {
    int n = 0;
    for (const auto& f : s.frames) n += f.data.find("\"runtime:run_cancel_ack\"") != std::string::npos;
    return n == kRuns;
  };
  // The outcome is stored and asserted only after the joins. Returning here would destroy joinable
  // threads, which ends the process.
  const bool all = svc.WaitFor(answered, 20s);
  c->Shutdown();
  // If some dispatches did not arrive, the workers still wait for the promise, and the joins below
  // would hang. It is set after Shutdown, when the handler no longer runs and cannot set it too.
  if (dispatched < kRuns) all_dispatched.set_value();
  // Closing the queue ends the Receive loop of each worker.
  runs.Close();
  for (auto& t : workers) t.join();
  ASSERT_TRUE(all) << svc.Snapshot().frames.size() << " frames";

  // Per run: its messages in order, then exactly one terminal frame of the
  // right type; nothing of it after that but the acknowledgement.
  struct PerRun {
    int64_t last_seq = 0;
    int terminal = 0;
    int acks = 0;
    bool late_message = false;
  };
  std::map<std::string, PerRun> per_run;
  int messages = 0;
  for (const auto& frame : svc.Snapshot().FramesOf(0)) {
    const std::string type = typeOf(frame);
    if (type == "runtime:register") continue;
    PerRun& r = per_run[runIdOf(frame)];
    if (type == "runtime:run_message") {
      ++messages;
      auto f = base::ParseJSON(frame);
      // The protobuf JSON mapping writes 64-bit integers as strings, so the sequence number is
      // read as text and converted.
      const int64_t seq = std::stoll((*f)["payload"]["seq"].get<std::string>());
      // Greater, not greater by one: refused messages leave gaps, so a run may show 1, 2, 5.
      EXPECT_GT(seq, r.last_seq) << frame;
      r.last_seq = seq;
      r.late_message = r.late_message || r.terminal > 0;
    } else if (type == "runtime:run_complete" || type == "runtime:run_fail") {
      ++r.terminal;
      const bool odd = std::stoi(runIdOf(frame).substr(1)) % 2 == 1;
      EXPECT_EQ(type, odd ? "runtime:run_fail" : "runtime:run_complete") << frame;
    } else if (type == "runtime:run_cancel_ack") {
      ++r.acks;
    } else {
      ADD_FAILURE() << frame;
    }
  }
  // A run whose five messages were all refused still appears here, because its result and its
  // acknowledgement are always taken.
  ASSERT_EQ(per_run.size(), static_cast<size_t>(kRuns));
  for (const auto& [id, r] : per_run) {
    EXPECT_EQ(r.terminal, 1) << id;
    EXPECT_EQ(r.acks, 1) << id;
    EXPECT_FALSE(r.late_message) << id;
  }
  // The queue was full for a while: some messages were refused, none lost
  // once taken.
  EXPECT_GT(refused.load(), 0);
  // Each of the 1500 messages was either refused at the call or arrived at the service; a smaller
  // sum would mean that an accepted message was lost.
  EXPECT_EQ(messages + refused.load(), kRuns * kMessages);
}

// The byte 0xFF cannot occur in valid UTF-8, so the payload has no JSON form. The error must come
// before the push: neither the queue nor the sent counter changes.
TEST_F(ClientTest, FramesThatCannotBeEncodedAreNotQueued) {
  FakeAgentService svc;
  auto c = Client::New(opts(svc));
  pb::RunMessagePayload m;
  m.set_run_id("r");
  m.mutable_message()->set_content("bad \xff byte");
  const double sent = sentCount("runtime:run_message");
  auto r = c->SendRuntimeMessage(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), StartsWith("marshal payload: "));
  EXPECT_EQ(c->QueuedFrames(), 0u);
  EXPECT_EQ(sentCount("runtime:run_message"), sent);
}

// A dispatched run answered the way the run manager answers a mock run: five
// messages and one result, then a cancel in a binary frame.
TEST_F(ClientTest, DispatchedRunStreamsItsMessagesAndResult) {
  FakeAgentService svc;
  std::vector<pb::RunDispatchPayload> dispatched;
  std::vector<CancelInfo> cancels;
  // Guards the two vectors, which the callbacks fill on the client's side while the test thread
  // reads them at the end.
  std::mutex mu;
  Client* raw = nullptr;
  auto c = Client::New(opts(svc));
  raw = c.get();
  c->OnDispatch([&](pb::RunDispatchPayload p) {
    {
      std::lock_guard lock(mu);
      dispatched.push_back(p);
    }
    for (int i = 1; i <= 5; ++i) {
      pb::RunMessagePayload m;
      m.set_run_id(p.run_id());
      m.set_seq(i);
      m.mutable_message()->set_type("text");
      m.mutable_message()->set_content(fmt::format("chunk {}", i));
      // An ASSERT inside the lambda returns from the lambda only; the failure is recorded and the
      // test body goes on to its own waits.
      ASSERT_TRUE(raw->SendRuntimeMessage(m).has_value());
    }
    pb::RunResultPayload res;
    res.set_run_id(p.run_id());
    res.mutable_result()->set_status("completed");
    res.mutable_result()->set_output("done");
    res.mutable_result()->set_duration_ms(42);
    ASSERT_TRUE(raw->SendRunResult(res, "runtime:run_complete").has_value());
  });
  c->OnCancel([&](CancelInfo info) {
    {
      std::lock_guard lock(mu);
      cancels.push_back(info);
    }
    pb::RunCancelAckPayload ack;
    ack.set_run_id(info.RunID);
    ack.set_accepted(true);
    ASSERT_TRUE(raw->SendCancelAck(ack).has_value());
  });
  ASSERT_TRUE(c->Connect().has_value());
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.upgraded == 1; }));  // the service can send

  // The dispatch uses lowerCamelCase names and the cancel the original snake_case ones. The
  // protobuf JSON mapping accepts both on input, while the frames sent out use snake_case.
  svc.Send(R"({"type":"runtime:run_dispatch","payload":{"runId":"r1","agentType":"mock","params":{"query":"hi"}}})");
  svc.Send(R"({"type":"runtime:run_cancel","payload":{"run_id":"r1","session_id":"s1","reason":"user"}})",
           /*binary=*/true);
  // Eight frames: the registration, five messages, the result and the acknowledgement.
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.frames.size() >= 8; }));
  c->Shutdown();

  auto frames = svc.Snapshot().FramesOf(0);
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_TRUE(isRegister(frames[0]));
  for (int i = 1; i <= 5; ++i) {
    // Compared as raw text to pin key order and number format: seq is a 64-bit field and so
    // appears in quotes. The index is passed twice, once for seq and once for the chunk text.
    EXPECT_EQ(frames[i], fmt::format(R"({{"type":"runtime:run_message","payload":{{"run_id":"r1","seq":"{}",)"
                                     R"("message":{{"type":"text","content":"chunk {}"}}}}}})",
                                     i, i));
  }
  EXPECT_EQ(frames[6], R"({"type":"runtime:run_complete","payload":{"run_id":"r1","result":)"
                       R"({"status":"completed","output":"done","duration_ms":"42"}}})");
  EXPECT_EQ(frames[7], R"({"type":"runtime:run_cancel_ack","payload":{"run_id":"r1","accepted":true}})");

  std::lock_guard lock(mu);
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].run_id(), "r1");
  EXPECT_EQ(dispatched[0].agent_type(), "mock");
  EXPECT_EQ(dispatched[0].params().query(), "hi");
  EXPECT_THAT(cancels, ElementsAre(CancelInfo{"r1", "s1", "user"}));
}

TEST_F(ClientTest, OddInboundFramesAreRefusedOrIgnored) {
  FakeAgentService svc;
  struct Case {
    std::string frame;
    std::string warn;  // WARN message expected, "" for none
  };
  // Three outcomes are covered. A broken envelope, whether not JSON or with a type that is no
  // string, is logged and answered with an error frame. A known type with a bad payload is logged
  // but gets no answer. The last three must give no warning: a heartbeat acknowledgement with an
  // odd payload, an unknown type and a valid register acknowledgement.
  const Case cases[] = {
      {"hello", "wsclient: failed to parse envelope"},
      {R"({"type":5,"payload":{}})", "wsclient: failed to parse envelope"},
      {R"({"type":"runtime:run_dispatch","payload":{"run_id":"x","bogus":1}})",
       "wsclient: failed to parse run_dispatch"},
      {R"({"type":"runtime:run_dispatch"})", "wsclient: failed to parse run_dispatch"},
      {R"({"type":"runtime:run_cancel","payload":null})", "wsclient: failed to parse run_cancel"},
      {R"({"type":"runtime:register_ack","payload":{"status":1}})", "wsclient: failed to parse register_ack"},
      {R"({"type":"runtime:heartbeat_ack","payload":"not an object"})", ""},
      {R"({"type":"runtime:frobnicate","payload":{}})", ""},
      {R"({"type":"runtime:register_ack","payload":{"status":"ok"}})", ""},
  };
  std::vector<std::string> dispatched;
  std::vector<std::string> acks;
  std::mutex mu;
  auto c = Client::New(opts(svc));
  Client* raw = c.get();
  c->OnDispatch([&](pb::RunDispatchPayload p) {
    std::lock_guard lock(mu);
    dispatched.push_back(p.run_id());
    if (p.run_id() == "sentinel") (void)raw->SendError(errorPayload("sentinel"));
  });
  c->OnRegisterAck([&](pb::RegisterAckPayload p) {
    std::lock_guard lock(mu);
    acks.push_back(p.status());
  });
  const double invalid = errorCount("invalid_frame");
  const double unknown = receivedCount("runtime:frobnicate");
  const double hb_acks = receivedCount("runtime:heartbeat_ack");
  ASSERT_TRUE(c->Connect().has_value());
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.upgraded == 1; }));  // the service can send

  for (const Case& tc : cases) svc.Send(tc.frame);
  // Frames are handled in order, so once the sentinel's answer arrives every
  // answer to the frames before it has arrived too.
  svc.Send(R"({"type":"runtime:run_dispatch","payload":{"run_id":"sentinel"}})");
  ASSERT_TRUE(
      svc.WaitFor([](const Seen& s) { return !s.frames.empty() && s.frames.back().data == errorFrame("sentinel"); }));
  c->Shutdown();

  auto frames = svc.Snapshot().FramesOf(0);
  // The registration, one answer for each of the two broken envelopes, and the sentinel's answer.
  // A fifth frame would mean that a bad payload was answered as well.
  ASSERT_EQ(frames.size(), 4u);
  for (int i : {1, 2}) {
    auto f = base::ParseJSON(frames[i]);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)["type"], "runtime:error");
    EXPECT_EQ((*f)["payload"]["code"], "invalid_frame");
    EXPECT_THAT((*f)["payload"]["message"].get<std::string>(), StartsWith("failed to parse envelope: "));
    // Without a readable envelope there is no run to name, so the field must be absent rather than
    // empty.
    EXPECT_FALSE((*f)["payload"].contains("run_id"));
  }

  std::vector<std::string> want_warns;
  for (const Case& tc : cases) {
    if (!tc.warn.empty()) want_warns.push_back(tc.warn);
  }
  std::vector<std::string> got_warns;
  for (const auto& r : log_.sink().Records()) {
    if (r.level == base::Level::kWarn) got_warns.push_back(r.msg);
  }
  // Compares the whole list of warnings, so their order counts, and any extra warning from the
  // client fails the test too.
  EXPECT_EQ(got_warns, want_warns);
  auto unknown_logs = log_.sink().Find("wsclient: unknown frame type");
  ASSERT_EQ(unknown_logs.size(), 1u);
  EXPECT_EQ(unknown_logs[0].level, base::Level::kDebug);
  EXPECT_EQ(base::AttrText(unknown_logs[0], "type"), "runtime:frobnicate");
  auto ack_logs = log_.sink().Find("wsclient: register ack");
  ASSERT_EQ(ack_logs.size(), 1u);
  EXPECT_EQ(base::AttrText(ack_logs[0], "status"), "ok");

  // Only the two broken envelopes count under this code; payloads that failed to parse do not.
  EXPECT_EQ(errorCount("invalid_frame"), invalid + 2);
  EXPECT_EQ(receivedCount("runtime:frobnicate"), unknown + 1);
  EXPECT_EQ(receivedCount("runtime:heartbeat_ack"), hb_acks + 1);
  std::lock_guard lock(mu);
  EXPECT_THAT(dispatched, ElementsAre("sentinel"));
  EXPECT_THAT(acks, ElementsAre("ok"));
}

// A grace period of 0 acts as 60 s: the short outage below stays within it.
TEST_F(ClientTest, OutageWithinGraceSendsQueuedFramesBeforeRegistering) {
  FakeAgentService svc;
  Options o = opts(svc);
  o.DisconnectGracePeriod = Duration::zero();
  int disconnects = 0;
  auto c = Client::New(o);
  c->OnDisconnect([&] { ++disconnects; });
  ASSERT_TRUE(c->Connect().has_value());
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.frames.size() == 1; }));
  // Read after the first connection, so the difference below covers the outage alone.
  const double reconnects = metrics::ReconnectsTotal().Value();

  // Set before the drop. The other way round, the first retry, due after about 20 ms, could be
  // accepted and the outage would be over before anything was queued.
  svc.SetUpgrade(FakeAgentService::Upgrade::kRefuse);
  svc.Drop();
  ASSERT_TRUE(waitLog("wsclient: reconnect failed"));
  EXPECT_EQ(metrics::WSConnected().Value(), 0);
  // The failed attempt has been logged by now, so both frames are queued with no connection to
  // take them.
  ASSERT_TRUE(c->SendError(errorPayload("a")).has_value());
  ASSERT_TRUE(c->SendError(errorPayload("b")).has_value());
  svc.SetUpgrade(FakeAgentService::Upgrade::kAccept);

  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.FramesOf(1).size() >= 3; }));
  ASSERT_TRUE(waitLog("wsclient: reconnected"));
  EXPECT_EQ(metrics::WSConnected().Value(), 1);
  c->Shutdown();

  auto frames = svc.Snapshot().FramesOf(1);
  ASSERT_EQ(frames.size(), 3u);
  // Within the grace period the registration is appended at the tail, so frames queued during the
  // outage come out ahead of it in their original order.
  EXPECT_EQ(frames[0], errorFrame("a"));
  EXPECT_EQ(frames[1], errorFrame("b"));
  EXPECT_TRUE(isRegister(frames[2]));
  EXPECT_EQ(disconnects, 0);
  EXPECT_EQ(logCount("wsclient: connection lost"), 1u);
  EXPECT_EQ(logCount("wsclient: grace period expired, failing in-flight runs"), 0u);
  // At least two attempts, the failed one and the one that succeeded. More may have been refused
  // before the service accepted again, hence no exact number.
  EXPECT_GE(metrics::ReconnectsTotal().Value(), reconnects + 2);
}

// The register frame is never refused: a queue filled during the outage is
// written first, then the registration.
TEST_F(ClientTest, OutageWithAFullQueueStillRegisters) {
  FakeAgentService svc;
  Options o = opts(svc);
  o.DisconnectGracePeriod = 60s;
  int disconnects = 0;
  auto c = Client::New(o);
  c->OnDisconnect([&] { ++disconnects; });
  ASSERT_TRUE(c->Connect().has_value());
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.frames.size() == 1; }));

  svc.SetUpgrade(FakeAgentService::Upgrade::kRefuse);
  svc.Drop();
  ASSERT_TRUE(waitLog("wsclient: reconnect failed"));
  ASSERT_TRUE(c->SendRunResult(runResult("r0", "completed"), "runtime:run_complete").has_value());
  int64_t queued = 0;
  while (c->SendRuntimeMessage(runMessage("r1", queued + 1)).has_value()) ++queued;
  // The result queued first occupies one slot, and the limit counts frames of any kind, so one
  // message fewer than the capacity fits.
  EXPECT_EQ(queued, static_cast<int64_t>(kOutboundQueueCapacity) - 1);
  svc.SetUpgrade(FakeAgentService::Upgrade::kAccept);

  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.FramesOf(1).size() >= kOutboundQueueCapacity + 1; }, 10s));
  ASSERT_TRUE(waitLog("wsclient: reconnected"));
  c->Shutdown();
  auto frames = svc.Snapshot().FramesOf(1);
  ASSERT_EQ(frames.size(), kOutboundQueueCapacity + 1);
  EXPECT_EQ(typeOf(frames[0]), "runtime:run_complete");
  for (size_t i = 1; i < kOutboundQueueCapacity; ++i) EXPECT_EQ(typeOf(frames[i]), "runtime:run_message") << i;
  EXPECT_TRUE(isRegister(frames.back()));
  EXPECT_EQ(disconnects, 0);
  // Reconnecting must not fail because the queue was full: the registration is pushed without
  // regard to the capacity.
  for (const auto& r : log_.sink().Find("wsclient: reconnect failed")) {
    EXPECT_THAT(base::AttrText(r, "err"), ::testing::Not(HasSubstr("write channel full")));
  }
}

// Past the grace period the stale messages are discarded, the register frame
// goes first, and every result and answer still queued follows it: those
// queued during the outage, the failed runs' results of the disconnect hook
// and a frame queued while the register frame was being built.
TEST_F(ClientTest, OutagePastGraceFailsRunsOnceAndRegistersFirst) {
  constexpr int kFailed = 20;
  FakeAgentService svc;
  Options o = opts(svc);
  // Long enough for the frames below to be queued within it.
  o.DisconnectGracePeriod = 500ms;
  // The attempt at the grace comes long before the first delay would end.
  o.ReconnectInitial = 2s;
  // The grace period of 500 ms ends well inside this 2 s delay, so an attempt shortly after its
  // end can only come from the grace timer. The last check depends on that gap.
  o.ReconnectMax = 2s;
  // For a back-off of 2 s the spread is 400 ms and the range 800 ms; half of it cancels the
  // subtracted spread, giving exactly 2 s.
  o.Jitter = [](int64_t n) { return n / 2; };  // the delay equals the back-off
  std::atomic<int> disconnects = 0;
  // A sender that queues a frame while the register frame of the new
  // connection is being built (after the queue was emptied): it must not get
  // ahead of the registration.
  std::atomic<int> registers = 0;
  Client* raw = nullptr;
  o.AgentTypes = [&] {
    // The first call belongs to the initial connection, the second to the reconnection. The frame
    // is therefore in the queue before the registration is, and the registration has to be put in
    // front of it.
    if (++registers == 2) {
      EXPECT_TRUE(raw->SendError(errorPayload("racing")).has_value());
    }
    return std::vector<std::string>{"mock"};
  };
  auto c = Client::New(o);
  raw = c.get();
  c->OnDisconnect([&] {
    ++disconnects;
    // What the run manager does: the failed runs' results go into the queue.
    for (int i = 0; i < kFailed; ++i) {
      pb::RunResultPayload res = runResult(fmt::format("f{}", i), "failed");
      res.mutable_result()->set_error("upstream connection lost");
      // The queue is still full of messages here, yet the push succeeds because results are not
      // droppable.
      EXPECT_TRUE(raw->SendRunResult(res, "runtime:run_fail").has_value());
    }
  });
  ASSERT_TRUE(c->Connect().has_value());
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.frames.size() == 1; }));

  svc.SetUpgrade(FakeAgentService::Upgrade::kRefuse);
  svc.Drop();
  ASSERT_TRUE(waitLog("wsclient: reconnecting"));
  ASSERT_TRUE(c->SendError(errorPayload("a")).has_value());
  // Fills what is left of the queue. The frame queued above holds a slot, so the last message is
  // refused, and the result of the call is ignored for that reason.
  for (size_t i = 0; i < kOutboundQueueCapacity; ++i) (void)c->SendRuntimeMessage(runMessage("r1", 1));
  ASSERT_TRUE(c->SendRunResult(runResult("r1", "completed"), "runtime:run_complete").has_value());
  // Two failures: the attempt made when the grace period ended and the next regular one. By then
  // the disconnect hook has run, and the check below shows that a further failure does not run it
  // again.
  ASSERT_TRUE(waitLog("wsclient: reconnect failed", 2));
  EXPECT_EQ(disconnects.load(), 1);
  svc.SetUpgrade(FakeAgentService::Upgrade::kAccept);
  ASSERT_TRUE(waitLog("wsclient: reconnected"));
  ASSERT_TRUE(c->SendError(errorPayload("after")).has_value());
  // Twenty failed results plus the registration, the two frames kept from the outage, the racing
  // frame and the one sent after reconnecting make 25. None of the queued messages is among them.
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.FramesOf(1).size() >= kFailed + 5; }));
  c->Shutdown();

  auto frames = svc.Snapshot().FramesOf(1);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFailed + 5));
  EXPECT_TRUE(isRegister(frames[0]));
  EXPECT_EQ(frames[1], errorFrame("a"));
  EXPECT_EQ(typeOf(frames[2]), "runtime:run_complete");
  for (int i = 0; i < kFailed; ++i) {
    EXPECT_EQ(frames[3 + i], fmt::format(R"({{"type":"runtime:run_fail","payload":{{"run_id":"f{}","result":)"
                                         R"({{"status":"failed","error":"upstream connection lost"}}}}}})",
                                         i));
  }
  EXPECT_EQ(frames[kFailed + 3], errorFrame("racing"));
  EXPECT_EQ(frames[kFailed + 4], errorFrame("after"));
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(registers.load(), 2);

  // The grace timer makes an attempt at once instead of waiting for the delay.
  auto grace = log_.sink().Find("wsclient: grace period expired, failing in-flight runs");
  ASSERT_EQ(grace.size(), 1u);
  EXPECT_EQ(grace[0].level, base::Level::kWarn);
  auto failed = log_.sink().Find("wsclient: reconnect failed");
  ASSERT_GE(failed.size(), 1u);
  // The outage was at most about 500 ms old when the grace period ended, so an attempt that waited
  // for the regular 2 s delay would come some 1.5 s later and miss this bound.
  EXPECT_LT(failed[0].time - grace[0].time, 1s);
}

TEST_F(ClientTest, BackoffDoublesToTheMaximumAndRestartsAfterReconnecting) {
  FakeAgentService svc;
  Options o = opts(svc);
  o.ReconnectInitial = 10ms;
  o.ReconnectMax = 40ms;
  std::vector<int64_t> ranges;
  std::mutex mu;
  o.Jitter = [&](int64_t n) {
    std::lock_guard lock(mu);
    ranges.push_back(n);
    return n / 2;  // the delay equals the back-off
  };
  auto c = Client::New(o);
  ASSERT_TRUE(c->Connect().has_value());
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.frames.size() == 1; }));

  svc.SetUpgrade(FakeAgentService::Upgrade::kRefuse);
  svc.Drop();
  // Five announced delays show the doubling and then the maximum being held, before the service
  // accepts again.
  ASSERT_TRUE(waitLog("wsclient: reconnecting", 5));
  svc.SetUpgrade(FakeAgentService::Upgrade::kAccept);
  ASSERT_TRUE(waitLog("wsclient: reconnected"));
  // Waits until the service has the second connection, so the next drop hits it and not the one
  // already gone.
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.upgraded == 2; }));
  // The number of records so far is also the index of the first record of the second outage, where
  // the back-off must be 10ms again.
  const size_t first_outage = logCount("wsclient: reconnecting");
  svc.Drop();
  ASSERT_TRUE(waitLog("wsclient: reconnected", 2));
  c->Shutdown();

  auto logs = log_.sink().Find("wsclient: reconnecting");
  const std::vector<Duration> want = {10ms, 20ms, 40ms, 40ms, 40ms};
  // Strictly more than five, since the second outage adds at least one record.
  ASSERT_GT(logs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(durationAttr(logs[i], "backoff"), want[i]) << i;
    EXPECT_EQ(durationAttr(logs[i], "delay"), want[i]) << i;
  }
  EXPECT_EQ(durationAttr(logs[first_outage], "backoff"), 10ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(ranges[0], 4'000'000);  // 2 * (10ms / 5)
  // The third back-off is 40 ms: a fifth is 8 ms, and twice that is 16'000'000 ns.
  EXPECT_EQ(ranges[2], 16'000'000);
}

TEST_F(ClientTest, ServerCloseIsEchoedLoggedAndLeadsToReconnection) {
  FakeAgentService svc;
  auto c = connect(svc, opts(svc));
  // Codes from 4000 to 4999 are left to applications by the WebSocket protocol, so this value
  // cannot be mistaken for one the library sets itself.
  svc.Close(4001, "bye");
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) {
    auto f = s.FramesOf(1);
    return !f.empty() && isRegister(f[0]);
  }));
  c->Shutdown();

  auto closed = log_.sink().Find("wsclient: server closed connection");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, base::Level::kWarn);
  EXPECT_EQ(base::AttrText(closed[0], "code"), "4001");
  EXPECT_EQ(base::AttrText(closed[0], "text"), "bye");
  const Seen seen = svc.Snapshot();
  // At least one, because the client's own Shutdown closes the second connection and may add its
  // code after the first.
  ASSERT_GE(seen.close_codes.size(), 1u);
  EXPECT_EQ(seen.close_codes[0], 4001);  // the reply carries the same code
}

// Runs the same traffic twice; the sole difference is whether the service answers pings. This
// separates pongs from data frames as the thing that keeps a connection alive.
TEST_F(ClientTest, OnlyPongsKeepTheReadDeadline) {
  struct Case {
    bool service_reads;  // a service that reads answers pings
    bool want_timeout;
  };
  for (const Case tc : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(tc.service_reads);
    // Both rounds share the fixture's log; without this the timeout record of the first round
    // would fail the second.
    log_.sink().Clear();
    FakeAgentService svc;
    svc.SetReading(tc.service_reads);
    Options o = opts(svc);
    // A pong has 500ms to come back before the deadline passes.
    o.WSReadDeadline = 600ms;
    o.WSPingPeriod = 100ms;
    // A delay longer than the test keeps a second connection from starting, so the counts below
    // belong to a single one.
    o.ReconnectInitial = o.ReconnectMax = 10s;
    const double timeouts = errorCount("ws_read_timeout");
    auto c = Client::New(o);
    ASSERT_TRUE(c->Connect().has_value());
    const auto connected = std::chrono::steady_clock::now();
    // Data frames keep arriving all the time, for twice the read deadline;
    // they do not move the deadline.
    while (std::chrono::steady_clock::now() - connected < 1200ms) {
      svc.Send(R"({"type":"runtime:heartbeat_ack","payload":{}})");
      std::this_thread::sleep_for(50ms);
    }
    const std::string msg = "wsclient: read deadline exceeded, possible half-open connection";
    if (tc.want_timeout) {
      ASSERT_TRUE(waitLog(msg));
      auto rec = log_.sink().Find(msg);
      EXPECT_EQ(rec[0].level, base::Level::kWarn);
      EXPECT_EQ(base::AttrText(rec[0], "err"), "i/o timeout");
      EXPECT_EQ(errorCount("ws_read_timeout"), timeouts + 1);
      // A missed deadline has its own message and must not also be reported as a plain lost
      // connection or as a failed ping, although closing the socket makes pending operations fail.
      EXPECT_EQ(logCount("wsclient: connection lost"), 0u);
      EXPECT_EQ(logCount("wsclient: ping failed"), 0u);
    } else {
      EXPECT_EQ(logCount(msg), 0u);
      EXPECT_GE(svc.Snapshot().pings, 2);
      EXPECT_EQ(svc.Snapshot().upgraded, 1);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 1200ms);
    c->Shutdown();
  }
}

TEST_F(ClientTest, StalledWriteEndsTheConnectionAtTheWriteDeadline) {
  FakeAgentService svc;
  // A service that does not read lets the TCP buffers fill up, after which the client's write
  // cannot finish.
  svc.SetReading(false);
  Options o = opts(svc);
  o.WSWriteDeadline = 200ms;
  o.ReconnectInitial = o.ReconnectMax = 10s;
  auto c = Client::New(o);
  ASSERT_TRUE(c->Connect().has_value());
  // Far more than the socket buffers hold, so a write blocks.
  pb::ErrorPayload big = errorPayload("big");
  big.set_message(std::string(1 << 20, 'x'));
  // Error frames are always accepted, so all six, about 6 MiB together, reach the queue.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(c->SendError(big).has_value());
  ASSERT_TRUE(waitLog("wsclient: write failed"));
  auto rec = log_.sink().Find("wsclient: write failed");
  EXPECT_EQ(rec[0].level, base::Level::kError);
  EXPECT_EQ(base::AttrText(rec[0], "err"), "i/o timeout");
  EXPECT_TRUE(waitLog("wsclient: reconnecting"));
  c->Shutdown();
}

// A write that fails never completed its message: a result goes out first on
// the next connection, a streamed message is lost.
TEST_F(ClientTest, AResultWhoseWriteFailedGoesOutFirstOnTheNextConnection) {
  struct Case {
    std::string name;
    bool result;
  };
  for (const Case& tc : {Case{"result", true}, Case{"message", false}}) {
    SCOPED_TRACE(tc.name);
    FakeAgentService svc;
    svc.SetReading(false);
    Options o = opts(svc);
    // Zero turns the write deadline off, so the drop below is what ends the write and not a timer.
    o.WSWriteDeadline = Duration::zero();  // the service ends the write below
    auto c = Client::New(o);
    ASSERT_TRUE(c->Connect().has_value());
    ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.upgraded == 1; }));  // the service can drop it
    // More than the socket buffers hold, so the write stays in progress.
    const std::string big(8 << 20, 'x');
    if (tc.result) {
      pb::RunResultPayload res = runResult("r1", "completed");
      res.mutable_result()->set_output(big);
      ASSERT_TRUE(c->SendRunResult(res, "runtime:run_complete").has_value());
    } else {
      pb::RunMessagePayload m = runMessage("r1", 1);
      m.mutable_message()->set_content(big);
      ASSERT_TRUE(c->SendRuntimeMessage(m).has_value());
    }
    // An empty queue means that the writer has taken the frame. Dropping earlier would test a
    // frame that was still queued, not one cut off in mid-write.
    ASSERT_TRUE(base::testing::Eventually([&] { return c->QueuedFrames() == 0; }));  // in the writer's hands
    svc.SetReading(true);                                                            // for the next connection
    // Cuts the write before the frame is whole. The queue's Requeue rule then decides: a result
    // goes back to the head, and a droppable frame that was cut is left out.
    svc.Drop();
    ASSERT_TRUE(svc.WaitFor(
        [](const Seen& s) {
          auto f = s.FramesOf(1);
          return !f.empty() && isRegister(f.back());
        },
        20s));
    c->Shutdown();
    auto frames = svc.Snapshot().FramesOf(1);
    if (tc.result) {
      // The result, put back at the head, and then the registration behind it. For the streamed
      // message only the registration remains.
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_TRUE(frames[0].starts_with(R"({"type":"runtime:run_complete","payload":{"run_id":"r1",)"));
      // Longer than the output alone, so the frame was sent again from its beginning and not
      // continued from where the write broke off.
      EXPECT_GT(frames[0].size(), big.size());
    } else {
      EXPECT_EQ(frames.size(), 1u);
    }
  }
}

TEST_F(ClientTest, ShutdownClosesNormallyAndSendsNothingAfterwards) {
  FakeAgentService svc;
  auto c = connect(svc, opts(svc));
  c->Shutdown();
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.ended == 1; }));
  Seen seen = svc.Snapshot();
  EXPECT_THAT(seen.close_codes, ElementsAre(1000));
  EXPECT_THAT(seen.close_reasons, ElementsAre(""));

  // Still accepted into the queue, never written.
  EXPECT_TRUE(c->SendError(errorPayload("late")).has_value());
  // A frame that must not arrive gives nothing to wait for, so the test allows a short time for a
  // stray one.
  std::this_thread::sleep_for(50ms);
  // The single frame is the registration from the start.
  EXPECT_EQ(svc.Snapshot().frames.size(), 1u);
  EXPECT_EQ(logCount("wsclient: connection lost"), 0u);
  EXPECT_EQ(logCount("wsclient: reconnecting"), 0u);
  c->Shutdown();  // once is enough; a second call returns at once
}

TEST_F(ClientTest, ShutdownAbortsADialInProgress) {
  FakeAgentService svc;
  Options o = opts(svc);
  // Far longer than the bound checked below, so a Shutdown that merely waited for the handshake to
  // time out would fail the test.
  o.WSHandshakeTimeout = 30s;
  auto c = connect(svc, o);
  svc.SetUpgrade(FakeAgentService::Upgrade::kHang);
  svc.Drop();
  // The second request has arrived and is not being answered, so the client is in the middle of
  // its dial when Shutdown is called.
  ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.targets.size() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  c->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A dial ended by Shutdown is not a failed attempt and must not be logged as one.
  EXPECT_EQ(logCount("wsclient: reconnect failed"), 0u);
}

// TLS: the chain and the host name are checked and SNI is sent.
TEST_F(ClientTest, SecureConnectionsVerifyTheServer) {
  const testing::CertPair localhost = testing::MakeSelfSignedCert("DNS:localhost");
  const std::string ca_file = ::testing::TempDir() + "wsclient_test_ca.pem";
  { std::ofstream(ca_file) << localhost.cert_pem; }
  struct Case {
    std::string name;
    bool trusted;
    std::string host;
    std::string want_err;  // "" for success
  };
  // The second case reaches the same kind of server with its certificate trusted, but by an
  // address the certificate does not name, so the host check alone rejects it. In the third the
  // name matches and the chain alone fails.
  const Case cases[] = {
      {"trusted", true, "localhost", ""},
      {"wrong host", true, "127.0.0.1", "tls handshake: certificate verify failed"},
      {"untrusted", false, "localhost", "tls handshake: certificate verify failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeAgentService svc(&localhost);
    if (tc.trusted) {
      // OpenSSL takes its default CA file from this variable. It is set before the client is
      // created, so whenever the client loads its certificates it finds the right value for the
      // case.
      setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    Options o = opts(svc);
    o.AgentServiceWSURL = svc.URL("/ws", tc.host);
    auto c = Client::New(o);
    auto r = c->Connect();
    if (tc.want_err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      ASSERT_TRUE(svc.WaitFor([](const Seen& s) { return s.frames.size() == 1; }));
      EXPECT_TRUE(isRegister(svc.Snapshot().frames[0].data));
      EXPECT_THAT(svc.Snapshot().server_names, ElementsAre("localhost"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().text(), HasSubstr(tc.want_err));
      // No upgrade request was seen: the handshake fails first, so the runtime id in the query is
      // not sent to a server that could not be verified.
      EXPECT_TRUE(svc.Snapshot().targets.empty());
    }
    c->Shutdown();
  }
  // The environment belongs to the whole process, so the variable is removed again for the tests
  // that follow.
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace corvane::wsclient
