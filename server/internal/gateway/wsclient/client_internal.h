// What the two halves of the client share: the connection and the last step
// of the opening, as templates over the stream (the other steps are
// wsdial's), and the outbound queue. Plain connections are made in
// client.cpp, TLS ones in client_tls.cpp, so that the two instantiations of
// Beast's WebSocket stream compile apart (and in parallel). This header
// includes Beast and Asio but no TLS. Private to the package.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/internal/gateway/wsclient/batch_stream.h"
#include "server/internal/gateway/wsclient/client.h"
#include "server/internal/gateway/wsdial/dial.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::wsclient::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Strand = net::strand<net::io_context::executor_type>;

inline constexpr auto kTok = net::experimental::as_tuple(net::use_awaitable);
inline constexpr TimePoint kNever = TimePoint::max();

// The outbound queue: many producers on any thread, one consumer (the writer
// of the current connection) on the strand. A producer never waits: it takes
// the lock for one push and, when the consumer is parked, tells the caller to
// wake it.
//
// One first-in first-out order for every frame, so a run's result always
// follows the messages of that run queued before it. The capacity applies to
// droppable frames only (streamed messages, heartbeats): such a frame is
// refused while the queue holds `capacity` frames of any kind. Results,
// acknowledgements, dispatch errors and the register frame are always taken;
// they are bounded by the runs and inbound frames that cause them, and
// refusing them would lose a run's only answer.
class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when `droppable` and full. `wake` is set when the consumer is
  // parked and must be woken.
  [[nodiscard]] bool Push(std::string&& frame, bool droppable, bool& wake) {
    std::lock_guard lock(mu_);
    if (droppable && items_.size() >= capacity_) return false;
    items_.push_back({std::move(frame), droppable});
    wakeLocked(wake);
    return true;
  }

  // The register frame of a new connection. With `discard_stale` (after an
  // outage past the grace period) the droppable frames are discarded and the
  // register frame goes first, ahead of the results and answers kept; in the
  // same step, so no frame of another thread can slip in ahead of it.
  void PushRegister(std::string&& frame, bool discard_stale, bool& wake) {
    std::deque<Item> dropped;
    std::lock_guard lock(mu_);
    if (discard_stale) {
      std::deque<Item> kept;
      for (Item& it : items_) (it.droppable ? dropped : kept).push_back(std::move(it));
      items_.swap(kept);
      items_.push_front({std::move(frame), false});
    } else {
      items_.push_back({std::move(frame), false});
    }
    wakeLocked(wake);
  }

  struct Item {
    std::string frame;
    bool droppable = false;
  };

  // Puts back at the head, in their order, the frames of a batch from
  // `from` on, which the socket did not take whole: the next connection
  // sends them first. The first of them was cut by the failure and goes
  // back unless droppable; the others were never tried and go back as they
  // were.
  void Requeue(std::vector<Item>& batch, std::size_t from) {
    std::lock_guard lock(mu_);
    for (std::size_t i = batch.size(); i-- > from;) {
      if (i == from && batch[i].droppable) continue;
      items_.push_front(std::move(batch[i]));
    }
  }

  // Takes the oldest frames into `out`, up to `max_frames` and (after the
  // first) `max_bytes`; when there is none, marks the consumer parked so
  // that the next push wakes it.
  [[nodiscard]] bool PopBatchOrPark(std::vector<Item>& out, std::size_t max_frames, std::size_t max_bytes) {
    out.clear();
    std::lock_guard lock(mu_);
    if (items_.empty()) {
      parked_ = true;
      return false;
    }
    std::size_t bytes = 0;
    while (!items_.empty() && out.size() < max_frames &&
           (out.empty() || bytes + items_.front().frame.size() <= max_bytes)) {
      bytes += items_.front().frame.size();
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return true;
  }

  void Unpark() {
    std::lock_guard lock(mu_);
    parked_ = false;
  }

  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  void wakeLocked(bool& wake) {
    wake = parked_;
    parked_ = false;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Item> items_;  // guarded by mu_
  bool parked_ = false;     // guarded by mu_
};

// One WebSocket connection and the state its three tasks share. Strand only.
class Conn {
 public:
  explicit Conn(const Strand& ex) : watchdog(ex) {}
  virtual ~Conn() = default;

  virtual net::awaitable<beast::error_code> Read(beast::flat_buffer& buf) = 0;
  // Writes `frames` as text messages and sends them together. Gives the
  // error, if any, and how many of the frames, from the first, the socket
  // took whole: the others never completed, so the service cannot have them.
  virtual net::awaitable<std::pair<beast::error_code, std::size_t>> WriteFrames(
      const std::vector<std::string_view>& frames) = 0;
  virtual net::awaitable<beast::error_code> Ping() = 0;
  // The closing handshake with status 1000 and no reason.
  virtual net::awaitable<beast::error_code> CloseNormal() = 0;
  [[nodiscard]] virtual websocket::close_reason Reason() const = 0;

  // Closes the TCP socket without a close frame; pending operations fail.
  void CloseSocket() {
    if (socket_closed) return;
    socket_closed = true;
    closeSocket();
  }

  net::steady_timer watchdog;
  TimePoint read_deadline = kNever;   // moved only by a pong
  TimePoint write_deadline = kNever;  // set while a write is in flight
  bool read_timed_out = false;
  bool write_timed_out = false;
  bool stopped = false;          // the connection context has ended
  bool close_requested = false;  // Shutdown: the writer sends the close frame
  bool writer_running = false;
  bool socket_closed = false;
  int io_tasks = 0;  // reader and writer alive
  int tasks = 0;     // reader, writer and watchdog alive

 protected:
  virtual void closeSocket() = 0;
};

// The WebSocket stream over `Next`, with a BatchStream between them so that
// a batch of frames leaves in one write.
template <class Next>
class ConnImpl final : public Conn {
 public:
  template <class... Args>
  explicit ConnImpl(const Strand& ex, Args&&... args) : Conn(ex), ws(ex, std::forward<Args>(args)...) {}

  net::awaitable<beast::error_code> Read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws.async_read(buf, kTok);
    co_return ec;
  }
  net::awaitable<std::pair<beast::error_code, std::size_t>> WriteFrames(
      const std::vector<std::string_view>& frames) override {
    // Sync writes only append (see BatchStream), so nothing comes between
    // these frames, and the offsets recorded are exact.
    BatchStream<Next>& out = ws.next_layer();
    ends_.clear();
    beast::error_code ec;
    for (std::string_view f : frames) {
      ws.write(net::buffer(f.data(), f.size()), ec);
      if (ec) break;
      ends_.push_back(out.Written());
    }
    auto [fec, flushed] = co_await out.async_flush(kTok);
    std::size_t sent = 0;
    while (sent < ends_.size() && ends_[sent] <= flushed) ++sent;
    co_return std::pair{fec ? fec : ec, sent};
  }
  net::awaitable<beast::error_code> Ping() override {
    auto [ec] = co_await ws.async_ping(websocket::ping_data{}, kTok);
    co_return ec;
  }
  net::awaitable<beast::error_code> CloseNormal() override {
    auto [ec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::normal), kTok);
    co_return ec;
  }
  [[nodiscard]] websocket::close_reason Reason() const override { return ws.reason(); }

  websocket::stream<BatchStream<Next>> ws;

 protected:
  void closeSocket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

 private:
  std::vector<uint64_t> ends_;  // of the frames of the batch in hand, in the stream
};

