/*
 * Serves HTTP/1.0 and 1.1 with one io_context for all socket work and a separate task for each
 * running handler. An accepted socket becomes a Conn, which reads a request on its strand and
 * spawns the handler with a Writer; the Writer formats the response and blocks while the strand
 * sends it. When the handler is done, the strand either reads the next request or closes the
 * connection. Connection state belongs to the strand, while the server's stop flag and connection
 * registry are guarded by a mutex. Stop depends on order: refuse new handlers, close the sockets,
 * wait for the handlers, and only then let the io loop end.
 */
#include "server/internal/gateway/httpserver/server.h"

#include <array>
#include <atomic>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "server/pkg/base/log.h"
#include "server/pkg/base/task.h"

namespace corvane::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Buffered body bytes after which a response goes out in chunks.
constexpr std::size_t kBufferBeforeChunking = 64 << 10;
// What a closing connection reads and drops of a body it did not want, so
// that its last response is not lost to a reset.
constexpr std::size_t kLingerBytes = 256 << 10;
// Limits the drain as a whole: lingerClose arms it once and further reads do not extend it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// The system error text with its first letter in lower case ("address already
// in use"), as the messages print it after a colon.
std::string errText(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Folds ASCII letters only, whatever the locale, so "100-Continue" equals "100-continue".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Statuses 1xx, 204 and 304 have no body on the wire; bytes sent after their headers would be read
// as the start of the next response.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, so handlers that format dates at the same time do not share
  // gmtime's static buffer.
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Header values never carry a line break onto the wire.
std::string fieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // Each break becomes one space: "a\r\nX: 1" turns into "a  X: 1" and stays a single header
    // line.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  // The brackets keep the port apart from the address's own colons, as in "[::1]:8080".
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

template <class F>
void runOnAndWait(const net::any_io_executor& ex, F f) {
  // Shared with the posted function, so that the promise outlives set_value even if the waiting
  // thread has already returned. The caller must not be on the thread that runs ex, and the
  // io_context must be running; otherwise the wait would not end.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  net::post(ex, [f = std::move(f), done]() mutable {
    f();
    done->set_value();
  });
  fut.wait();
}

}  // namespace

namespace detail {

class Conn;

// Connections hold a plain reference to this object, so it must outlive them.
class ServerImpl {
 public:
  ServerImpl(Handler handler, Options opts) : handler_(std::move(handler)), opts_(opts) {
    // Each request context derives from this root, so one cancel_root_ call ends them together.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    root_ = ctx;
    cancel_root_ = cancel;
  }

  base::Result<> Listen(std::string_view host, uint16_t port);
  void Stop();

  // Runs `body` as a handler task; false when the server is stopping or no
  // task can be started (logged).
  bool Spawn(std::function<void()> body);
  // Called by ~Conn and takes mu_, which is not recursive. The last reference to a connection must
  // therefore not be dropped while mu_ is held.
  void Forget(uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
  }
  [[nodiscard]] bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  Handler handler_;
  const Options opts_;
  base::Context root_;
  base::CancelFunc cancel_root_;
  // Atomic because Server::Port reads it without mu_; it is 0 until Listen succeeds.
  std::atomic<uint16_t> port_{0};
  [[nodiscard]] std::string Addr() {
    std::lock_guard lock(mu_);
    return addr_;
  }

 private:
  void doAccept();
  void onAccept(error_code ec, tcp::socket socket);

  std::mutex mu_;
  bool listening_ = false;                         // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  uint64_t next_id_ = 0;                           // guarded by mu_
  // Weak pointers, so that the registry does not keep finished connections alive.
  std::map<uint64_t, std::weak_ptr<Conn>> conns_;  // guarded by mu_
  base::TaskGroup handlers_;                       // started under mu_
  std::string addr_;                               // guarded by mu_

