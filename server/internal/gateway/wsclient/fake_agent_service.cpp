/*
 * Runs a WebSocket server on a loopback port with an I/O thread of its own, and builds the
 * certificate its TLS variant can use. The constructor binds, queues the accept loop and then
 * starts the thread; the loop hands each accepted socket to a plain or a TLS session. Callers on
 * other threads change settings and read the record under `mu`, while work for a chosen connection
 * is posted to the I/O thread.
 */
#include "server/internal/gateway/wsclient/fake_agent_service.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "server/internal/gateway/wsclient/fake_agent_service_impl.h"

namespace corvane::wsclient::testing {

std::vector<std::string> Seen::FramesOf(int conn) const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.conn == conn) out.push_back(f.data);
  }
  return out;
}

// Subject and issuer are the same name and the certificate is signed with its own key as a CA, so
// a client can verify the server by loading this one certificate as a trusted root.
CertPair MakeSelfSignedCert(const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour back tolerates small clock differences; the whole validity span is 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane test"), -1, -1,
                             0);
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
    // X509_add_ext stores a copy, so `ext` is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set above, so this must come last.
  X509_sign(x, key, EVP_sha256());

  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so it is copied out before BIO_free.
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

// `tls` is read only during construction and need not outlive it.
FakeAgentService::Impl::Impl(const CertPair* tls) : acceptor(io) {
  if (tls != nullptr) {
    tls_ctx.emplace(ssl::context::tls_server);
    tls_ctx->use_certificate_chain(net::buffer(tls->cert_pem));
    tls_ctx->use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is known only after bind and is read back
  // below.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  // Queued before the thread starts, since io.run() returns at once when it has no work.
  net::co_spawn(io, acceptLoop(), net::detached);
  thread = std::thread([this] { io.run(); });
}

// The thread uses the other members, so it must be joined before they are destroyed.
FakeAgentService::Impl::~Impl() {
  io.stop();
  thread.join();
}

net::awaitable<void> FakeAgentService::Impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTok);
    if (ec) co_return;
    {
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);  // answers go out at once
    }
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
      StartTLS(*this, std::move(stream));
    } else {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
      net::co_spawn(io, serve(std::move(ws)), net::detached);
    }
  }
}

// `port_` is read through `impl_`, which relies on `impl_` being declared first.
FakeAgentService::FakeAgentService(const CertPair* tls) : impl_(std::make_unique<Impl>(tls)), port_(impl_->port) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
FakeAgentService::~FakeAgentService() = default;

std::string FakeAgentService::URL(std::string_view path, std::string_view host) const {
  return std::string(impl_->tls_ctx ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

void FakeAgentService::SetUpgrade(Upgrade u) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrade = u;
}

void FakeAgentService::SetRefusal(int status, std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_status = status;
  impl_->refuse_headers = std::move(headers);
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
  impl_->onNewest([frame = std::move(frame), binary](SessionBase& s) mutable { s.Send(std::move(frame), binary); });
}

void FakeAgentService::Close(uint16_t code, std::string reason) {
  impl_->onNewest([code, reason = std::move(reason)](SessionBase& s) mutable { s.Close(code, std::move(reason)); });
}

void FakeAgentService::Drop() {
  impl_->onNewest([](SessionBase& s) { s.Drop(); });
}

// The lookup runs on the I/O thread. An unknown index or a session already gone drops the frame
// silently.
void FakeAgentService::SendTo(int conn, std::string frame, bool binary) {
  net::post(impl_->io, [impl = impl_.get(), conn, frame = std::move(frame), binary]() mutable {
    auto it = impl->by_index.find(conn);
    if (it == impl->by_index.end()) return;
    if (auto s = it->second.lock()) s->Send(std::move(frame), binary);
  });
}

void FakeAgentService::DropConn(int conn) {
  net::post(impl_->io, [impl = impl_.get(), conn] {
    auto it = impl->by_index.find(conn);
    if (it == impl->by_index.end()) return;
    if (auto s = it->second.lock()) s->Drop();
  });
}

Seen FakeAgentService::Snapshot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

// `pred` is checked before any waiting and runs with `mu` held, so it must use its argument and
// not call Snapshot or the setters.
bool FakeAgentService::WaitFor(const std::function<bool(const Seen&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->seen); });
}

}  // namespace corvane::wsclient::testing
