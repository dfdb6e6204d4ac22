// The inside of FakeAgentService, shared by its plain half
// (fake_agent_service.cpp) and its TLS half (fake_agent_service_tls.cpp), so
// that the two instantiations of Beast's WebSocket server stream compile
// apart. No TLS stream here. Private to the fake.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/internal/gateway/wsclient/fake_agent_service.h"

namespace corvane::wsclient::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

inline constexpr auto kTok = net::experimental::as_tuple(net::use_awaitable);

// The part of a session that the service acts on; thread of the service only.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Send(std::string frame, bool binary) = 0;
  virtual void Close(uint16_t code, std::string reason) = 0;
  virtual void Drop() = 0;
};

struct FakeAgentService::Impl {
  explicit Impl(const CertPair* tls);
  ~Impl();

  net::awaitable<void> acceptLoop();
  // One connection from the upgrade request on (after the TLS handshake).
  template <class Next>
  net::awaitable<void> serve(std::shared_ptr<websocket::stream<Next>> ws);

  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(mu);
      f(seen);
    }
    cv.notify_all();
  }

  net::io_context io;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls_ctx;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Seen seen;                                                        // guarded by mu
  Upgrade upgrade = Upgrade::kAccept;                               // guarded by mu
  bool reading = true;                                              // guarded by mu
  int refuse_status = 503;                                          // guarded by mu
  std::vector<std::pair<std::string, std::string>> refuse_headers;  // guarded by mu
  std::function<void(const ReceivedFrame&)> on_frame;               // guarded by mu

  // Runs `op` on the service's thread on the newest connection, or on the
  // first one once it is upgraded.
  void onNewest(std::function<void(SessionBase&)> op) {
    net::post(io, [this, op = std::move(op)]() mutable {
      if (newest)
        op(*newest);
      else
        before_first.push_back(std::move(op));
    });
  }

  std::shared_ptr<SessionBase> newest;  // service thread only
  // Sends, closes and drops asked for before the first connection was
  // upgraded: the client may see its upgrade answered (and the test act on
  // it) before the accept's completion runs here.
  std::vector<std::function<void(SessionBase&)>> before_first;  // service thread only
  std::map<int, std::weak_ptr<SessionBase>> by_index;           // service thread only
  std::thread thread;
};

// Serves an accepted connection over TLS: the handshake (its SNI is
// recorded), then serve (fake_agent_service_tls.cpp).
void StartTLS(FakeAgentService::Impl& impl, beast::tcp_stream stream);

template <class Next>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Next>> {
 public:
  explicit Session(std::shared_ptr<websocket::stream<Next>> ws) : ws_(std::move(ws)) {}

  void Send(std::string frame, bool binary) override { push({Op::kFrame, std::move(frame), binary, 0}); }
  void Close(uint16_t code, std::string reason) override { push({Op::kClose, std::move(reason), false, code}); }
  void Drop() override { push({Op::kDrop, {}, false, 0}); }

 private:
  struct Op {
    enum Kind { kFrame, kClose, kDrop } kind;
    std::string data;
    bool binary;
    uint16_t code;
  };

  void push(Op op) {
    ops_.push_back(std::move(op));
    if (!busy_) next();
  }

  void next() {
    if (ops_.empty()) {
      busy_ = false;
      return;
    }
    busy_ = true;
    current_ = std::move(ops_.front());
    ops_.pop_front();
    auto self = this->shared_from_this();
    switch (current_.kind) {
      case Op::kFrame:
        ws_->binary(current_.binary);
        ws_->async_write(net::buffer(current_.data), [self](beast::error_code, std::size_t) { self->next(); });
        break;
      case Op::kClose:
        ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(current_.code), current_.data),
                         [self](beast::error_code) { self->next(); });
        break;
      case Op::kDrop: {
        beast::error_code ec;
        beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*ws_).socket().close(ec);
        busy_ = false;
        ops_.clear();
        break;
      }
    }
  }

  std::shared_ptr<websocket::stream<Next>> ws_;
  std::deque<Op> ops_;
  Op current_{Op::kFrame, {}, false, 0};
  bool busy_ = false;
};

template <class Next>
net::awaitable<void> FakeAgentService::Impl::serve(std::shared_ptr<websocket::stream<Next>> ws) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  {
    auto [ec, n] = co_await http::async_read(ws->next_layer(), buf, req, kTok);
    if (ec) co_return;
  }
  Upgrade mode;
  bool read;
  int refuse_with;
  std::vector<std::pair<std::string, std::string>> refuse_extra;
  {
    std::lock_guard lock(mu);
    mode = upgrade;
    read = reading;
    refuse_with = refuse_status;
    refuse_extra = refuse_headers;
  }
  change([&](Seen& s) {
    s.targets.push_back(std::string(req.target()));
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : req) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    s.headers.push_back(std::move(fields));
  });
  if (mode == Upgrade::kRefuse) {
    http::response<http::string_body> res{static_cast<http::status>(refuse_with), req.version()};
    res.set(http::field::content_type, "text/plain");
    for (const auto& [name, value] : refuse_extra) res.set(name, value);
    res.body() = "not now";
    res.prepare_payload();
    (void)co_await http::async_write(ws->next_layer(), res, kTok);
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  if (mode == Upgrade::kHang) {
    // Keep the connection open, never answer; ends when the peer goes away.
    char byte;
    (void)co_await beast::get_lowest_layer(*ws).socket().async_read_some(net::buffer(&byte, 1), kTok);
    co_return;
  }
  {
    auto [ec] = co_await ws->async_accept(req, kTok);
    if (ec) co_return;
  }
  ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) change([](Seen& s) { ++s.pings; });
  });
  auto session = std::make_shared<Session<Next>>(ws);
  newest = session;
  for (auto& op : std::exchange(before_first, {})) op(*session);
  // Counted only now, so that a test that has seen the count acts on this
  // connection with Send, Close and Drop.
  int index = 0;
  change([&](Seen& s) { index = s.upgraded++; });
  by_index[index] = session;
  if (!read) {
    // Wait without reading; a pending timer keeps the frame alive until the
    // service stops.
    net::steady_timer forever(io, net::steady_timer::time_point::max());
    (void)co_await forever.async_wait(kTok);
    co_return;
  }
  beast::flat_buffer msg;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(msg, kTok);
    if (ec) {
      change([&](Seen& s) {
        // When the service started the closing handshake, the reply is read
        // by the close operation and this read ends as aborted.
        if (ws->reason().code != websocket::close_code::none) {
          s.close_codes.push_back(ws->reason().code);
          s.close_reasons.push_back(std::string(ws->reason().reason.data(), ws->reason().reason.size()));
        }
        ++s.ended;
      });
      co_return;
    }
    ReceivedFrame f{index, beast::buffers_to_string(msg.data()), ws->got_binary(), std::chrono::steady_clock::now()};
    msg.consume(msg.size());
    std::function<void(const ReceivedFrame&)> hook;
    change([&](Seen& s) {
      s.frames.push_back(f);
      hook = on_frame;
    });
    if (hook) hook(f);
  }
}

}  // namespace corvane::wsclient::testing