  // Declared last so that they go first: sockets before their io_context.
  net::io_context ioc_{1};
  // Keeps ioc_.run() from returning while no operation is pending; resetting it lets the io task
  // end.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  tcp::acceptor acceptor_{net::make_strand(ioc_)};
  // Shares the acceptor's strand, so retries, accepts and the close in Stop do not overlap.
  net::steady_timer accept_retry_{acceptor_.get_executor()};
  base::TaskGroup io_task_;  // runs ioc_
};

// One connection. Everything but the *FromHandler calls runs on the
// connection's strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // ex_ is read from socket_ and timer_ is built on ex_, so these members must stay declared in
  // this order.
  Conn(ServerImpl& srv, tcp::socket socket, uint64_t id)
      : srv_(srv), socket_(std::move(socket)), ex_(socket_.get_executor()), timer_(ex_), id_(id) {}
  ~Conn() { srv_.Forget(id_); }

  void Start() {
    // Needs an owning shared_ptr, hence a separate call after construction. Posting puts the first
    // read on the strand.
    net::post(ex_, [self = shared_from_this()] { self->readRequest(); });
  }
  // Closes the connection and waits until that happened (Stop).
  void CloseAndWait() {
    runOnAndWait(ex_, [self = shared_from_this()] { self->closeNow(); });
  }

  // Writes bytes for the handler and waits for the write to finish.
  base::Result<> SendFromHandler(std::string bytes);
  // The handler returned; `reusable` when the connection may carry another
  // request.
  void HandlerDoneFromHandler(bool reusable) {
    // Does not wait, so the handler's task can end while the strand decides what comes next.
    net::post(ex_, [self = shared_from_this(), reusable] { self->onHandlerDone(reusable); });
  }

 private:
  // What follows a finished handler, remembered while the cancelled watch read is still
  // completing.
  enum class Next { kRead, kLinger };

  void readRequest();
  void onHeader(error_code ec);
  void readBody();
  void onReadError(error_code ec);
  void onRequest();
  void monitor();
  void onMonitor(error_code ec, std::size_t n);
  void onHandlerDone(bool reusable);
  void replyAndClose(int status);
  void lingerClose();
  void drain(std::size_t so_far);
  void closeNow();
  void arm(std::chrono::milliseconds d);
  void disarm() {
    // cancel() cannot recall a timer callback that is already queued. If one was armed at
    // generation 5, this makes it 6 and the callback ignores itself.
    ++timer_gen_;
    timer_.cancel();
  }

  ServerImpl& srv_;
  tcp::socket socket_;
  net::any_io_executor ex_;  // the connection's strand
  net::steady_timer timer_;
  const uint64_t id_;
  // Outlives each request: bytes read past the end of one request are the start of the next.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  uint64_t timer_gen_ = 0;
  bool closed_ = false;
  bool handler_running_ = false;
  // True while the watch read is outstanding; no other read may start until it has completed.
  bool monitoring_ = false;
  // Once set, further sends fail without touching the socket, and the connection closes when the
  // handler is done.
  bool peer_gone_ = false;
  bool input_ended_ = false;  // the client sent end of input (half-close)
  Next next_ = Next::kRead;
  base::CancelFunc cancel_req_;
};

