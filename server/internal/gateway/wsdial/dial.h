// Opening a WebSocket client connection with Beast, for every WebSocket
// client of the gateway: the URL taken apart, the TCP connection, the TLS
// handshake with the peer's chain and host name checked and SNI sent for a
// host name, and the upgrade, all under one time limit and cancellable at
// any step. No proxy is ever used. Private to the clients: it includes Beast
// and Asio.
//
// The steps run as coroutines on the caller's executor (a connection's
// strand). A caller makes its stream, a DialState for it, then:
//   co_await ConnectTCP(beast::get_lowest_layer(ws), target, st);
//   co_await HandshakeTLS(ws.next_layer(), target, st);   // wss only
//   co_await Upgrade(ws, target, st, headers);
// and Cancel (from the same executor) makes the pending step fail.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::wsdial {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

inline constexpr auto kTok = net::experimental::as_tuple(net::use_awaitable);

// "i/o timeout" (kDeadlineExceeded): a time limit of the connection passed.
[[nodiscard]] inline base::Error TimeoutError() {
  return base::Error(base::ErrorCode::kDeadlineExceeded, "i/o timeout");
}

// Where to dial, taken apart from the URL.
struct Target {
  bool tls = false;
  std::string host;         // for the resolver, SNI and certificate check
  std::string port;         // service or number
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query
};

// "ws://host[:port][/path][?query]" or "wss://..."; anything else fails with
// "malformed ws or wss URL".
[[nodiscard]] base::Result<Target> ParseTarget(const std::string& url);

// One opening in progress. Cancel and the time limit make the pending step
// fail: the resolver is cancelled and the socket closed. Executor only;
// held in a shared_ptr (the time limit's wait keeps it alive).
class DialState : public std::enable_shared_from_this<DialState> {
 public:
  explicit DialState(const net::any_io_executor& ex) : resolver(ex), timer_(ex) {}

  // Ends the opening with "context canceled" (Failure).
  void Cancel() {
    aborted_ = true;
    interrupt();
  }
  // Ends the opening with "i/o timeout" after `limit` (none for <= 0).
  // `after` runs on the executor once the limit's wait is over, also when
  // Finish cut it short (not at all for no limit), so that an owner counting
  // its pending work can wait for it.
  void StartLimit(base::Clock::duration limit, std::function<void()> after = {});
  // The opening is over; the limit no longer applies.
  void Finish() {
    done_ = true;
    timer_.cancel();
  }

  // The error of a failed step: the interruption when there was one, else
  // "<step>: <reason>" (kUnavailable).
  [[nodiscard]] base::Error Failure(std::string_view step, const beast::error_code& ec) const {
    if (aborted_) return base::CanceledError();
    if (timed_out_) return TimeoutError();
    return base::Error(base::ErrorCode::kUnavailable, fmt::format("{}: {}", step, ec.message()));
  }
  [[nodiscard]] bool Interrupted() const { return aborted_ || timed_out_; }

  tcp::resolver resolver;
  beast::tcp_stream* stream = nullptr;  // set by ConnectTCP; closed on interruption

 private:
  void interrupt() {
    resolver.cancel();
    if (stream != nullptr) {
      beast::error_code ignored;
      stream->socket().close(ignored);
    }
  }

  net::steady_timer timer_;
  bool aborted_ = false;
  bool timed_out_ = false;
  bool done_ = false;
};

// Looks up the host and opens the TCP connection (no delay on).
[[nodiscard]] net::awaitable<base::Result<>> ConnectTCP(beast::tcp_stream& stream, const Target& t, DialState& st);

// The system's trusted certificates, peers verified. `component` begins the
// warning when the certificates cannot be loaded ("wsclient", "wecom_ws").
class TlsContext;
[[nodiscard]] std::shared_ptr<TlsContext> NewTlsContext(std::string_view component);
// The context to make TLS streams with.
[[nodiscard]] net::ssl::context& SslContext(TlsContext& tls);
// Checks the chain and the host name, sends SNI for a host name (not for an
// address), and makes the TLS handshake.
[[nodiscard]] net::awaitable<base::Result<>> HandshakeTLS(beast::ssl_stream<beast::tcp_stream>& stream, const Target& t,
                                                          DialState& st);

// Turns Beast's own time limits and keep-alive pings off: the clients keep
// their deadlines themselves.
template <class WS>
void DisableBeastTimeouts(WS& ws) {
  websocket::stream_base::timeout none;
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws.set_option(none);
}

// Extra request headers of the upgrade, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The WebSocket upgrade over an open (and, for wss, secured) stream. A
// refusal fails with "websocket: bad handshake (HTTP <status>)"; the answer,
// a refusal's too, goes to `answer` when given (a peer may say why in its
// headers).
template <class WS>
net::awaitable<base::Result<>> Upgrade(WS& ws, const Target& t, DialState& st, const Headers& headers,
                                       websocket::response_type* answer = nullptr) {
  if (!headers.empty()) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  }
  // Perform the WebSocket upgrade
  websocket::response_type own;
  websocket::response_type& res = answer != nullptr ? *answer : own;
  auto [ec] = co_await ws.async_handshake(res, t.host_header, t.target, kTok);
  if (st.Interrupted()) co_return base::Fail(st.Failure("", ec));
  if (ec == websocket::error::upgrade_declined) {
    co_return base::Fail(base::ErrorCode::kUnavailable, "websocket: bad handshake (HTTP {})", res.result_int());
  }
  if (ec) co_return base::Fail(st.Failure("websocket handshake", ec));
  co_return base::Result<>{};
}

}  // namespace corvane::wsdial
