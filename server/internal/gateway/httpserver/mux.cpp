/*
 * Turns route patterns into lists of segments when they are registered and picks the most specific
 * fitting route for each request. Handle checks a pattern, refuses one that an earlier route
 * already covers with the same method and shape, and appends the rest to routes_. Serve decodes
 * the path segment by segment, tries every route and runs the best one, or answers 405 or 404.
 * Neither takes a lock, so registration has to be finished before requests are served on other
 * threads.
 */
#include "server/internal/gateway/httpserver/mux.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace corvane::httpserver {

namespace {

// The numbers are the ranking: moreSpecific compares them, so a literal beats a wildcard and a
// wildcard beats a rest segment.
enum class SegKind { kRest = 0, kWild = 1, kLiteral = 2 };

struct Segment {
  SegKind kind;
  std::string text;  // the literal, or the wildcard's name (empty for a trailing "/")
};

// Letters, digits and '_', with no digit in front: "run_2" passes, "2run" does not.
bool validWildcardName(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // The path must not be empty, as removing from an empty view is undefined. Handle checks for the
  // leading '/', and Serve puts "/" in place of an empty path. The parts returned are views into
  // the caller's string.
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

struct Mux::Route {
  std::string pattern;
  std::string method;  // "" for any
  std::vector<Segment> segments;
  std::string shape;  // the path with wildcard names removed, to find duplicates
  Handler handler;
};

// These are defaulted here because routes_ owns Route objects, and Route is complete only in this
// file.
Mux::Mux() = default;
Mux::~Mux() = default;
Mux::Mux(Mux&&) noexcept = default;
Mux& Mux::operator=(Mux&&) noexcept = default;

base::Result<> Mux::Handle(std::string_view pattern, Handler handler) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::ErrorCode::kInvalidArgument, "httpserver: pattern \"{}\": {}", pattern, why);
  };
  // Built in full before it joins routes_, so a refused pattern leaves the table as it was.
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  if (!route->handler) return bad("nil handler");

  std::string_view path = pattern;
  // The first blank ends the method; without one the route takes any method. A second blank stays
  // in the path, so "GET  /a" with two blanks fails the '/' check below.
  std::size_t blank = pattern.find(' ');
  if (blank != std::string_view::npos) {
    route->method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
    if (route->method.empty()) return bad("missing method");
    for (char c : route->method) {
      if (c < 'A' || c > 'Z') return bad("bad method");
    }
  }
  if (path.empty() || path.front() != '/') return bad("path must begin with '/'");

  std::vector<std::string_view> parts = splitPath(path);
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool last = i + 1 == parts.size();
    if (p.starts_with('{')) {
      if (!p.ends_with('}')) return bad("bad wildcard segment");
      // A lone "{" has already failed the test for '}', so there are at least two characters to
      // strip. "{}" leaves an empty name, which is refused below.
      std::string_view name = p.substr(1, p.size() - 2);
      SegKind kind = SegKind::kWild;
      if (name.ends_with("...")) {
        if (!last) return bad("{...} wildcard not at end");
        name.remove_suffix(3);
        kind = SegKind::kRest;
      }
      if (!validWildcardName(name)) return bad("bad wildcard name");
      // Values are stored by name, so a second use of a name would overwrite the first segment's
      // value.
      if (!names.insert(std::string(name)).second) return bad(fmt::format("duplicate wildcard name \"{}\"", name));
      route->segments.push_back({kind, std::string(name)});
      // "/a/{id}" and "/a/{run}" both get the shape "/a/{}" and so conflict.
      route->shape += kind == SegKind::kRest ? "/{...}" : "/{}";
    } else if (p.find_first_of("{}") != std::string_view::npos) {
      return bad("bad wildcard segment");
    } else if (p.empty() && last && parts.size() >= 1) {
      // A trailing slash: everything below this path.
      route->segments.push_back({SegKind::kRest, ""});
      // The same shape as a named rest wildcard, since "/a/" and "/a/{p...}" match the same paths.
      route->shape += "/{...}";
    } else {
      if (p.empty()) return bad("empty segment");
      route->segments.push_back({SegKind::kLiteral, std::string(p)});
      route->shape += "/" + std::string(p);
    }
  }

  for (const auto& r : routes_) {
    // Routes that differ only in method may stand side by side, "GET /a" next to "/a" for
    // instance; Serve chooses between them.
    if (r->method == route->method && r->shape == route->shape) {
      return base::Fail(base::ErrorCode::kInvalidArgument, "httpserver: pattern \"{}\" conflicts with pattern \"{}\"",
                        pattern, r->pattern);
    }
  }
  routes_.push_back(std::move(route));
  return {};
}

