// Routing by method and path patterns.
//
// A pattern is "[METHOD ]PATH":
//   "GET /debug/probe"              exact path, GET (and HEAD)
//   "POST /debug/cancel/{run_id}"   {name} matches one path segment
//   "/metrics"                      any method
//   "/files/{rest...}"              {name...} matches the rest of the path
//   "/static/"                      a trailing slash matches everything below
// Segments are matched after percent-decoding. A {name} segment also matches
// an empty segment ("/debug/cancel/" gives run_id ""), so that the handler
// can answer it with its own error. When several patterns match, the most
// specific wins: segment by segment a literal beats {name}, which beats a
// rest; a pattern with a method beats the same path without one.
//
// No route for the path: 404 "404 page not found". Routes for the path, none
// for the method: 405 "Method Not Allowed" with an Allow header that lists
// the methods of those routes, sorted, joined by ", ", with HEAD added where
// GET is allowed ("Allow: GET, HEAD"). Both bodies end in a line feed and
// carry "Content-Type: text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff" (see Error in http.h).
//
// Register every route before serving; Serve may then run on many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gateway/httpserver/http.h"
#include "server/pkg/base/error.h"

namespace corvane::httpserver {

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(Mux&&) noexcept;
  Mux& operator=(Mux&&) noexcept;

  // Fails on a malformed pattern and on a second registration of the same
  // method and path.
  [[nodiscard]] base::Result<> Handle(std::string_view pattern, Handler handler);

  // Routes one request: fills req.path_values and calls the route's handler,
  // or answers 404 / 405.
  void Serve(Request& req, ResponseWriter& w) const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace corvane::httpserver
