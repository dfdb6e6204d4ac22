// BatchStream: a stream layer under Beast's WebSocket stream that lets the
// writer hand over a batch of frames and send them with one system call.
//
// Beast writes every message with a write of its own. Here a synchronous
// write only appends to a buffer (it cannot block, so a batch of sync
// writes runs without yielding and nothing can come between its frames);
// `async_flush` then sends the buffer. Beast's own asynchronous writes (its
// pongs and close replies, our pings and the close) append to the same
// buffer and complete once their bytes have gone, so every byte leaves in
// the order it was written, and one write to the next layer is in flight at
// a time.
//
// What "gone" means is what it means for a socket: taken by the next layer.
// `Flushed` counts those bytes, so the writer can tell which frames of a
// failed batch never went.
//
// Private to the package; strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::wsclient::internal {

template <class Next>
class BatchStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BatchStream(Args&&... args) : next_(std::forward<Args>(args)...), st_(std::make_shared<State>()) {}
  ~BatchStream() { st_->alive = false; }
  BatchStream(const BatchStream&) = delete;
  BatchStream& operator=(const BatchStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Bytes written so far, and of them the bytes the next layer has taken.
  [[nodiscard]] uint64_t Written() const noexcept { return st_->written; }
  [[nodiscard]] uint64_t Flushed() const noexcept { return st_->flushed; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b) {
    return next_.read_some(b);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, boost::system::error_code& ec) {
    return next_.read_some(b, ec);
  }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  // Appends; never blocks. Fails only once the stream has failed.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b) {
    boost::system::error_code ec;
    const std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b, boost::system::error_code& ec) {
    ec = st_->error;
    return ec ? 0 : append(b);
  }

  // Appends, and completes when the bytes have gone (or the stream failed).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          const std::size_t n = st_->error ? 0 : append(buffers);
          wait(std::move(handler), n);
        },
        token, b);
  }

  // Sends what has been written; completes with the error, if any, and
  // `Flushed()` at that moment.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, uint64_t)>(
        [this](auto handler) { wait(std::move(handler), std::nullopt); }, token);
  }

 private:
  static constexpr std::size_t kKeepBytes = std::size_t{1} << 20;

  // Shared with the write in flight, which may complete after the stream
  // has gone (then it touches nothing else).
  struct State {
    struct Waiter {
      uint64_t until;
      std::move_only_function<void(boost::system::error_code, uint64_t, bool)> done;
    };
    std::string out;  // bytes not yet taken, from `head`
    std::size_t head = 0;
    uint64_t written = 0;
    uint64_t flushed = 0;
    boost::system::error_code error;  // sticky: the first failure
    bool writing = false;
    bool alive = true;
    std::deque<Waiter> waiters;  // by `until`, ascending

    // `inline_ok`: not inside an initiating function, so a handler whose
    // executor is the current one may run at once.
    void finish(bool inline_ok) {
      while (!waiters.empty() && (error || waiters.front().until <= flushed)) {
        auto w = std::move(waiters.front());
        waiters.pop_front();
        // A waiter whose bytes all went before the failure succeeded.
        w.done(w.until <= flushed ? boost::system::error_code() : error, flushed, inline_ok);
      }
    }
  };

  template <class ConstBuffers>
  std::size_t append(const ConstBuffers& b) {
    std::size_t n = 0;
    for (auto piece : boost::beast::buffers_range_ref(b)) {
      st_->out.append(static_cast<const char*>(piece.data()), piece.size());
      n += piece.size();
    }
    st_->written += n;
    return n;
  }

  // Completes `handler` once every byte written so far has gone, with the
  // size of its write (`n`, 0 on failure) or, for a flush, `Flushed()`.
  // Never inside its initiating function; from the write's completion at
  // once when on the handler's executor, so that the writer learns of a
  // failure before other tasks react to the closed socket.
  template <class Handler>
  void wait(Handler handler, std::optional<std::size_t> n) {
    auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler, get_executor()),
                                  boost::asio::execution::outstanding_work.tracked);
    st_->waiters.push_back({st_->written, [h = std::move(handler), ex = std::move(ex), n](
                                              boost::system::error_code ec, uint64_t flushed, bool inline_ok) mutable {
                              const uint64_t value = n ? (ec ? 0 : *n) : flushed;
                              auto call = boost::beast::bind_front_handler(std::move(h), ec, value);
                              if (inline_ok) {
                                boost::asio::dispatch(ex, std::move(call));
                              } else {
                                boost::asio::post(ex, std::move(call));
                              }
                            }});
    if (st_->error) {
      st_->finish(false);
      return;
    }
    pump(false);
  }

  // `inline_ok` as for State::finish.
  void pump(bool inline_ok) {
    State& s = *st_;
    if (s.writing || s.error) return;
    if (s.head == s.out.size()) {
      s.finish(inline_ok);
      return;
    }
    if (!boost::beast::get_lowest_layer(next_).socket().is_open()) {
      // Closed under us (a deadline, or the connection ending) between two
      // writes: fail now rather than through a write whose error would come
      // after whatever else the closing set off.
      s.error = boost::asio::error::bad_descriptor;
      s.finish(inline_ok);
      return;
    }
    s.writing = true;
    next_.async_write_some(boost::asio::buffer(s.out.data() + s.head, s.out.size() - s.head),
                           [this, st = st_](boost::system::error_code ec, std::size_t n) {
                             st->writing = false;
                             if (!st->alive) return;
                             st->flushed += n;
                             st->head += n;
                             if (st->head == st->out.size()) {
                               // Do not keep the memory of one huge batch
                               // for the connection's life.
                               if (st->out.capacity() > kKeepBytes) {
                                 std::string().swap(st->out);
                               } else {
                                 st->out.clear();
                               }
                               st->head = 0;
                             } else if (st->head > st->out.size() / 2) {
                               st->out.erase(0, st->head);
                               st->head = 0;
                             }
                             if (ec) st->error = ec;
                             st->finish(true);
                             // A handler run at once may have ended the stream.
                             if (st->alive) pump(true);
                           });
  }

  Next next_;
  std::shared_ptr<State> st_;
};

// The closing handshake's teardown is the next layer's.
template <class Next>
void teardown(boost::beast::role_type role, BatchStream<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace corvane::wsclient::internal