// The ResponseWriter of one request; lives on the handler's thread.
class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<Conn> conn, bool head, int version, bool keep_alive)
      : conn_(std::move(conn)), head_(head), version_(version), keep_alive_(keep_alive) {}

  // ResponseWriter
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status stands. Values outside 100 to 999 become 500, since the status line needs
    // three digits.
    if (status_) return;
    status_ = (status >= 100 && status <= 999) ? status : 500;
  }
  base::Result<> Write(std::string_view data) override {
    if (broken_) return base::Fail(*broken_);
    if (!status_) status_ = 200;
    if (head_ || !bodyAllowed(*status_)) {
      // For HEAD the count becomes the Content-Length that the same GET would have had.
      dropped_ += data.size();
      return {};
    }
    pending_.append(data);
    // Exactly 65536 bytes still wait, so Finish can send them with a Content-Length; one byte more
    // starts streaming.
    if (pending_.size() > kBufferBeforeChunking) return Flush();
    return {};
  }
  base::Result<> Flush() override {
    if (broken_) return base::Fail(*broken_);
    if (!status_) status_ = 200;
    std::string out;
    if (!header_sent_) {
      // headerBytes must run before appendBody, because it decides whether the body is chunked.
      out = headerBytes(true);
      header_sent_ = true;
    }
    appendBody(out);
    // Happens when the header is already out and no new body bytes are pending.
    if (out.empty()) return {};
    if (!send(std::move(out))) return base::Fail(*broken_);
    return {};
  }
  [[nodiscard]] bool HeaderSent() const override { return header_sent_; }

  // Sends what is left; true when the connection may carry another request.
  bool Finish() {
    if (broken_) return false;
    if (!status_) status_ = 200;
    std::string out;
    // Nothing was streamed, so pending_ holds the whole body and its length is known. Header and
    // body leave in one write.
    if (!header_sent_) {
      out = headerBytes(false);
      header_sent_ = true;
      if (!head_ && bodyAllowed(*status_)) out += pending_;
      pending_.clear();
    } else {
      appendBody(out);
      // The zero-length chunk ends the body; without it the client would keep waiting.
      if (chunked_) out += "0\r\n\r\n";
    }
    if (!out.empty() && !send(std::move(out))) return false;
    return !close_after_;
  }

 private:
  void appendBody(std::string& out) {
    // An empty chunk would be taken for the end of the body.
    if (pending_.empty()) return;
    if (chunked_) {
      // The chunk size is in hexadecimal: 65537 bytes are announced as "10001".
      out += fmt::format("{:x}\r\n", pending_.size());
      out += pending_;
      out += "\r\n";
    } else if (!head_) {
      out += pending_;
    }
    pending_.clear();
  }

  std::string headerBytes(bool streaming) {
    const int status = *status_;
    std::string_view reason = StatusText(status);
    std::string out = reason.empty()
                          ? fmt::format("HTTP/1.{} {} status code {}\r\n", version_ == 10 ? 0 : 1, status, status)
                          : fmt::format("HTTP/1.{} {} {}\r\n", version_ == 10 ? 0 : 1, status, reason);
    // Works on a copy, so the handler's own header set is left as it is.
    Headers h = header_;
    // Framing is decided here, not by the handler.
    h.Del("Transfer-Encoding");
    const bool body = bodyAllowed(status);
    if (streaming) {
      // The total length is not known yet, so a length set by the handler is not passed on.
      h.Del("Content-Length");
      if (body && !head_) {
        // HTTP/1.0 has no chunked encoding, so there the body can only end with the connection.
        if (version_ == 11) {
          h.Set("Transfer-Encoding", "chunked");
          chunked_ = true;
        } else {
          close_after_ = true;  // the end of the body is the end of the connection
        }
      }
    } else if (!body) {
      // A 304 may state the length of the body it stands for; 1xx and 204 may not carry one.
      if (status != 304) h.Del("Content-Length");
    } else if (head_) {
      // A HEAD handler that wrote 5 bytes gets "Content-Length: 5"; one that wrote nothing keeps
      // the length it set itself.
      if (dropped_ > 0) h.Set("Content-Length", std::to_string(dropped_));
    } else {
      // Replaces a length set by the handler with the number of bytes really sent.
      h.Set("Content-Length", std::to_string(pending_.size()));
    }
    // A handler can end the connection after its response by setting "Connection: close".
    if (!keep_alive_ || iequals(h.Get("Connection"), "close")) close_after_ = true;
    if (close_after_) h.Set("Connection", "close");
    if (!h.Has("Date")) h.Set("Date", httpDate());
    for (const auto& [k, v] : h.All()) {
      out += fieldValue(k);
      out += ": ";
      out += fieldValue(v);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  bool send(std::string bytes) {
    auto r = conn_->SendFromHandler(std::move(bytes));
    if (!r) {
      // The first failure is kept: later Write and Flush calls return it, and Finish reports the
      // connection as not reusable.
      broken_ = r.error();
      return false;
    }
    return true;
  }

  std::shared_ptr<Conn> conn_;
  const bool head_;
  const int version_;
  const bool keep_alive_;
  Headers header_;
  std::optional<int> status_;
  std::string pending_;
  std::size_t dropped_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  std::optional<base::Error> broken_;
};

// ---- Conn ----

void Conn::arm(std::chrono::milliseconds d) {
  // Raised even when d is zero or less, so that an older timer still pending becomes void while no
  // new one starts.
  ++timer_gen_;
  if (d.count() <= 0) return;
  const uint64_t gen = timer_gen_;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
    // ec is set when the wait was cancelled; the generation catches a timer that had expired
    // before it was replaced.
    if (ec || gen != self->timer_gen_ || self->closed_) return;
    self->closeNow();
  });
}

