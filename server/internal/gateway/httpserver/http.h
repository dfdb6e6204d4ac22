// The request, response and handler types of the HTTP server, free of any
// network library so that packages with handlers compile without Beast.
//
// A handler gets the request and a writer; it sets headers, optionally a
// status, writes the body and either returns (the whole response goes out
// with a Content-Length) or calls Flush, after which the body streams in
// chunks. Each request runs as a task of its own, so a
// handler may block for as long as its response lasts.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::httpserver {

// "content-type" -> "Content-Type"; a name holding anything but letters,
// digits and '-' is left as it is.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

// Header fields in the order they were added. Names compare without regard to
// case; Set and Add store them in canonical form.
class Headers {
 public:
  // Replaces every field of this name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, or "".
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // as sent: "/debug/cancel/r1?agent_type=mock-agent"
  std::string path;       // percent-decoded: "/debug/cancel/r1"
  std::string raw_path;   // as sent, without the query
  std::string raw_query;  // after the '?', as sent
  int version = 11;       // 10 or 11
  Headers headers;
  std::string body;         // whole; at most the server's body limit
  std::string remote_addr;  // "127.0.0.1:54321"
  // Ends when the client goes away, a write to it fails, the server stops or
  // the handler has returned.
  base::Context ctx;
  // Wildcard segments of the matched route ("{run_id}" -> "r1"), set by Mux.
  std::map<std::string, std::string, std::less<>> path_values;

  // A wildcard segment of the route, or "".
  [[nodiscard]] std::string PathValue(std::string_view name) const;
  // The first value of a query parameter (decoded, '+' as a blank), or "".
  [[nodiscard]] std::string Query(std::string_view name) const;
  [[nodiscard]] bool HasQuery(std::string_view name) const;
};

// The response side of one request. Used from the handler's thread only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the header went out have no effect.
  virtual Headers& Header() = 0;
  // Fixes the status; the first call wins. The header goes out with the first
  // Flush, or with the whole response when the handler returns. A handler
  // that sets no status answers 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. Fails once the client is gone or a write failed;
  // to a HEAD request the bytes are counted and dropped.
  [[nodiscard]] virtual base::Result<> Write(std::string_view data) = 0;
  // Sends the header (if not yet sent) and everything written so far, and
  // returns when the connection has taken it. From the first Flush on, the
  // body is sent with chunked transfer encoding (to an HTTP/1.0 client: until
  // the connection closes).
  [[nodiscard]] virtual base::Result<> Flush() = 0;
  // Whether the header has gone out.
  [[nodiscard]] virtual bool HeaderSent() const = 0;
};

using Handler = std::function<void(Request& req, ResponseWriter& w)>;

// The reason phrase of a status ("Not Found"), or "" for an unknown one.
[[nodiscard]] std::string_view StatusText(int status);

// An error response: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and `text` plus a line feed as the body.
// Drops any Content-Length the handler set.
void Error(ResponseWriter& w, std::string_view text, int status);

// Parsed form of a request target; nullopt when it is not a valid origin-form
// (or absolute-form) target or holds a broken percent escape.
struct Target {
  std::string path;
  std::string raw_path;
  std::string raw_query;
};
[[nodiscard]] std::optional<Target> ParseTarget(std::string_view target);

// Percent-decoding; nullopt on a broken escape. With `plus_as_space` a '+'
// decodes to a blank (query strings).
[[nodiscard]] std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);

}  // namespace corvane::httpserver
