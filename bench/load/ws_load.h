// The load-driving agent service of the WebSocket benchmarks, and the bare
// Beast client that is their ceiling.
//
// `LoadService` listens on 127.0.0.1 (port 0), takes one connection and
// dispatches runs to it: closed loop (a fixed number in flight, the next one
// dispatched when a result comes back) or open loop (a fixed offered rate,
// whatever comes back). It counts the frames that come back and times each
// run from its dispatch to its result ("runtime:run_complete" or
// "runtime:run_fail"). Every load is bounded in runs and in time.
//
// `BareClient` answers each dispatch with fixed frames from one thread, with
// no queue between threads and no encoding: the same frames as the side under
// test, moved by nothing but Beast.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace corvane::benchload {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr auto kTok = net::experimental::as_tuple(net::use_awaitable);

inline std::string DispatchFrame(int run, std::string_view agent_type) {
  return fmt::format(R"({{"type":"runtime:run_dispatch","payload":{{"run_id":"run-{}","agent_type":"{}",)"
                     R"("params":{{"query":"hello"}}}}}})",
                     run, agent_type);
}

// The frame type of a frame as the gateway writes it ({"type":"...", ...}),
// or "" when it does not start that way.
inline std::string_view FrameType(std::string_view frame) {
  constexpr std::string_view kPrefix = R"({"type":")";
  if (!frame.starts_with(kPrefix)) return {};
  const auto end = frame.find('"', kPrefix.size());
  return end == std::string_view::npos ? std::string_view() : frame.substr(kPrefix.size(), end - kPrefix.size());
}

// The number N of the first "run_id":"run-N" in `frame`, or -1.
inline int RunNumber(std::string_view frame) {
  constexpr std::string_view kKey = R"("run_id":"run-)";
  const auto at = frame.find(kKey);
  if (at == std::string_view::npos) return -1;
  int n = -1;
  const char* begin = frame.data() + at + kKey.size();
  std::from_chars(begin, frame.data() + frame.size(), n);
  return n;
}

