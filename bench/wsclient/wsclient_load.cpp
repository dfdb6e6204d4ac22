// Load driver for the agent-service WebSocket client.
//
// An in-process agent service on 127.0.0.1 dispatches runs as fast as the
// client takes them, keeping a fixed number in flight. On the gateway side a
// fake run manager answers every dispatched run with five "runtime:run_message"
// frames and one "runtime:run_complete", sent through the client from a small
// worker pool (the run manager sends from run threads, not from the client's
// own thread). The service counts the frames that come back and times each
// run from its dispatch to its "runtime:run_complete".
//
// The same frames then go through a bare Beast client (no queue, no encoding,
// one thread) against the same service: that is the ceiling the client is
// compared with.
//
// Every scenario runs in a child process of its own, so that the peak
// resident memory reported is that scenario's. Each is bounded in runs and in
// time and stops by itself.
//
//   wsclient_load [runs per scenario, default 20000] [gateway|bare|all] [in flight]
// The last two pick a single scenario (for profiling).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "server/internal/gateway/wsclient/client.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace corvane;

constexpr auto kTok = net::experimental::as_tuple(net::use_awaitable);
constexpr auto kScenarioTimeLimit = 30s;
constexpr int kMessagesPerRun = 5;
constexpr int kRepeats = 3;
constexpr std::string_view kCompletePrefix = R"({"type":"runtime:run_complete","payload":{"run_id":"run-)";
constexpr std::string_view kDispatchRunPrefix = R"({"type":"runtime:run_dispatch","payload":{"run_id":"run-)";

std::string dispatchFrame(int run) {
  return fmt::format(R"({{"type":"runtime:run_dispatch","payload":{{"run_id":"run-{}","agent_type":"mock",)"
                     R"("params":{{"query":"hello"}}}}}})",
                     run);
}

// The client's write policy, used by the service and the bare client too:
// while frames wait behind the one being written, TCP_CORK packs them into
// full segments; the last of a run, or every 64th, flushes.
class Cork {
 public:
  explicit Cork(tcp::socket& s) : s_(s) {}
  void Before(bool more) {
    if (more && !on_) set(true), n_ = 0;
  }
  void After(bool more) {
    if (on_ && (!more || ++n_ >= 64)) set(false);
  }

 private:
  void set(bool on) {
    on_ = on;
    const int v = on ? 1 : 0;
    (void)::setsockopt(s_.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }
  tcp::socket& s_;
  bool on_ = false;
  int n_ = 0;
};

// Writes the frames of `out` in order, corking the socket while more wait,
// and parks on `wake` when `out` is empty until `done`.
template <class Stream>
net::awaitable<void> writeFrames(Stream& ws, std::deque<std::string>& out, const bool& done, bool& parked,
                                 net::steady_timer& wake) {
  Cork cork(beast::get_lowest_layer(ws).socket());
  for (;;) {
    while (!out.empty()) {
      std::string frame = std::move(out.front());
      out.pop_front();
      cork.Before(!out.empty());
      if (auto [ec, n] = co_await ws.async_write(net::buffer(frame), kTok); ec) co_return;
      cork.After(!out.empty());
    }
    if (done) co_return;
    parked = true;
    wake.expires_at(Clock::time_point::max());
    (void)co_await wake.async_wait(kTok);
    parked = false;
  }
}

// The run number after `prefix` in `frame`, or -1.
int runNumber(std::string_view frame, std::string_view prefix) {
  if (!frame.starts_with(prefix)) return -1;
  int n = -1;
  const char* begin = frame.data() + prefix.size();
  std::from_chars(begin, frame.data() + frame.size(), n);
  return n;
}

// The agent service: one connection at a time; keeps `window` runs in flight
// until `total` have completed or the time limit has passed.
class LoadService {
 public:
  LoadService(int total, int window)
      : total_(total), window_(window), acceptor_(io_), dispatched_at_(total), latency_(total, -1) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(io_, serve(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoadService() {
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] uint16_t Port() const { return port_; }

  // Blocks until the load has finished; false when the time limit ended it.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kScenarioTimeLimit, [&] { return finished_; });
  }

  struct Figures {
    int completed = 0;
    uint64_t frames = 0;
    double seconds = 0;
    double p50_us = 0;
    double p99_us = 0;
  };
  Figures Collect() {
    std::lock_guard lock(mu_);
    Figures f;
    f.completed = completed_;
    f.frames = frames_;
    f.seconds = std::chrono::duration<double>(last_complete_ - first_dispatch_).count();
    std::vector<int64_t> l;
    for (int64_t v : latency_) {
      if (v >= 0) l.push_back(v);
    }
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
      f.p50_us = static_cast<double>(l[l.size() / 2]) / 1000.0;
      f.p99_us = static_cast<double>(l[std::min(l.size() - 1, l.size() * 99 / 100)]) / 1000.0;
    }
    return f;
  }

