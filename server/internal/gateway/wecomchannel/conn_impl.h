// The Beast connection behind WsConn, as a template over the stream, so
// that the plain (conn.cpp) and TLS (conn_tls.cpp) instantiations compile
// apart. Private to the package.
#pragma once

#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "server/internal/gateway/wecomchannel/conn.h"
#include "server/internal/gateway/wsdial/dial.h"

namespace corvane::wecomchannel::internal {

namespace net = wsdial::net;
namespace beast = wsdial::beast;
namespace websocket = wsdial::websocket;
using Strand = net::strand<net::io_context::executor_type>;

// An io_context run by one thread of its own, owned by the dialer: its
// connections' handlers are destroyed with it, and no one else holds them
// past the dialer (the client that owns the dialer outlives its sessions).
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  net::io_context io;

 private:
  // Keeps run() from returning while no connection has work pending, so the thread survives
  // between dials.
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

// The public calls post to the strand, and the mutable state is touched only there, which is why
// the class has no mutex. Handlers capture shared_from_this(), so the object must be owned by a
// shared_ptr, and it lives until its last handler is gone. Writes are queued, but reads are not:
// all reads share buf_ and Beast allows one outstanding read per stream, so a caller must finish
// one ReadMessage before starting the next.
template <class Next>
class BeastConn final : public WsConn, public std::enable_shared_from_this<BeastConn<Next>> {
 public:
  // The extra arguments go to the constructor of the stream under the WebSocket: none for plain
  // TCP, the SSL context for TLS.
  template <class... Args>
  explicit BeastConn(Strand strand, Args&&... args)
      : strand_(std::move(strand)), ws(strand_, std::forward<Args>(args)...), deadline_(strand_) {}

  void Close() override {
    net::post(strand_, [self = this->shared_from_this()] { self->closeNow(); });
  }

  base::Result<std::string> ReadMessage() override {
    // The posted handlers refer to this local promise, so the function may not return before get()
    // does. Every path of startRead has to set it once, or the caller blocks forever.
    std::promise<base::Result<std::string>> done;
    auto result = done.get_future();
    net::post(strand_, [self = this->shared_from_this(), &done] { self->startRead(done); });
    return result.get();
  }

  void SetReadDeadline(base::Clock::time_point t) override {
    // Strand order makes this visible to a ReadMessage the same thread calls afterwards; a read
    // already started keeps its old timer.
    net::post(strand_, [self = this->shared_from_this(), t] { self->read_deadline_ = t; });
  }

  base::Result<> WriteMessage(std::string_view data) override {
    std::promise<base::Result<>> done;
    auto result = done.get_future();
    net::post(strand_, [self = this->shared_from_this(), frame = std::string(data), &done]() mutable {
      self->writes_.push_back({std::move(frame), &done});
      // An entry stays in the queue until its write completes, so a size of 1 after the push means
      // that nothing is in flight. A second message makes the size 2 and is sent when the first
      // one's handler calls writeNext.
      if (self->writes_.size() == 1) self->writeNext();
    });
    return result.get();
  }

  // Strand only, before the connection is handed out.
  [[nodiscard]] const Strand& strand() const { return strand_; }

 private:
  struct Write {
    // async_write reads these bytes in place, so the entry must not move while it is being sent;
    // push_back on a deque leaves references to existing elements valid.
    std::string data;
    // Not owned: it points into the stack frame of the WriteMessage call that is waiting for it.
    std::promise<base::Result<>>* done;
  };

  [[nodiscard]] base::Error closedError() const {
    return base::Error(base::ErrorCode::kClosed, "use of closed network connection");
  }

  // Closing the socket makes the pending read and write complete with an error, and their handlers
  // then see closed_ and report closedError() instead of the raw socket error. Cancelling the
  // timer releases the reference its handler holds on the connection. Repeated calls do nothing.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    deadline_.cancel();
  }