// The bare side's write policy, plain Beast at its best: while frames wait
// behind the one being written, TCP_CORK packs them into full segments; the
// last of a burst, or every 64th, flushes.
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
net::awaitable<void> WriteFrames(Stream& ws, std::deque<std::string>& out, const bool& done, bool& parked,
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

struct LoadPlan {
  int total = 20000;  // runs to dispatch
  int window = 100;   // closed loop: runs in flight
  double rate = 0;    // open loop when > 0: runs dispatched per second
  std::string agent_type = "mock";
  std::chrono::seconds time_limit{30};
};

struct LoadFigures {
  int dispatched = 0;
  int completed = 0;      // runs with their result back
  int failed = 0;         // of them, "runtime:run_fail"
  uint64_t frames = 0;    // run frames back (register and heartbeats not counted)
  uint64_t messages = 0;  // of them, "runtime:run_message"
  double seconds = 0;     // first dispatch to last result
  double p50_us = 0;
  double p99_us = 0;
  [[nodiscard]] int Lost() const { return dispatched - completed; }
};

// The agent service of one load: one connection, then dispatches once Start
// is called.
class LoadService {
 public:
  explicit LoadService(LoadPlan plan)
      : plan_(std::move(plan)), acceptor_(io_), dispatched_at_(plan_.total), latency_(plan_.total, -1), go_(io_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    go_.expires_at(Clock::time_point::max());
    net::co_spawn(io_, serve(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoadService() {
    io_.stop();
    thread_.join();
  }
  LoadService(const LoadService&) = delete;
  LoadService& operator=(const LoadService&) = delete;

  [[nodiscard]] uint16_t Port() const { return port_; }
  // The thread it runs on, for pinning.
  std::thread::native_handle_type NativeHandle() { return thread_.native_handle(); }

  // Blocks until a peer has connected and sent its first frame (for the
  // gateway: its register frame), at most `limit`.
  bool WaitReady(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ready_; });
  }

  // Starts dispatching; the load began now.
  void Start() {
    net::post(io_, [this] { go_.cancel(); });
  }

  // Blocks until every run has its result, or the time limit has passed
  // (then false; the rest counts as lost once `drain` has passed too).
  bool Wait(std::chrono::milliseconds drain = std::chrono::milliseconds(2000)) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, plan_.time_limit, [&] { return finished_; })) return true;
    cv_.wait_for(lock, drain, [&] { return completed_ == dispatched_; });
    return false;
  }

  LoadFigures Collect() {
    std::lock_guard lock(mu_);
    LoadFigures f;
    f.dispatched = dispatched_;
    f.completed = completed_;
    f.failed = failed_;
    f.frames = frames_;
    f.messages = messages_;
    f.seconds = std::chrono::duration<double>(last_result_ - first_dispatch_).count();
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

  // The frames that came back for the first run, in order (its messages and
  // its result).
  std::vector<std::string> FirstRunFrames() {
    std::lock_guard lock(mu_);
    return first_run_;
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
    int next_run = 0;

    auto dispatchOne = [&] {
      const int run = next_run++;
      dispatched_at_[run] = Clock::now();
      {
        std::lock_guard lock(mu_);
        ++dispatched_;
      }
      out.push_back(DispatchFrame(run, plan_.agent_type));
      if (writer_parked) wake.cancel();
    };
    auto timeUp = [&] { return Clock::now() - first_dispatch_ > plan_.time_limit; };
    // Closed loop: one more after each result.
    auto dispatchNext = [&] {
      if (plan_.rate > 0 || next_run >= plan_.total || timeUp()) return;
      dispatchOne();
    };

    net::co_spawn(io_, WriteFrames(ws, out, done, writer_parked, wake), net::detached);

    // Open loop: a tick every millisecond dispatches what the rate owes.
    auto pace = [&]() -> net::awaitable<void> {
      net::steady_timer tick(io_);
      while (next_run < plan_.total && !timeUp() && !done) {
        const double owed = plan_.rate * std::chrono::duration<double>(Clock::now() - first_dispatch_).count();
        const int target = std::min(plan_.total, static_cast<int>(owed) + 1);
        while (next_run < target) dispatchOne();
        tick.expires_after(std::chrono::milliseconds(1));
        (void)co_await tick.async_wait(kTok);
      }
      std::lock_guard lock(mu_);
      all_dispatched_ = true;
    };

    bool started = false;
    beast::flat_buffer buf;
    auto reading = [&]() -> net::awaitable<void> {
      for (;;) {
        auto [ec, n] = co_await ws.async_read(buf, kTok);
        if (ec) co_return;
        const auto data = buf.cdata();
        const std::string_view frame(static_cast<const char*>(data.data()), data.size());
        const std::string_view type = FrameType(frame);
        bool result = false, finished = false;
        int run = -1;
        {
          std::lock_guard lock(mu_);
          if (!ready_) {
            ready_ = true;
            cv_.notify_all();
          }
          if (type != "runtime:register" && type != "runtime:heartbeat") {
            ++frames_;
            run = RunNumber(frame);
            if (run == 0) first_run_.emplace_back(frame);
            if (type == "runtime:run_message") ++messages_;
            result = type == "runtime:run_complete" || type == "runtime:run_fail";
          }
          if (result && run >= 0 && run < plan_.total && latency_[run] < 0) {
            const auto now = Clock::now();
            latency_[run] = std::chrono::duration_cast<std::chrono::nanoseconds>(now - dispatched_at_[run]).count();
            last_result_ = now;
            ++completed_;
            if (type == "runtime:run_fail") ++failed_;
            const bool no_more = plan_.rate > 0 ? all_dispatched_ : (next_run == plan_.total || timeUp());
            finished = completed_ == dispatched_ && no_more;
            if (finished) {
              finished_ = true;
              cv_.notify_all();
            } else if (completed_ == dispatched_) {
              cv_.notify_all();
            }
          }
        }
        buf.clear();
        if (result && started) dispatchNext();
        (void)finished;
      }
    };
    net::co_spawn(io_, reading(), net::detached);

    (void)co_await go_.async_wait(kTok);
    started = true;
    first_dispatch_ = Clock::now();
    if (plan_.rate > 0) {
      co_await pace();
      // A result that came before the last dispatch could not finish the load.
      std::lock_guard lock(mu_);
      if (completed_ == dispatched_) {
        finished_ = true;
        cv_.notify_all();
      }
    } else {
      for (int i = 0; i < plan_.window && next_run < plan_.total; ++i) dispatchOne();
    }
    // The connection stays until the service goes.
    net::steady_timer forever(io_);
    forever.expires_at(Clock::time_point::max());
    (void)co_await forever.async_wait(kTok);
    done = true;
  }

  const LoadPlan plan_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<Clock::time_point> dispatched_at_;  // service thread

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> latency_;        // guarded by mu_; ns, -1 until the result
  int dispatched_ = 0;                  // guarded by mu_
  int completed_ = 0;                   // guarded by mu_
  int failed_ = 0;                      // guarded by mu_
  uint64_t frames_ = 0;                 // guarded by mu_
  uint64_t messages_ = 0;               // guarded by mu_
  bool ready_ = false;                  // guarded by mu_
  bool all_dispatched_ = false;         // guarded by mu_
  bool finished_ = false;               // guarded by mu_
  std::vector<std::string> first_run_;  // guarded by mu_
  Clock::time_point first_dispatch_;
  Clock::time_point last_result_;  // guarded by mu_
  net::steady_timer go_;
  std::thread thread_;
};

