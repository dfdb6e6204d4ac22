// The long connection to the Lark/Feishu open platform: how a bot app
// receives its events.
//
// Before every connect attempt the client asks the platform for an endpoint
// (the bootstrap POST, made through the owner's `PostFunc`), then opens the
// WebSocket it names. Over it the platform pushes events as protobuf frames,
// possibly in parts; the client pings every PingInterval, acknowledges each
// event once it is queued for the handler, and reconnects after a loss as
// the platform's ClientConfig says.
//
// Threads: `Start` runs the connection on the caller's thread (one strand:
// bootstrap, dial, reader, writer, watchdog) and the handler's `OnMessage`
// on a delivery task of the client, one event at a time in arrival order, so
// a slow handler holds up later events but neither pings nor acks. The
// lifecycle hooks run on the connection's thread and must return quickly.
//
// Usage:
//   larkws::Client client(opts);
//   ... on a task: auto r = client.Start(ctx);
//   client.Stop();  // close 1000; Start returns no error
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::larkws {

using Duration = std::chrono::nanoseconds;

// The connection settings the platform hands out, in its seconds (see
// Options::Second). ReconnectCount -1 means without end.
struct ClientConfig {
  int64_t ReconnectCount = -1;
  int64_t ReconnectInterval = 120;
  int64_t ReconnectNonce = 30;
  int64_t PingInterval = 120;

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

struct HTTPResponse {
  int Status = 0;
  std::string Body;
};
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP POST of `body` to `url` with `headers`, given up when `ctx` ends.
// A transport failure is an error; any answer, whatever its status, is a
// response. Called on the connection's thread, one call at a time.
using PostFunc = std::function<base::Result<HTTPResponse>(const base::Context& ctx, const std::string& url,
                                                          const HTTPHeaders& headers, const std::string& body)>;

// A mention in a message: its key in the content ("@_user_1") and the open
// id of whom it names.
struct Mention {
  std::string Key;
  std::string OpenID;

  friend bool operator==(const Mention&, const Mention&) = default;
};

// An "im.message.receive_v1" event.
struct MessageEvent {
  std::string SenderOpenID;
  std::string MessageID;
  std::string ChatID;
  std::string ChatType;     // "p2p", "group", ...
  std::string MessageType;  // "text", "post", "image", ...
  std::string CreateTime;   // milliseconds since the epoch, as sent
  std::string Content;      // the content JSON, as a string
  std::vector<Mention> Mentions;
  std::string Raw;  // the whole event envelope JSON
};

// What the client's owner gets from it.
class EventHandler {
 public:
  virtual ~EventHandler() = default;

  // A received message; its ack is queued already. Delivery task.
  virtual void OnMessage(MessageEvent ev) = 0;

  // Lifecycle, on the connection's thread: the first connection is up; an
  // attempt failed (bootstrap or dial); the connection was lost; a new
  // attempt after a loss begins; a connection after a loss is up.
  virtual void OnReady() {}
  virtual void OnError(const base::Error& err) { (void)err; }
  virtual void OnDisconnected() {}
  virtual void OnReconnecting() {}
  virtual void OnReconnected() {}
};

struct Options {
  // The open platform's base address ("https://open.feishu.cn"); the
  // bootstrap goes to Domain + "/callback/ws/endpoint".
  std::string Domain;
  std::string AppID;
  std::string AppSecret;
  PostFunc Post;
  std::shared_ptr<EventHandler> Handler;

  // The settings until the platform sends its own (clamped as the
  // platform's are: periods at least 1 s).
  ClientConfig Config;
  // The length of one ClientConfig second.
  Duration Second = std::chrono::seconds(1);
  // A part set of an event that got no new part for this long is dropped.
  Duration FragmentIdle = std::chrono::seconds(5);
  // Limits of one opening and of one write (<= 0: none).
  Duration HandshakeTimeout = std::chrono::seconds(10);
  Duration WriteDeadline = std::chrono::seconds(10);
};

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and serves until Stop, the end of `ctx` or a failure that
  // retrying cannot mend. Blocks the caller; call once.
  //
  // Transient failures (bootstrap code 1 or 1000040343, an HTTP status other
  // than 200, an answer without URL, a refused upgrade other than the fatal
  // ones, a failed dial) are retried ReconnectCount times (-1: without end),
  // ReconnectInterval apart; a lost connection is followed by a random wait
  // in [0, ReconnectNonce) and the same retries. Fatal: another bootstrap
  // code, an upgrade refused with status 403, or 514 with code 1000040350.
  // Returns no error after Stop, the context's error after its end,
  // otherwise the last failure. Returns once the handler's call in progress
  // has returned; events not yet handed to it are dropped.
  [[nodiscard]] base::Result<> Start(const base::Context& ctx);

  // Turns reconnection off and closes the connection with status 1000.
  // Safe from any thread, before Start too (Start then returns at once).
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::larkws
