/*
 * Splits a ws or wss URL into a Target, then resolves its host and connects. An interruption
 * cancels the lookup or closes the socket, so ConnectTCP checks for one after each wait and
 * reports it ahead of the step's own error.
 */
#include "server/internal/gateway/wsdial/dial.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace corvane::wsdial {

base::Result<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail(base::ErrorCode::kInvalidArgument, "malformed ws or wss URL");
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (u.scheme() == "wss") {
    t.tls = true;
  } else if (u.scheme() != "ws") {
    return base::Fail(base::ErrorCode::kInvalidArgument, "malformed ws or wss URL");
  }
  // Drops the brackets of an IPv6 literal, which host_header keeps.
  t.host = u.host_address();
  if (t.host.empty()) return base::Fail(base::ErrorCode::kInvalidArgument, "malformed ws or wss URL");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

void DialState::StartLimit(base::Clock::duration limit, std::function<void()> after) {
  if (limit <= base::Clock::duration::zero()) return;
  timer_.expires_after(base::CapForClock(limit));
  timer_.async_wait([self = shared_from_this(), after = std::move(after)](beast::error_code ec) {
    // done_ matters when the timer had already expired as Finish ran: cancelling is then too late
    // and ec is clear.
    if (!ec && !self->done_) {
      self->timed_out_ = true;
      self->interrupt();
    }
    if (after) after();
  });
}

net::awaitable<base::Result<>> ConnectTCP(beast::tcp_stream& stream, const Target& t, DialState& st) {
  // Set before the first wait so that an interruption can close the socket; the check below
  // catches an earlier Cancel.
  st.stream = &stream;
  if (st.Interrupted()) co_return base::Fail(st.Failure("", {}));

  // Look up the host
  auto [rec, endpoints] = co_await st.resolver.async_resolve(t.host, t.port, kTok);
  // The lookup may succeed just before an interruption, leaving rec clear, so both are tested.
  if (rec || st.Interrupted()) co_return base::Fail(st.Failure("resolve " + t.host, rec));

  // Open the TCP connection
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTok);
  if (cec || st.Interrupted()) co_return base::Fail(st.Failure("connect", cec));
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return base::Result<>{};
}

}  // namespace corvane::wsdial
