// The TLS half of the fake agent service: only this file instantiates the
// WebSocket server stream over a TLS stream.
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "server/internal/gateway/wsclient/fake_agent_service_impl.h"

namespace corvane::wsclient::testing {

namespace {

using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

net::awaitable<void> serveTLS(FakeAgentService::Impl* impl, std::shared_ptr<TlsStream> ws) {
  auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, kTok);
  if (ec) co_return;
  const char* sni = SSL_get_servername(ws->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
  impl->change([&](Seen& s) { s.server_names.push_back(sni != nullptr ? sni : ""); });
  co_await impl->serve(std::move(ws));
}

}  // namespace

void StartTLS(FakeAgentService::Impl& impl, beast::tcp_stream stream) {
  auto ws = std::make_shared<TlsStream>(std::move(stream), *impl.tls_ctx);
  net::co_spawn(impl.io, serveTLS(&impl, std::move(ws)), net::detached);
}

}  // namespace corvane::wsclient::testing