void Mux::Serve(Request& req, ResponseWriter& w) const {
  // Match on raw segments, each decoded on its own, so that "%2F" stays
  // inside its segment.
  std::vector<std::string> segs;
  for (std::string_view raw :
       splitPath(req.raw_path.empty() ? std::string_view("/") : std::string_view(req.raw_path))) {
    auto d = Unescape(raw, false);
    // A segment with a broken escape is matched as it was sent.
    segs.push_back(d ? std::move(*d) : std::string(raw));
  }

  struct Match {
    const Route* route;
    std::map<std::string, std::string, std::less<>> values;
  };
  auto match = [&](const Route& r) -> std::optional<Match> {
    Match m{&r, {}};
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
      const Segment& s = r.segments[i];
      // A rest segment needs a segment to start from: pattern "/a/" matches the request "/a/",
      // whose last segment is empty, but not "/a".
      if (i >= segs.size()) return std::nullopt;
      switch (s.kind) {
        case SegKind::kLiteral:
          if (segs[i] != s.text) return std::nullopt;
          break;
        case SegKind::kWild: m.values[s.text] = segs[i]; break;
        case SegKind::kRest: {
          // A trailing slash has no name to store the remainder under, so it matches without
          // capturing.
          if (s.text.empty()) return m;
          std::string rest;
          // Joins what is left with '/': for "/files/{p...}" the path "/files/a/b" gives p =
          // "a/b".
          for (std::size_t j = i; j < segs.size(); ++j) {
            if (j > i) rest += '/';
            rest += segs[j];
          }
          m.values[s.text] = std::move(rest);
          return m;
        }
      }
    }
    // Only patterns without a rest segment get here, and they must use up the whole path: "/a"
    // doesn't match "/a/b".
    if (r.segments.size() != segs.size()) return std::nullopt;
    return m;
  };
  // The first position where the kinds differ decides: for "/runs/latest" the literal pattern
  // beats "/runs/{id}". If the segments don't decide, a route with a method beats one for any
  // method.
  auto moreSpecific = [](const Route& a, const Route& b) {
    for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
      if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind > b.segments[i].kind;
    }
    if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
    return !a.method.empty() && b.method.empty();
  };
  auto methodMatches = [&](const Route& r) {
    // A GET route also serves HEAD; the writer counts and drops the body then.
    return r.method.empty() || r.method == req.method || (r.method == "GET" && req.method == "HEAD");
  };

  std::optional<Match> best;
  std::set<std::string> allowed;
  bool any_path = false;
  for (const auto& r : routes_) {
    auto m = match(*r);
    if (!m) continue;
    any_path = true;
    if (!methodMatches(*r)) {
      // A route for any method passes the test above, so no empty name gets into the set. Being a
      // set, it also lists each method once and in sorted order.
      allowed.insert(r->method);
      if (r->method == "GET") allowed.insert("HEAD");
      continue;
    }
    // A tie keeps the route registered first.
    if (!best || moreSpecific(*r, *best->route)) best = std::move(m);
  }

  if (best) {
    // Set before the handler runs, replacing any values the request held.
    req.path_values = std::move(best->values);
    best->route->handler(req, w);
    return;
  }
  // Some route fits the path but none takes the method, so allowed has at least one entry.
  if (any_path) {
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  Error(w, "404 page not found", 404);
}

}  // namespace corvane::httpserver