using wsdial::DialState;
using wsdial::Target;
using wsdial::TimeoutError;

// The last step: the WebSocket upgrade of `c`. Only a pong moves the read
// deadline, by `read_deadline` (Beast's own timeouts are off).
template <class C>
net::awaitable<base::Result<std::shared_ptr<Conn>>> Upgrade(std::shared_ptr<C> c, const Target& t, DialState& st,
                                                            Duration read_deadline) {
  wsdial::DisableBeastTimeouts(c->ws);
  c->ws.read_message_max(kMaxInboundMessageBytes);
  c->ws.auto_fragment(false);
  c->ws.text(true);
  Conn* raw = c.get();
  c->ws.control_callback([raw, read_deadline](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong && read_deadline > Duration::zero()) {
      raw->read_deadline = Clock::now() + read_deadline;
    }
  });
  auto upgraded = co_await wsdial::Upgrade(c->ws, t, st, {});
  if (!upgraded) co_return base::Fail(upgraded.error());
  co_return std::shared_ptr<Conn>(std::move(c));
}

// A whole opening over TLS (client_tls.cpp): TCP, the TLS handshake (see
// wsdial::HandshakeTLS), then the upgrade.
[[nodiscard]] net::awaitable<base::Result<std::shared_ptr<Conn>>> DialTLS(const Strand& ex, wsdial::TlsContext& tls,
                                                                          const Target& t,
                                                                          std::shared_ptr<DialState> st,
                                                                          Duration read_deadline);

}  // namespace corvane::wsclient::internal