 private:
  net::awaitable<void> serve() {
    auto [aec, sock] = co_await acceptor_.async_accept(kTok);
    if (aec) co_return;
    sock.set_option(tcp::no_delay(true));
    websocket::stream<beast::tcp_stream> ws(std::move(sock));
    ws.auto_fragment(false);
    if (auto [ec] = co_await ws.async_accept(kTok); ec) co_return;
    net::steady_timer wake(io_);
    bool writer_parked = false;
    std::deque<std::string> out;
    bool done = false;

    auto dispatchNext = [&] {
      if (next_run_ >= total_ || Clock::now() - first_dispatch_ > kScenarioTimeLimit) return;
      const int run = next_run_++;
      dispatched_at_[run] = Clock::now();
      out.push_back(dispatchFrame(run));
      if (writer_parked) wake.cancel();
    };

    // Writer: dispatch frames in order.
    net::co_spawn(io_, writeFrames(ws, out, done, writer_parked, wake), net::detached);

    first_dispatch_ = Clock::now();
    for (int i = 0; i < window_; ++i) dispatchNext();

    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, kTok);
      if (ec) break;
      const auto data = buf.cdata();
      const std::string_view frame(static_cast<const char*>(data.data()), data.size());
      const int run = runNumber(frame, kCompletePrefix);
      bool finished = false;
      {
        std::lock_guard lock(mu_);
        if (!frame.starts_with(R"({"type":"runtime:register")") &&
            !frame.starts_with(R"({"type":"runtime:heartbeat")")) {
          ++frames_;
        }
        if (run >= 0 && run < total_ && latency_[run] < 0) {
          const auto now = Clock::now();
          latency_[run] = std::chrono::duration_cast<std::chrono::nanoseconds>(now - dispatched_at_[run]).count();
          last_complete_ = now;
          ++completed_;
          finished = completed_ == next_run_ && (next_run_ == total_ || now - first_dispatch_ > kScenarioTimeLimit);
        }
      }
      buf.clear();
      if (run >= 0) dispatchNext();
      if (finished) {
        {
          std::lock_guard lock(mu_);
          finished_ = true;
        }
        cv_.notify_all();
      }
    }
    done = true;
    wake.cancel();
    // Let the writer coroutine see `done` before its frame's locals go away.
    co_await net::post(io_, net::use_awaitable);
  }

  const int total_;
  const int window_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  int next_run_ = 0;  // service thread
  std::vector<Clock::time_point> dispatched_at_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> latency_;  // guarded by mu_; ns, -1 until completed
  int completed_ = 0;             // guarded by mu_
  uint64_t frames_ = 0;           // guarded by mu_
  Clock::time_point first_dispatch_;
  Clock::time_point last_complete_;  // guarded by mu_
  bool finished_ = false;            // guarded by mu_
  std::thread thread_;
};

struct Outcome {
  LoadService::Figures figures;
  uint64_t refusals = 0;  // "write channel full" answers, retried
  bool timed_out = false;
};