void Conn::closeNow() {
  // The timer, Stop and failed reads or writes may each get here, so only the first call acts.
  if (closed_) return;
  closed_ = true;
  disarm();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  // Outstanding operations complete with an error, and their callbacks then find closed_ set.
  socket_.close(ignored);
  // Tells a handler that is still running that its client is gone.
  if (cancel_req_) cancel_req_();
}

void Conn::readRequest() {
  if (closed_) return;
  // A parser handles one message only, so each request needs a new one; buffer_ stays.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(srv_.opts_.header_limit));
  parser_->body_limit(static_cast<std::uint64_t>(srv_.opts_.body_limit));
  // One deadline covers the header, the body and, on a kept connection, the idle wait before the
  // next request. Zero means no limit.
  arm(srv_.opts_.read_timeout);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
}

void Conn::onHeader(error_code ec) {
  if (closed_) return;
  if (ec) return onReadError(ec);
  // Already complete after the header means there is no body to read.
  if (parser_->is_done()) return onRequest();
  const auto& req = parser_->get();
  // Such a client holds its body back until it gets this interim answer.
  if (req.version() == 11 && iequals(req[http::field::expect], "100-continue")) {
    // net::buffer does not own its bytes; the callback's copy of the pointer keeps them alive
    // until the write completes.
    auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    net::async_write(socket_, net::buffer(*msg), [self = shared_from_this(), msg](error_code wec, std::size_t) {
      if (wec) return self->closeNow();
      self->readBody();
    });
    return;
  }
  readBody();
}

void Conn::readBody() {
  // The connection may have been closed while the 100 Continue was being written.
  if (closed_) return;
  http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->onReadError(ec);
    self->onRequest();
  });
}

void Conn::onReadError(error_code ec) {
  disarm();
  if (ec == http::error::body_limit) return replyAndClose(413);
  if (ec == http::error::header_limit) return replyAndClose(431);
  // The client closed between two requests or in the middle of one; neither gets a reply.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return closeNow();
  // The bad_target code serves only to name Beast's HTTP error category. What remains in it at
  // this point counts as a malformed request.
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return replyAndClose(400);
  closeNow();  // the peer went away, or the read timed out
}

// Answers requests that do not reach a handler. The connection ends afterwards, because unread
// body bytes could otherwise be parsed as another request.
void Conn::replyAndClose(int status) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  auto msg = std::make_shared<std::string>(
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  body, body.size(), body));
  net::async_write(socket_, net::buffer(*msg), [self = shared_from_this(), msg](error_code ec, std::size_t) {
    if (ec) return self->closeNow();
    self->lingerClose();
  });
}

void Conn::lingerClose() {
  if (closed_) return;
  error_code ignored;
  // Ends only the sending side: the client sees the end of the response while its remaining bytes
  // can still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  arm(kLingerTime);
  drain(0);
}

void Conn::drain(std::size_t so_far) {
  auto buf = std::make_shared<std::array<char, 4096>>();
  socket_.async_read_some(net::buffer(*buf), [self = shared_from_this(), buf, so_far](error_code ec, std::size_t n) {
    if (self->closed_) return;
    // End of input arrives as an error and closes too. At 4096 bytes a read, 64 full reads make
    // exactly 262144, which is still allowed; the next byte closes the connection.
    if (ec || so_far + n > kLingerBytes) return self->closeNow();
    self->drain(so_far + n);
  });
}

