// The TLS half of the client's opening (see client_internal.h): only this
// file instantiates Beast's WebSocket stream over a TLS stream.
#include <memory>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/internal/gateway/wsclient/client_internal.h"

namespace corvane::wsclient::internal {

namespace {

using TlsConn = ConnImpl<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

net::awaitable<base::Result<std::shared_ptr<Conn>>> DialTLS(const Strand& ex, wsdial::TlsContext& tls, const Target& t,
                                                            std::shared_ptr<DialState> st, Duration read_deadline) {
  auto c = std::make_shared<TlsConn>(ex, wsdial::SslContext(tls));
  auto connected = co_await wsdial::ConnectTCP(beast::get_lowest_layer(c->ws), t, *st);
  if (!connected) co_return base::Fail(connected.error());
  auto secured = co_await wsdial::HandshakeTLS(c->ws.next_layer().next_layer(), t, *st);
  if (!secured) co_return base::Fail(secured.error());
  co_return co_await Upgrade(std::move(c), t, *st, read_deadline);
}

}  // namespace corvane::wsclient::internal