// The gateway side: the client plus a fake run manager that answers every
// run from a worker pool.
Outcome runGateway(int total, int window) {
  LoadService svc(total, window);
  wsclient::Options o;
  o.AgentServiceWSURL = fmt::format("ws://127.0.0.1:{}/ws", svc.Port());
  o.RuntimeID = "bench";
  o.Version = "0.0.0";
  auto client = wsclient::Client::New(o);

  base::Queue<pb::RunDispatchPayload> runs(static_cast<size_t>(total) + 1);
  std::atomic<uint64_t> refusals = 0;
  std::atomic<bool> stop = false;
  auto sendRetrying = [&](auto&& send) {
    while (!stop.load(std::memory_order_relaxed)) {
      auto r = send();
      if (r.has_value()) return;
      if (r.error().code() != base::ErrorCode::kQueueFull) {
        fmt::print(stderr, "send failed: {}\n", r.error().text());
        return;
      }
      refusals.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(20us);
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (auto p = runs.Receive()) {
        for (int seq = 1; seq <= kMessagesPerRun; ++seq) {
          pb::RunMessagePayload m;
          m.set_run_id(p->run_id());
          m.set_seq(seq);
          m.mutable_message()->set_type("text");
          m.mutable_message()->set_content(fmt::format("mock output chunk {}", seq));
          sendRetrying([&] { return client->SendRuntimeMessage(m); });
        }
        pb::RunResultPayload res;
        res.set_run_id(p->run_id());
        res.mutable_result()->set_status("completed");
        res.mutable_result()->set_output("done");
        res.mutable_result()->set_duration_ms(1);
        sendRetrying([&] { return client->SendRunResult(res, "runtime:run_complete"); });
      }
    });
  }
  client->OnDispatch([&](pb::RunDispatchPayload p) { (void)runs.TrySend(std::move(p)); });

  Outcome out;
  if (auto r = client->Connect(); !r) {
    fmt::print(stderr, "connect: {}\n", r.error().text());
    std::exit(1);
  }
  out.timed_out = !svc.Wait();
  out.figures = svc.Collect();
  stop = true;
  client->Shutdown();
  runs.Close();
  for (auto& t : workers) t.join();
  out.refusals = refusals.load();
  return out;
}

// The ceiling: a bare Beast client on one thread answering with the same
// frames, written from an in-strand queue.
Outcome runBare(int total, int window) {
  LoadService svc(total, window);
  net::io_context io;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        websocket::stream<beast::tcp_stream> ws(io);
        auto& lowest = beast::get_lowest_layer(ws);
        auto [cec] = co_await lowest.socket().async_connect({net::ip::make_address("127.0.0.1"), svc.Port()}, kTok);
        if (cec) co_return;
        lowest.socket().set_option(tcp::no_delay(true));
        ws.auto_fragment(false);
        ws.text(true);
        if (auto [ec] = co_await ws.async_handshake("127.0.0.1", "/ws?runtime_id=bench", kTok); ec) co_return;
        std::deque<std::string> out;
        bool parked = false;
        bool done = false;
        net::steady_timer wake(io);
        net::co_spawn(io, writeFrames(ws, out, done, parked, wake), net::detached);
        beast::flat_buffer buf;
        for (;;) {
          auto [ec, n] = co_await ws.async_read(buf, kTok);
          if (ec) break;
          const auto data = buf.cdata();
          const int run =
              runNumber(std::string_view(static_cast<const char*>(data.data()), data.size()), kDispatchRunPrefix);
          buf.clear();
          if (run < 0) continue;
          for (int seq = 1; seq <= kMessagesPerRun; ++seq) {
            out.push_back(fmt::format(R"({{"type":"runtime:run_message","payload":{{"run_id":"run-{}","seq":"{}",)"
                                      R"("message":{{"type":"text","content":"mock output chunk {}"}}}}}})",
                                      run, seq, seq));
          }
          out.push_back(fmt::format(R"({{"type":"runtime:run_complete","payload":{{"run_id":"run-{}","result":)"
                                    R"({{"status":"completed","output":"done","duration_ms":"1"}}}}}})",
                                    run));
          if (parked) wake.cancel();
        }
        done = true;
        wake.cancel();
        co_await net::post(io, net::use_awaitable);
      },
      net::detached);
  std::thread t([&] { io.run(); });
  Outcome out;
  out.timed_out = !svc.Wait();
  out.figures = svc.Collect();
  io.stop();
  t.join();
  return out;
}