// The frames a bare client sends for run N: `frames` with "run-0" as run id
// replaced by "run-N".
class ReplyFrames {
 public:
  explicit ReplyFrames(std::vector<std::string> run0) {
    constexpr std::string_view kKey = R"("run_id":"run-0")";
    for (auto& f : run0) {
      const auto at = f.find(kKey);
      if (at == std::string::npos) continue;
      parts_.push_back({f.substr(0, at) + R"("run_id":"run-)", f.substr(at + kKey.size() - 1)});
    }
  }
  [[nodiscard]] bool Empty() const { return parts_.empty(); }
  void Append(int run, std::deque<std::string>& out) const {
    const std::string id = std::to_string(run);
    for (const auto& [head, tail] : parts_) out.push_back(head + id + tail);
  }

 private:
  std::vector<std::pair<std::string, std::string>> parts_;
};

// The ceiling: a bare Beast client on one thread of its own.
class BareClient {
 public:
  BareClient(uint16_t port, const ReplyFrames& replies) : replies_(replies) {
    net::co_spawn(io_, run(port), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareClient() {
    io_.stop();
    thread_.join();
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // The thread it runs on, for pinning.
  std::thread::native_handle_type NativeHandle() { return thread_.native_handle(); }

 private:
  net::awaitable<void> run(uint16_t port) {
    websocket::stream<beast::tcp_stream> ws(io_);
    auto& lowest = beast::get_lowest_layer(ws);
    auto [cec] = co_await lowest.socket().async_connect({net::ip::make_address("127.0.0.1"), port}, kTok);
    if (cec) co_return;
    lowest.socket().set_option(tcp::no_delay(true));
    ws.auto_fragment(false);
    ws.text(true);
    if (auto [ec] = co_await ws.async_handshake("127.0.0.1", "/ws?runtime_id=bench", kTok); ec) co_return;
    std::deque<std::string> out;
    bool parked = false;
    bool done = false;
    net::steady_timer wake(io_);
    net::co_spawn(io_, WriteFrames(ws, out, done, parked, wake), net::detached);
    // The service starts its load after the first frame of its peer.
    out.emplace_back(R"({"type":"runtime:register","payload":{"runtime_id":"bench"}})");
    if (parked) wake.cancel();
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, kTok);
      if (ec) break;
      const auto data = buf.cdata();
      const std::string_view frame(static_cast<const char*>(data.data()), data.size());
      const int run = FrameType(frame) == "runtime:run_dispatch" ? RunNumber(frame) : -1;
      buf.clear();
      if (run < 0) continue;
      replies_.Append(run, out);
      if (parked) wake.cancel();
    }
    done = true;
    wake.cancel();
    co_await net::post(io_, net::use_awaitable);
  }

  const ReplyFrames& replies_;
  net::io_context io_;
  std::thread thread_;
};

}  // namespace corvane::benchload
