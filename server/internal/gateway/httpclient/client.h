// HTTP client calls over libcurl, one request function for every package
// that calls out (the trace reporter, the Lark open-platform client).
//
// Every call: no signals (safe on any thread), http and https only (also
// across redirects), TLS peers verified, never through a proxy to a
// loopback host, bounded by its own limit and by the caller's context
// (cancelling it ends the call with the context's error). A `Connections`
// keeps connections open between calls of one caller; calls without one
// open a connection each.
//
//   httpclient::Connections conns;
//   auto resp = httpclient::Do(ctx, {.method = "POST", .url = url, .headers = {"Content-Type: application/json"},
//                                    .body = body, .timeout = 30s}, &conns);
//
// libcurl stays out of this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::httpclient {

struct Request {
  std::string method = "GET";  // "GET", "POST", "PUT", "PATCH", ...
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent for every method but GET
  // The whole call, connecting included; <= 0: only the context bounds it.
  std::chrono::nanoseconds timeout{0};
  bool follow_redirects = false;  // up to 10
  // More answer than this stops the transfer (Response::complete false).
  std::size_t max_answer_bytes = 1 << 20;
};

struct Response {
  long status = 0;  // the HTTP status
  std::string body;
  // False when the body broke off, ran past the limit, or the call ended
  // after the status arrived; `error` then says why.
  bool complete = true;
  std::string error;
  base::ErrorCode error_code = base::ErrorCode::kOther;
};

// Connections kept open between calls (at most a few idle ones); safe for
// concurrent calls.
class Connections {
 public:
  Connections();
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  struct Pool;

 private:
  friend base::Result<Response> Do(const base::Context&, const Request&, Connections*);
  std::unique_ptr<Pool> pool_;
};

// One call. Fails only when no answer arrived: "<Method> \"<url>\": <why>"
// in the style of Go's url.Error ("Post", "Patch", ...), with <why> "context
// deadline exceeded" when the call's limit or the context's deadline passed
// (code kDeadlineExceeded), "context canceled" when the context was
// cancelled (kCanceled), else libcurl's description (kUnavailable). A URL
// that does not parse fails with "parse \"<url>\": <why>" (kInvalidArgument)
// before any call. An answer of any status is a Response.
[[nodiscard]] base::Result<Response> Do(const base::Context& ctx, const Request& req, Connections* conns = nullptr);

}  // namespace corvane::httpclient
