// What the two halves of the client share: the connection and the last step
// of the opening, as templates over the stream (the other steps are
// wsdial's). Plain connections are made in
// client.cpp, TLS ones in client_tls.cpp, so that the two instantiations of
// Beast's WebSocket stream compile apart (and in parallel). This header
// includes Beast and Asio but no TLS. Private to the package.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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

// One WebSocket connection and the state its three tasks share. Strand only.
class Conn {
 public:
  explicit Conn(const Strand& ex) : watchdog(ex) {}
  virtual ~Conn() = default;

  virtual net::awaitable<beast::error_code> Read(beast::flat_buffer& buf) = 0;
  virtual net::awaitable<beast::error_code> WriteText(std::string_view frame) = 0;
  virtual net::awaitable<beast::error_code> Ping() = 0;
  // The closing handshake with status 1000 and no reason.
  virtual net::awaitable<beast::error_code> CloseNormal() = 0;
  [[nodiscard]] virtual websocket::close_reason Reason() const = 0;

  // Holds back partial TCP segments while on, so that a run of queued
  // frames goes out in few segments; turning it off sends what is held.
  void SetCork(bool on) {
#ifdef TCP_CORK
    if (corked == on || socket_closed) return;
    corked = on;
    const int v = on ? 1 : 0;
    (void)::setsockopt(nativeSocket(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
#else
    (void)on;
#endif
  }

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
  bool corked = false;
  int io_tasks = 0;  // reader and writer alive
  int tasks = 0;     // reader, writer and watchdog alive

 protected:
  virtual void closeSocket() = 0;
  virtual int nativeSocket() = 0;
};

template <class Next>
class ConnImpl final : public Conn {
 public:
  template <class... Args>
  explicit ConnImpl(const Strand& ex, Args&&... args) : Conn(ex), ws(ex, std::forward<Args>(args)...) {}

  net::awaitable<beast::error_code> Read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws.async_read(buf, kTok);
    co_return ec;
  }
  net::awaitable<beast::error_code> WriteText(std::string_view frame) override {
    auto [ec, n] = co_await ws.async_write(net::buffer(frame.data(), frame.size()), kTok);
    co_return ec;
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

  websocket::stream<Next> ws;

 protected:
  void closeSocket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  int nativeSocket() override { return beast::get_lowest_layer(ws).socket().native_handle(); }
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
