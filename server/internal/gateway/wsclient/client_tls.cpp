// The TLS half of the client's opening (see client_internal.h): only this
// file instantiates Beast's WebSocket stream over a TLS stream.
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/internal/gateway/wsclient/client_internal.h"
#include "server/pkg/base/log.h"

namespace corvane::wsclient::internal {

namespace ssl = net::ssl;

class TlsContext {
 public:
  TlsContext() : ctx(ssl::context::tls_client) {
    beast::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) base::DefaultLogger().Warn("wsclient: loading system certificates failed", {{"err", ec.message()}});
    ctx.set_verify_mode(ssl::verify_peer, ec);
  }

  ssl::context ctx;
};

namespace {

using TlsConn = ConnImpl<beast::ssl_stream<beast::tcp_stream>>;

[[nodiscard]] bool isIPLiteral(const std::string& host) {
  beast::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::shared_ptr<TlsContext> NewTlsContext() { return std::make_shared<TlsContext>(); }

net::awaitable<base::Result<std::shared_ptr<Conn>>> DialTLS(const Strand& ex, TlsContext& tls, const Target& t,
                                                           std::shared_ptr<DialState> st, Duration read_deadline) {
  auto c = std::make_shared<TlsConn>(ex, tls.ctx);
  auto connected = co_await ConnectTCP(c, t, *st);
  if (!connected) co_return base::Fail(connected.error());

  // Verify the chain and the host name, and send SNI for a host name
  auto& stream = c->ws.next_layer();
  beast::error_code vec;
  stream.set_verify_mode(ssl::verify_peer, vec);
  if (!vec) stream.set_verify_callback(ssl::host_name_verification(t.host), vec);
  if (vec) co_return base::Fail(base::ErrorCode::kUnavailable, "tls: {}", vec.message());
  if (!isIPLiteral(t.host) && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
    co_return base::Fail(base::ErrorCode::kUnavailable, "tls: cannot set server name");
  }
  // Perform the TLS handshake
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTok);
  if (hec || st->Interrupted()) co_return base::Fail(st->Failure("tls handshake", hec));

  co_return co_await Upgrade(std::move(c), t, *st, read_deadline);
}

}  // namespace corvane::wsclient::internal
