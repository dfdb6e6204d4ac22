/*
 * Holds the parsing and lookup behind the server's request and header types, and the plain-text
 * error answer. ParseTarget cuts a raw target into path and query and decodes only the path; the
 * query stays raw and is decoded pair by pair on each Query or HasQuery call. Both ways go through
 * Unescape, which treats '+' as a blank only for queries. Header names are put in canonical form
 * when stored and compared without regard to ASCII case when looked up, so callers may use any
 * spelling.
 */
#include "server/internal/gateway/httpserver/http.h"

#include <algorithm>

namespace corvane::httpserver {

namespace {

// Folds ASCII letters only, independent of the locale; other bytes must be equal as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of a hex digit in either case ('f' and 'F' give 15), or -1, which Unescape takes as a
// broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls f(key, value) for each pair of a query string ("a=1&b&c=x+y"; a
// pair without '=' has an empty value; '+' and %XX escapes are decoded),
// until f returns true. Empty pairs, pairs holding a ';' and pairs with a
// broken escape are skipped.
template <class F>
void forEachQueryPair(std::string_view q, F&& f) {
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Moves past this pair before any of the skips below, since a continue that left q unchanged
    // would loop forever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    // Split at the first '=' and before decoding, so "a=b=c" gives "a" and "b=c", and an escaped
    // "%3D" or "%26" stays part of its key or value.
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    if (f(*key, *value)) return;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // One character outside the set leaves the whole name untouched, so this check runs before
  // anything is changed.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::string(name);
  }
  std::string out(name);
  // True at the start and after each '-': "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  // Removing first also means that a replaced field moves to the end of the order.
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  // An absent field and one with an empty value look the same here; Has tells them apart.
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return iequals(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const {
  std::string out;
  forEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    // Returning false goes on to the next pair and true ends the scan, so "a=1&a=2" gives "1" for
    // "a".
    if (k != name) return false;
    out = std::move(v);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  // The assignment both records the match and stops the scan on it. A pair with a broken escape
  // never gets here, so "a=%zz" alone counts as having no "a".
  forEachQueryPair(raw_query, [&](const std::string& k, const std::string&) { return found = (k == name); });
  return found;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  // The old length belonged to a body the handler meant to send, not to this text. The header
  // changes come before the body is written, and the status has no effect if the handler had
  // already fixed one.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  static_cast<void>(w.Write(body));  // a gone client is the handler's context's business
}

std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%'. In "a%4" the '%' is at 1 and 1 + 2 reaches the size 3,
      // so it is refused; in "%41" 0 + 2 is still inside.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, an 'A'. Any byte can come out, NUL included, so the result
      // need not be printable or valid UTF-8.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  // Absolute form ("http://host/path"), which proxies send: keep the path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos) {
        target = "/";
      } else if (rest[slash] == '?') {
        return ParseTarget(std::string("/") + std::string(rest.substr(slash)));
      } else {
        target = rest.substr(slash);
      }
      break;
    }
  }
  // Refuses forms without a path, such as "*" or "host:443".
  if (target.empty() || target.front() != '/') return std::nullopt;
  Target t;
  // The query is cut off before decoding, so an escaped '?' stays in the path: "/a%3Fb?c" gives
  // path "/a?b" and query "c".
  std::size_t q = target.find('?');
  t.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  // A broken escape in the path refuses the whole target; one in the query is not checked here and
  // only makes the later lookup skip that pair.
  auto path = Unescape(t.raw_path, false);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

}  // namespace corvane::httpserver
