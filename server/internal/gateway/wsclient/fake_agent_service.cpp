#include "server/internal/gateway/wsclient/fake_agent_service.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace corvane::wsclient::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {
constexpr auto kTok = net::experimental::as_tuple(net::use_awaitable);
}  // namespace

std::vector<std::string> Seen::FramesOf(int conn) const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.conn == conn) out.push_back(f.data);
  }
  return out;
}

CertPair MakeSelfSignedCert(const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane test"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, std::string> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, san},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid failed");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());

  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  CertPair pair;
  pair.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  pair.key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return pair;
}

// The part of a session that the service acts on; thread of the service only.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Send(std::string frame, bool binary) = 0;
  virtual void Close(uint16_t code, std::string reason) = 0;
  virtual void Drop() = 0;
};

struct FakeAgentService::Impl {
  explicit Impl(const CertPair* tls) : acceptor(io) {
    if (tls != nullptr) {
      tls_ctx.emplace(ssl::context::tls_server);
      tls_ctx->use_certificate_chain(net::buffer(tls->cert_pem));
      tls_ctx->use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    net::co_spawn(io, acceptLoop(), net::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    io.stop();
    thread.join();
  }

  net::awaitable<void> acceptLoop();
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
  Seen seen;                             // guarded by mu
  Upgrade upgrade = Upgrade::kAccept;    // guarded by mu
  bool reading = true;                   // guarded by mu
  std::function<void(const ReceivedFrame&)> on_frame;  // guarded by mu

  std::shared_ptr<SessionBase> newest;  // service thread only
  std::thread thread;
};

namespace {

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

}  // namespace

net::awaitable<void> FakeAgentService::Impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTok);
    if (ec) co_return;
    {
      std::lock_guard lock(mu);
      if (!reading) {
        // A small window, so that a peer's writes stall soon.
        beast::error_code ignored;
        sock.set_option(net::socket_base::receive_buffer_size(4096), ignored);
      }
    }
    beast::tcp_stream stream(std::move(sock));
    if (tls_ctx) {
      auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream), *tls_ctx);
      net::co_spawn(io, serve(std::move(ws)), net::detached);
    } else {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
      net::co_spawn(io, serve(std::move(ws)), net::detached);
    }
  }
}

template <class Next>
net::awaitable<void> FakeAgentService::Impl::serve(std::shared_ptr<websocket::stream<Next>> ws) {
  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, kTok);
    if (ec) co_return;
    const char* sni = SSL_get_servername(ws->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    change([&](Seen& s) { s.server_names.push_back(sni != nullptr ? sni : ""); });
  }
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  {
    auto [ec, n] = co_await http::async_read(ws->next_layer(), buf, req, kTok);
    if (ec) co_return;
  }
  Upgrade mode;
  bool read;
  {
    std::lock_guard lock(mu);
    mode = upgrade;
    read = reading;
  }
  change([&](Seen& s) { s.targets.push_back(std::string(req.target())); });
  if (mode == Upgrade::kRefuse) {
    http::response<http::string_body> res{http::status::service_unavailable, req.version()};
    res.set(http::field::content_type, "text/plain");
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
  // Counted only now, so that a test that has seen the count acts on this
  // connection with Send, Close and Drop.
  int index = 0;
  change([&](Seen& s) { index = s.upgraded++; });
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

FakeAgentService::FakeAgentService(const CertPair* tls) : impl_(std::make_unique<Impl>(tls)), port_(impl_->port) {}

FakeAgentService::~FakeAgentService() = default;

std::string FakeAgentService::URL(std::string_view path, std::string_view host) const {
  return std::string(impl_->tls_ctx ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

void FakeAgentService::SetUpgrade(Upgrade u) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrade = u;
}

void FakeAgentService::SetReading(bool read) {
  std::lock_guard lock(impl_->mu);
  impl_->reading = read;
}

void FakeAgentService::OnFrame(std::function<void(const ReceivedFrame&)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->on_frame = std::move(f);
}

void FakeAgentService::Send(std::string frame, bool binary) {
  net::post(impl_->io, [impl = impl_.get(), frame = std::move(frame), binary]() mutable {
    if (impl->newest) impl->newest->Send(std::move(frame), binary);
  });
}

void FakeAgentService::Close(uint16_t code, std::string reason) {
  net::post(impl_->io, [impl = impl_.get(), code, reason = std::move(reason)]() mutable {
    if (impl->newest) impl->newest->Close(code, std::move(reason));
  });
}

void FakeAgentService::Drop() {
  net::post(impl_->io, [impl = impl_.get()] {
    if (impl->newest) impl->newest->Drop();
  });
}

Seen FakeAgentService::Snapshot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

bool FakeAgentService::WaitFor(const std::function<bool(const Seen&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->seen); });
}

}  // namespace corvane::wsclient::testing
