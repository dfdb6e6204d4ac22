// The WeCom long connection's WebSocket, as the client uses it: blocking
// calls on a connection whose reads and writes all run on one strand of an
// I/O thread (a Beast stream is not thread-safe). Each call posts its work
// there and waits for it, so none may be made on that I/O thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::wecomchannel {

// One WebSocket connection.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // A plain network close, without the closing handshake; a read or write
  // in progress fails. Does not wait.
  virtual void Close() = 0;
  // The next message, of any kind. After the read deadline passes the read
  // fails with "i/o timeout" and the connection is closed.
  [[nodiscard]] virtual base::Result<std::string> ReadMessage() = 0;
  // Applies to the reads that start after it.
  virtual void SetReadDeadline(base::Clock::time_point t) = 0;
  // Writes one text message; writes from several threads go out one after
  // the other, in the order they were posted.
  [[nodiscard]] virtual base::Result<> WriteMessage(std::string_view data) = 0;
};

// Extra request headers of the opening, in order.
using Header = std::vector<std::pair<std::string, std::string>>;

// Opens connections.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Dials `url` ("ws://" or "wss://") with `header`; ending `ctx` aborts the
  // opening at once (the context's error).
  [[nodiscard]] virtual base::Result<std::shared_ptr<WsConn>> DialContext(const base::Context& ctx,
                                                                          const std::string& url,
                                                                          const Header& header) = 0;
};

// A dialer over Beast with its own I/O thread (started at the first dial),
// no proxy, and `handshake_timeout` for the whole opening (none for <= 0).
[[nodiscard]] std::shared_ptr<Dialer> NewWSDialer(base::Clock::duration handshake_timeout);

}  // namespace corvane::wecomchannel