void Conn::onRequest() {
  // The deadline applies to reading only; a handler is not timed here.
  disarm();
  auto msg = parser_->release();
  parser_.reset();

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // Folds anything but 1.0 into 11, so the version check below has to look at msg.version()
  // instead.
  req.version = msg.version() == 10 ? 10 : 11;
  for (const auto& f : msg) req.headers.Add(f.name_string(), std::string(f.value()));
  req.body = std::move(msg.body());
  error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  // If the client has already disconnected, the address stays empty and the request still runs.
  if (!ec) req.remote_addr = endpointText(remote);
  auto target = ParseTarget(req.target);
  if (!target || msg.version() < 10 || msg.version() > 11) return replyAndClose(400);
  req.path = std::move(target->path);
  req.raw_path = std::move(target->raw_path);
  req.raw_query = std::move(target->raw_query);
  // HTTP/1.0 connections carry one request each.
  const bool keep_alive = msg.version() == 11 && msg.keep_alive();

  // A child of the server's root: Stop ends it along with the others, cancel_req_ ends this one
  // alone.
  auto [ctx, cancel] = base::WithCancel(srv_.root_);
  req.ctx = ctx;
  cancel_req_ = cancel;
  handler_running_ = true;
  next_ = Next::kRead;

  // Taken out now because req is moved into the task below.
  const bool head = req.method == "HEAD";
  const int version = req.version;
  bool started = srv_.Spawn(
      [self = shared_from_this(), req = std::move(req), cancel, head, version, keep_alive, &srv = srv_]() mutable {
        bool reusable = false;
        {
          Writer w(self, head, version, keep_alive);
          bool failed = false;
          try {
            srv.handler_(req, w);
          } catch (const std::exception& e) {
            base::DefaultLogger().Error("httpserver: handler failed",
                                        {{"method", req.method}, {"path", req.path}, {"err", e.what()}});
            failed = true;
          } catch (...) {
            base::DefaultLogger().Error("httpserver: handler failed", {{"method", req.method}, {"path", req.path}});
            failed = true;
          }
          // A handler that threw leaves its response unknown: drop the connection.
          if (!failed) reusable = w.Finish();
        }
        // Ends the request's context on a normal return as well, for anything the handler left
        // waiting on it.
        cancel();
        // Comes last: once the strand handles it, the next request may begin and replace the
        // per-request state.
        self->HandlerDoneFromHandler(reusable);
      });
  // No completion will arrive from a task that did not start, so its state is undone here and the
  // connection closes without a response.
  if (!started) {
    handler_running_ = false;
    cancel();
    closeNow();
    return;
  }
  // The handler's completion is posted to this strand, so even one that finishes immediately is
  // dealt with after this read has been set up.
  monitor();
}

// While the handler runs, a read on the connection tells when the client
// goes away. Bytes that arrive (a pipelined request) are kept for the next
// parse, and watching stops there.
void Conn::monitor() {
  // With a pipelined request already buffered there is no watching, and a lost client is noticed
  // only when a write fails.
  if (closed_ || buffer_.size() > 0) return;
  monitoring_ = true;
  socket_.async_read_some(buffer_.prepare(512),
                          [self = shared_from_this()](error_code ec, std::size_t n) { self->onMonitor(ec, n); });
}

void Conn::onMonitor(error_code ec, std::size_t n) {
  monitoring_ = false;
  if (closed_) return;
  // Makes the bytes visible to the parser of the next request.
  if (!ec) buffer_.commit(n);
  // An aborted read is normally the cancel made by onHandlerDone and says nothing about the
  // client.
  const bool gone = ec && ec != net::error::operation_aborted;
  if (handler_running_) {
    if (gone) {
      // End of input may be a half-close by a client that still waits for
      // the answer: the request's context ends, but the answer is still
      // written, and the connection closes after it. Any other error means
      // nobody is listening any more.
      if (ec == net::error::eof)
        input_ended_ = true;
      else
        peer_gone_ = true;
      // Does not interrupt the handler; it has to notice that its context ended.
      if (cancel_req_) cancel_req_();
    }
    return;
  }
  // The handler is done and cancelled this read to move on.
  if (gone) return closeNow();
  // Also reached when data arrived just before the cancel took effect; it is in buffer_ by now and
  // readRequest starts with it.
  if (next_ == Next::kRead) return readRequest();
  lingerClose();
}

