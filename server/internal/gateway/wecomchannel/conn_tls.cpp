// The TLS half of the Beast connection: only this unit instantiates the
// WebSocket stream over a TLS stream.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/internal/gateway/wecomchannel/conn_impl.h"

namespace corvane::wecomchannel::internal {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using TlsConn = BeastConn<TlsStream>;

namespace {

net::awaitable<base::Result<>> secure(TlsConn& c, const wsdial::Target& t, wsdial::DialState& st) {
  co_return co_await wsdial::HandshakeTLS(c.ws.next_layer(), t, st);
}

}  // namespace

base::Result<std::shared_ptr<WsConn>> DialTLS(const std::shared_ptr<IoThread>& io, wsdial::TlsContext& tls,
                                              const base::Context& ctx, const wsdial::Target& t, const Header& header,
                                              base::Clock::duration limit) {
  Strand strand = net::make_strand(io->io);
  auto c = std::make_shared<TlsConn>(strand, wsdial::SslContext(tls));
  return FinishDial<TlsStream>(std::move(c), ctx, t, header, limit, &secure);
}

}  // namespace corvane::wecomchannel::internal
