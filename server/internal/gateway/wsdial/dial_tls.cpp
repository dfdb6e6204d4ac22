// The TLS step of an opening, apart so that only this unit instantiates
// the TLS stream's handshake.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "server/internal/gateway/wsdial/dial.h"
#include "server/pkg/base/log.h"

namespace corvane::wsdial {

namespace ssl = net::ssl;

class TlsContext {
 public:
  explicit TlsContext(std::string_view component) : ctx(ssl::context::tls_client) {
    beast::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) {
      base::DefaultLogger().Warn(std::string(component) + ": loading system certificates failed",
                                 {{"err", ec.message()}});
    }
    ctx.set_verify_mode(ssl::verify_peer, ec);
  }

  ssl::context ctx;
};

namespace {

[[nodiscard]] bool isIPLiteral(const std::string& host) {
  beast::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::shared_ptr<TlsContext> NewTlsContext(std::string_view component) {
  return std::make_shared<TlsContext>(component);
}

ssl::context& SslContext(TlsContext& tls) { return tls.ctx; }

net::awaitable<base::Result<>> HandshakeTLS(beast::ssl_stream<beast::tcp_stream>& stream, const Target& t,
                                            DialState& st) {
  // Verify the chain and the host name, and send SNI for a host name
  beast::error_code vec;
  stream.set_verify_mode(ssl::verify_peer, vec);
  if (!vec) stream.set_verify_callback(ssl::host_name_verification(t.host), vec);
  if (vec) co_return base::Fail(base::ErrorCode::kUnavailable, "tls: {}", vec.message());
  if (!isIPLiteral(t.host) && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
    co_return base::Fail(base::ErrorCode::kUnavailable, "tls: cannot set server name");
  }
  // Perform the TLS handshake
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTok);
  if (hec || st.Interrupted()) co_return base::Fail(st.Failure("tls handshake", hec));
  co_return base::Result<>{};
}

}  // namespace corvane::wsdial