void Conn::onHandlerDone(bool reusable) {
  handler_running_ = false;
  // Keeps a later closeNow from cancelling a request that is already finished.
  cancel_req_ = nullptr;
  if (closed_) return;
  if (peer_gone_) return closeNow();
  // Reuse needs a cleanly framed response, a client that can still send and a server that is not
  // stopping.
  next_ = (reusable && !input_ended_ && !srv_.Stopping()) ? Next::kRead : Next::kLinger;
  if (monitoring_) {
    error_code ignored;
    // The cancelled read completes later. Starting another one here would put two reads on the
    // same socket and buffer.
    socket_.cancel(ignored);  // onMonitor carries on
    return;
  }
  if (next_ == Next::kRead) return readRequest();
  lingerClose();
}

// Blocks the handler until its bytes are written, which slows it to the client's pace and leaves
// at most one response write in progress. It must not be called on the io thread, which has to
// carry out the write.
base::Result<> Conn::SendFromHandler(std::string bytes) {
  auto result = std::make_shared<std::promise<error_code>>();
  auto fut = result->get_future();
  auto buf = std::make_shared<std::string>(std::move(bytes));
  net::post(ex_, [self = shared_from_this(), result, buf] {
    // Each path has to set the result, or the handler would wait forever.
    if (self->closed_) return result->set_value(net::error::not_connected);
    if (self->peer_gone_) return result->set_value(net::error::connection_reset);
    net::async_write(self->socket_, net::buffer(*buf), [self, result, buf](error_code ec, std::size_t) {
      if (ec) {
        // Makes later sends fail at once and lets onHandlerDone close the connection.
        self->peer_gone_ = true;
        if (self->cancel_req_) self->cancel_req_();
      }
      result->set_value(ec);
    });
  });
  error_code ec = fut.get();
  if (ec) return base::Fail(base::ErrorCode::kUnavailable, "httpserver: write: {}", errText(ec));
  return {};
}

// ---- Impl ----

base::Result<> ServerImpl::Listen(std::string_view host, uint16_t port) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return base::Fail("httpserver: server stopped");
    if (listening_) return base::Fail("httpserver: already listening");
  }
  // A colon means an IPv6 literal, shown in messages as "[::1]:80".
  const bool bracket = host.find(':') != std::string_view::npos;
  const std::string shown = bracket ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  auto fail = [&](std::string_view step, const error_code& ec) {
    return base::Fail(base::ErrorCode::kUnavailable, "listen tcp {}: {}: {}", shown, step, errText(ec));
  };

  error_code ec;
  tcp::endpoint ep;
  bool dual_stack = false;
  // No host means every interface: one IPv6 socket that, with v6_only off, takes IPv4 clients too.
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
    dual_stack = true;
  } else {
    // Parses numeric addresses only; anything else is looked up as a name, which blocks the
    // caller, and the first result is used.
    auto addr = net::ip::make_address(std::string(host), ec);
    if (!ec) {
      ep = tcp::endpoint(addr, port);
    } else {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
      if (ec || results.empty()) return fail(fmt::format("lookup {}", host), ec);
      ep = results.begin()->endpoint();
    }
  }

  acceptor_.open(ep.protocol(), ec);
  if (ec && dual_stack) {  // no IPv6 here: every IPv4 interface then
    ep = tcp::endpoint(tcp::v4(), port);
    dual_stack = false;
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  error_code ignored;
  // Allows binding a port that still has old connections in TIME_WAIT.
  acceptor_.set_option(net::socket_base::reuse_address(true), ignored);
  // Has to be set before bind to take effect.
  if (dual_stack) acceptor_.set_option(net::ip::v6_only(false), ignored);
  acceptor_.bind(ep, ec);
  if (ec) {
    // An acceptor left open would make the next Listen fail at open.
    acceptor_.close(ignored);
    return fail("bind", ec);
  }
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close(ignored);
    return fail("listen", ec);
  }
  // Port 0 lets the system choose, so the real port must be asked for.
  auto local = acceptor_.local_endpoint(ec);
  // Must exist before run() starts, which would return at once without work.
  work_.emplace(ioc_.get_executor());
  if (auto started = io_task_.Go([this] { ioc_.run(); }); !started) {
    // Nothing runs the io_context: undo here, on this thread. Dropping the
    // work guard stops the io_context; it is made ready to run again.
    work_.reset();
    ioc_.restart();
    acceptor_.close(ignored);
    return base::Fail(
        base::Error::Wrapped(fmt::format("listen tcp {}: {}", shown, started.error().text()), started.error()));
  }
  net::post(acceptor_.get_executor(), [this] { doAccept(); });
  {
    // Set only on success, so Listen can be tried again after a failure.
    std::lock_guard lock(mu_);
    port_ = local.port();
    addr_ = endpointText(local);
    listening_ = true;
  }
  return {};
}