struct Line {
  double runs_per_s = 0;
  double frames_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  long peak_rss_kb = 0;
  int completed = 0;
  uint64_t refusals = 0;
  int timed_out = 0;
};

// Runs one scenario in a child process and reads its figures back.
std::optional<Line> inChild(bool gateway, int total, int window) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(static_cast<unsigned>(std::chrono::seconds(kScenarioTimeLimit).count() + 30));
    // The client's warnings would only disturb the table.
    base::SetDefaultLogger(base::Logger(std::make_shared<base::TextSink>(2, base::Level::kError)));
    Outcome o = gateway ? runGateway(total, window) : runBare(total, window);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Line l;
    const double secs = o.figures.seconds > 0 ? o.figures.seconds : 1e-9;
    l.runs_per_s = o.figures.completed / secs;
    l.frames_per_s = static_cast<double>(o.figures.frames) / secs;
    l.p50_us = o.figures.p50_us;
    l.p99_us = o.figures.p99_us;
    l.peak_rss_kb = ru.ru_maxrss;
    l.completed = o.figures.completed;
    l.refusals = o.refusals;
    l.timed_out = o.timed_out ? 1 : 0;
    (void)!write(fds[1], &l, sizeof l);
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  Line l;
  const bool ok = read(fds[0], &l, sizeof l) == static_cast<ssize_t>(sizeof l);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const std::string only = argc > 2 ? argv[2] : "all";
  const int only_window = argc > 3 ? std::atoi(argv[3]) : 0;
  fmt::print("runs per scenario: {}, {} messages + 1 result per run, loopback, median of {}\n\n", total,
             kMessagesPerRun, kRepeats);
  fmt::print("{:<9} {:>9} {:>10} {:>11} {:>10} {:>10} {:>10} {:>10}\n", "side", "in flight", "runs/s",
             "frames/s", "p50 us", "p99 us", "peak RSS", "full-queue");
  int failures = 0;
  for (int window : {1, 100, 1000}) {
    if (only_window > 0 && window != only_window) continue;
    std::optional<Line> lines[2];
    for (int side = 0; side < 2; ++side) {
      const bool gateway = side == 0;
      if (only != "all" && only != (gateway ? "gateway" : "bare")) continue;
      // The median of a few runs, by runs per second: loopback figures jump
      // with whatever else the machine does.
      std::vector<Line> tries;
      for (int i = 0; i < kRepeats; ++i) {
        if (auto l = inChild(gateway, total, window)) tries.push_back(*l);
      }
      if (!tries.empty()) {
        std::sort(tries.begin(), tries.end(), [](const Line& a, const Line& b) { return a.runs_per_s < b.runs_per_s; });
        lines[side] = tries[tries.size() / 2];
      }
      if (!lines[side]) {
        fmt::print("{:<9} {:>9} failed\n", gateway ? "gateway" : "bare", window);
        ++failures;
        continue;
      }
      const Line& l = *lines[side];
      fmt::print("{:<9} {:>9} {:>10.0f} {:>11.0f} {:>10.1f} {:>10.1f} {:>7} MB {:>10}{}\n",
                 gateway ? "gateway" : "bare", window, l.runs_per_s, l.frames_per_s, l.p50_us, l.p99_us,
                 l.peak_rss_kb / 1024, l.refusals,
                 l.timed_out ? fmt::format("  (time limit: {} runs)", l.completed) : "");
    }
    if (lines[0] && lines[1] && lines[1]->runs_per_s > 0) {
      fmt::print("{:<9} {:>9} {:>10.2f}\n\n", "ratio", window, lines[0]->runs_per_s / lines[1]->runs_per_s);
    }
  }
  return failures == 0 ? 0 : 1;
}