  void startRead(std::promise<base::Result<std::string>>& done) {
    if (closed_) {
      // A timeout is remembered: reads started after it keep failing with the timeout error, not
      // the closed one.
      done.set_value(base::Fail(read_timed_out_ ? wsdial::TimeoutError() : closedError()));
      return;
    }
    // time_point::max() stands for no deadline, so no timer is armed.
    if (read_deadline_ != base::Clock::time_point::max()) {
      deadline_.expires_at(read_deadline_);
      deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        // An error here means that the wait was cancelled, by a finished read or by a close, so it
        // is not a timeout.
        if (ec) return;
        self->read_timed_out_ = true;
        self->closeNow();
      });
    }
    // async_read appends to the buffer, so without this the previous message would be returned
    // again in front of the new one.
    buf_.clear();
    ws.async_read(buf_, [self = this->shared_from_this(), &done](beast::error_code ec, std::size_t) {
      // Otherwise the timer would go on running after the read and close a healthy connection
      // between two reads.
      self->deadline_.cancel();
      if (ec) {
        // Tested before closed_, because a timeout sets both flags.
        if (self->read_timed_out_) {
          done.set_value(base::Fail(wsdial::TimeoutError()));
        } else if (self->closed_) {
          done.set_value(base::Fail(self->closedError()));
        } else {
          done.set_value(base::Fail(base::ErrorCode::kUnavailable, "{}", ec.message()));
        }
        return;
      }
      done.set_value(beast::buffers_to_string(self->buf_.cdata()));
    });
  }

  void writeNext() {
    if (writes_.empty()) return;
    if (closed_) {
      // Callers still queued when the connection closes are all answered here; none of them would
      // be woken otherwise.
      for (Write& w : writes_) w.done->set_value(base::Fail(closedError()));
      writes_.clear();
      return;
    }
    ws.async_write(
        net::buffer(writes_.front().data), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          Write w = std::move(self->writes_.front());
          self->writes_.pop_front();
          if (ec) {
            w.done->set_value(base::Fail(self->closed_ ? self->closedError()
                                                       : base::Error(base::ErrorCode::kUnavailable, ec.message())));
          } else {
            w.done->set_value(base::Result<>{});
          }
          // Goes on after a failed write too, so each waiting caller gets its own result.
          self->writeNext();
        });
  }

  // Declared before ws and deadline_, whose initialisers use it.
  Strand strand_;

 public:
  websocket::stream<Next> ws;

 private:
  net::steady_timer deadline_;
  beast::flat_buffer buf_;
  base::Clock::time_point read_deadline_ = base::Clock::time_point::max();
  bool closed_ = false;
  bool read_timed_out_ = false;
  std::deque<Write> writes_;
};

// Dials over TLS (conn_tls.cpp).
[[nodiscard]] base::Result<std::shared_ptr<WsConn>> DialTLS(const std::shared_ptr<IoThread>& io,
                                                            wsdial::TlsContext& tls, const base::Context& ctx,
                                                            const wsdial::Target& t, const Header& header,
                                                            base::Clock::duration limit);
// Dials over plain TCP (conn.cpp).
[[nodiscard]] base::Result<std::shared_ptr<WsConn>> DialPlain(const std::shared_ptr<IoThread>& io,
                                                              const base::Context& ctx, const wsdial::Target& t,
                                                              const Header& header, base::Clock::duration limit);

// The common part of both: the stream options, the upgrade and the wait.
template <class Next>
base::Result<std::shared_ptr<WsConn>> FinishDial(
    std::shared_ptr<BeastConn<Next>> c, const base::Context& ctx, const wsdial::Target& t, const Header& header,
    base::Clock::duration limit,
    net::awaitable<base::Result<>> (*secure)(BeastConn<Next>&, const wsdial::Target&, wsdial::DialState&)) {
  // Shared, because a cancellation posted by the context can still be queued on the strand when
  // this function returns.
  auto st = std::make_shared<wsdial::DialState>(c->strand());
  std::promise<base::Result<>> done;
  auto result = done.get_future();
  // Ending the context aborts whatever step the opening is in.
  base::DoneRegistration reg = ctx.OnDone([st, strand = c->strand()] { net::post(strand, [st] { st->Cancel(); }); });
  net::co_spawn(
      c->strand(),
      [c, t, st, header, limit, secure]() -> net::awaitable<base::Result<>> {
        // Started before the TCP connect, so one limit spans the connect, the TLS step and the
        // upgrade together.
        st->StartLimit(limit);
        auto connected = co_await wsdial::ConnectTCP(beast::get_lowest_layer(c->ws), t, *st);
        if (!connected) co_return connected;
        // Null for plain connections, which go straight from the TCP connect to the upgrade.
        if (secure != nullptr) {
          auto secured = co_await secure(*c, t, *st);
          if (!secured) co_return secured;
        }
        wsdial::DisableBeastTimeouts(c->ws);
        // Sends each message as a single frame. This and the text mode are set before the
        // connection is handed out, so they hold from the first WriteMessage.
        c->ws.auto_fragment(false);
        c->ws.text(true);
        co_return co_await wsdial::Upgrade(c->ws, t, *st, header);
      },
      [&done, st](std::exception_ptr e, base::Result<> r) {
        // Runs on success, failure and exception alike, before the waiting caller is woken.
        st->Finish();
        if (e) {
          done.set_value(base::Fail(base::ErrorCode::kUnavailable, "dial failed"));
        } else {
          done.set_value(std::move(r));
        }
      });
  // Blocks until the completion handler has run, which also keeps the referenced promise alive. On
  // the I/O thread it would wait for itself.
  auto r = result.get();
  reg.Stop();
  if (!r) {
    c->Close();
    return base::Fail(r.error());
  }
  return std::shared_ptr<WsConn>(std::move(c));
}

}  // namespace corvane::wecomchannel::internal