void ServerImpl::doAccept() {
  // Each connection gets a strand of its own, which Conn takes over from the socket as ex_.
  acceptor_.async_accept(net::make_strand(ioc_),
                         [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void ServerImpl::onAccept(error_code ec, tcp::socket socket) {
  if (ec) {
    // The acceptor was closed, so the accept loop ends here.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    // Out of descriptors and the like: wait a little instead of spinning.
    base::DefaultLogger().Warn("httpserver: accept failed", {{"err", errText(ec)}});
    accept_retry_.expires_after(kAcceptRetry);
    accept_retry_.async_wait([this](error_code wec) {
      // The timer may have expired just before Stop cancelled it, hence the second check.
      if (!wec && acceptor_.is_open()) doAccept();
    });
    return;
  }
  std::shared_ptr<Conn> conn;
  {
    // The check and the registration share one lock: either Stop finds this connection in conns_,
    // or the connection is refused here.
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the socket closes as it goes out of scope
    uint64_t id = ++next_id_;
    conn = std::make_shared<Conn>(*this, std::move(socket), id);
    conns_[id] = conn;
  }
  conn->Start();
  doAccept();
}

bool ServerImpl::Spawn(std::function<void()> body) {
  std::lock_guard lock(mu_);
  // Under the lock: once Stop has set stopping_, no handler joins the group
  // it waits for.
  if (stopping_) return false;
  auto started = handlers_.Go(std::move(body));
  if (!started) {
    base::DefaultLogger().Error("httpserver: handler not started", {{"err", started.error()}});
    return false;
  }
  return true;
}

void ServerImpl::Stop() {
  bool was_listening;
  {
    std::lock_guard lock(mu_);
    // A repeated call returns at once, so the destructor may follow an explicit Stop.
    if (stopping_) return;
    stopping_ = true;
    was_listening = listening_;
  }
  cancel_root_();
  // Without a successful Listen nothing runs the io_context, and waiting for a posted function
  // would hang.
  if (was_listening) {
    runOnAndWait(acceptor_.get_executor(), [this] {
      error_code ignored;
      accept_retry_.cancel();
      acceptor_.close(ignored);
    });
    // Gathered under the lock but closed after it is released: the strand may itself be waiting
    // for mu_, in Stopping or Forget, and would then not get to the close.
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, weak] : conns_) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) c->CloseAndWait();
    live.clear();
  }
  // Handlers see their context ended and their writes fail; wait for them.
  handlers_.Wait();
  if (was_listening) {
    // Only now, because handlers blocked in SendFromHandler needed the io loop to answer them.
    work_.reset();
    io_task_.Wait();
  }
}

}  // namespace detail

// ---- Server ----

Server::Server(Handler handler, Options opts) : impl_(std::make_unique<detail::ServerImpl>(std::move(handler), opts)) {}

Server::Server(Mux mux, Options opts) {
  // Mux cannot be copied, as it holds unique_ptrs; sharing it keeps the lambda copyable.
  auto shared = std::make_shared<const Mux>(std::move(mux));
  impl_ =
      std::make_unique<detail::ServerImpl>([shared](Request& req, ResponseWriter& w) { shared->Serve(req, w); }, opts);
}

// Waits for the handlers and the io task before impl_, which they use, is destroyed.
Server::~Server() { Stop(); }

base::Result<> Server::Listen(std::string_view host, uint16_t port) { return impl_->Listen(host, port); }

uint16_t Server::Port() const { return impl_->port_.load(); }

std::string Server::Addr() const { return impl_->Addr(); }

void Server::Stop() { impl_->Stop(); }

}  // namespace corvane::httpserver
