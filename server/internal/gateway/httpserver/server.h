// An HTTP/1.1 server on background threads.
//
// One thread runs the network side (accepting, reading requests, writing
// responses); every request's handler runs as a task of its own, so a
// handler may block, or stream, for as long as it likes without holding up
// other connections. Connections are kept alive between requests unless the
// client or the handler asks for "Connection: close".
//
// While a handler runs, the server keeps reading from its connection: when
// the client goes away the request's context ends, and the handler's next
// Flush fails. A client that only ends its input (half-close) ends the
// request's context too, but its answer is still written; the connection
// closes after that answer. Stop closes the listener and every connection, ends every
// request's context, and waits for the running handlers to return; a handler
// therefore has to give up once its context ends.
//
// Requests with a body larger than the body limit get 413 and the connection
// is closed; header blocks over the header limit get 431; anything that does
// not parse gets 400. A request with no body and no Content-Length (a bare
// `curl -X POST`) is an ordinary request with an empty body. A client that
// sends "Expect: 100-continue" gets "100 Continue" before its body is read.
//
// Writes use MSG_NOSIGNAL (Asio does so on Linux), so a client that hangs up
// mid-stream raises no SIGPIPE here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/internal/gateway/httpserver/http.h"
#include "server/internal/gateway/httpserver/mux.h"
#include "server/pkg/base/error.h"

namespace corvane::httpserver {

namespace detail {
class ServerImpl;
}  // namespace detail

struct Options {
  std::size_t body_limit = 1 << 20;     // bytes of request body
  std::size_t header_limit = 64 << 10;  // bytes of request line and header fields
  // Longest wait for one whole request, and for the next request on an idle
  // kept-alive connection. Not applied while a handler runs.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
};

class Server {
 public:
  explicit Server(Handler handler, Options opts = {});
  explicit Server(Mux mux, Options opts = {});
  // Stops the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port and starts serving. An empty host means every interface;
  // port 0 picks a free port (see Port). Errors read "listen tcp
  // <host>:<port>: <step>: <system error text, first letter in lower case>"
  // (an IPv6 host in brackets), e.g. "listen tcp 127.0.0.1:19515: bind:
  // address already in use". Only one Listen per server.
  [[nodiscard]] base::Result<> Listen(std::string_view host, uint16_t port);

  // The bound port (0 before Listen).
  [[nodiscard]] uint16_t Port() const;
  // The bound address ("127.0.0.1:54321", "[::]:19515").
  [[nodiscard]] std::string Addr() const;

  // Closes the listener and the connections, ends every request's context,
  // waits for running handlers and the network thread. Safe to call twice;
  // not from a handler (it would wait for itself).
  void Stop();

 private:
  std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace corvane::httpserver
