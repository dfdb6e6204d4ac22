/*
 * Makes one blocking HTTP exchange on a libcurl easy handle and sorts the outcome into a failure
 * or a Response. Do checks the context, takes a handle from the caller's pool or creates one, sets
 * every option, runs the transfer and then maps curl's result code. Sink::Write and onProgress are
 * called by curl during the transfer and can stop it. Options hold pointers to locals of Do and to
 * the request, so a handle must be reset before another call uses it.
 */
#include "server/internal/gateway/httpclient/client.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "server/pkg/base/quote.h"

namespace corvane::httpclient {

namespace {

using std::chrono::milliseconds;

// curl_global_init must not race with itself or with a first easy handle.
void initCurlOnce() {
  static std::once_flag once;
  // Callers arriving during the first run wait for it, so none gets past here with libcurl half
  // initialised.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isLoopbackHost(std::string_view host) {
  // The URL API returns an IPv6 host in brackets, hence "[::1]".
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

// "POST" -> "Post", as Go names the operation of a failed call.
std::string goMethodName(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // toupper and tolower are undefined for a negative char, so the byte goes through unsigned
    // char.
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool overflow = false;

  static size_t Write(char* data, size_t size, size_t nmemb, void* user) {
    auto* self = static_cast<Sink*>(user);
    const size_t n = size * nmemb;
    // Checked before appending, so the body never grows past the limit. A chunk that doesn't fit
    // is dropped whole: with limit 10 and 8 bytes held, a chunk of 4 leaves the 8. Returning 0 for
    // a non-empty chunk makes curl stop with a write error, and overflow records that the limit
    // was the cause.
    if (self->body.size() + n > self->limit) {
      self->overflow = true;
      return 0;
    }
    self->body.append(data, n);
    return n;
  }
};

// Ends a transfer once the caller's context has ended.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl_easy_perform give CURLE_ABORTED_BY_CALLBACK, which Do turns back
  // into the context's error.
  return static_cast<const base::Context*>(user)->Done() ? 1 : 0;
}

// Owns the two objects curl uses by pointer without taking them over. They have to live until the
// transfer has returned.
struct Handles {
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    if (url != nullptr) curl_url_cleanup(url);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

}  // namespace

// Idle easy handles; each keeps its own connection cache, so a handle taken
// again reuses the connection its last call left open.
struct Connections::Pool {
  // Bounds the idle handles, not the calls in flight: a fifth call at the same time still gets a
  // handle of its own.
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu

  // Hands out the handle given back last. The result is null when curl_easy_init fails, so the
  // caller has to check it.
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* c) {
    // Must come before the handle is visible to other threads: it drops the finished call's
    // options, with their pointers into that call's stack.
    curl_easy_reset(c);  // keeps the connections open
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
  ~Pool() {
    // Only idle handles are closed here, so the Connections must outlive every call that uses it.
    for (CURL* c : idle) curl_easy_cleanup(c);
  }
};

Connections::Connections() : pool_(std::make_unique<Pool>()) { initCurlOnce(); }
// Defaulted here because destroying the unique_ptr needs the complete Pool type.
Connections::~Connections() = default;

base::Result<Response> Do(const base::Context& ctx, const Request& req, Connections* conns) {
  initCurlOnce();
  const std::string op = goMethodName(req.method);
  auto fail = [&](base::ErrorCode code, std::string_view why) {
    return base::Fail(code, "{} {}: {}", op, base::Quote(req.url), why);
  };
  if (auto err = ctx.Err()) return fail(err->code(), err->text());

  CURL* c = conns != nullptr ? conns->pool_->Take() : curl_easy_init();
  if (c == nullptr) return fail(base::ErrorCode::kOther, "out of memory");
  // Declared after the null check, so on every later return there is a real handle to give back or
  // destroy.
  struct Release {
    Connections* conns;
    CURL* c;
    ~Release() {
      if (conns != nullptr) {
        conns->pool_->Give(c);
      } else {
        curl_easy_cleanup(c);
      }
    }
  } release{conns, c};

  Handles h;
  h.url = curl_url();
  if (h.url == nullptr) return fail(base::ErrorCode::kOther, "out of memory");
  // Any scheme parses; the transfer refuses all but http and https.
  if (CURLUcode rc = curl_url_set(h.url, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    // As Go's NewRequest reports it: the request was never made.
    return base::Fail(base::ErrorCode::kInvalidArgument, "parse {}: {}", base::Quote(req.url), curl_url_strerror(rc));
  }
  for (const std::string& header : req.headers) h.headers = curl_slist_append(h.headers, header.c_str());
  // No "Expect: 100-continue" round trip on a larger body.
  h.headers = curl_slist_append(h.headers, "Expect:");

  // The call's limit and the context's deadline, whichever is first; whole
  // milliseconds rounded up, since 0 would mean no limit.
  std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  if (req.timeout > std::chrono::nanoseconds::zero()) {
    const auto own = base::Clock::now() + req.timeout;
    // With 10 s left in the context and a timeout of 30 s, the context's deadline stays.
    if (!deadline || own < *deadline) deadline = own;
  }

  Sink sink;
  sink.limit = req.max_answer_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_CURLU, h.url);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (deadline) {
    // A deadline passed since the check above gives zero or less, which becomes 1 ms and so still
    // times out.
    const auto left = std::max<int64_t>(1, std::chrono::ceil<milliseconds>(*deadline - base::Clock::now()).count());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl doesn't copy the body; it reads req.body during the transfer. The explicit size lets a
    // body with NUL bytes go out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Replaces only the method word; a "PATCH" otherwise goes out as curl's POST, body included.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Sink::Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (ctx.CanEnd()) {
    // curl calls the progress function only once NOPROGRESS is off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  }
  // A proxy from the environment could not reach a loopback server.
  char* host = nullptr;
  if (curl_url_get(h.url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    if (isLoopbackHost(host)) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_free(host);
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Stays 0 when no response arrived, which is what separates a failure from a broken-off answer
  // below.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  std::string why;
  base::ErrorCode code = base::ErrorCode::kUnavailable;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) {
    why = ctx.Err()->text();
    code = ctx.Err()->code();
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    why = base::DeadlineExceededError().text();
    code = base::ErrorCode::kDeadlineExceeded;
  } else if (rc != CURLE_OK) {
    // The error buffer has the detail of this transfer but may be left empty; the generic text for
    // the code then stands in.
    why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  // A refused connection has status 0 and fails here. A connection lost in the middle of a 200
  // body goes on and returns the partial body with complete false.
  if (rc != CURLE_OK && status == 0) return fail(code, why);

  Response resp;
  resp.status = status;
  resp.body = std::move(sink.body);
  // Tested before rc, because stopping at the limit also shows up as a curl write error, whose
  // text would hide the reason.
  if (sink.overflow) {
    resp.complete = false;
    resp.error = fmt::format("answer longer than {} bytes", req.max_answer_bytes);
    resp.error_code = base::ErrorCode::kUnavailable;
  } else if (rc != CURLE_OK) {
    resp.complete = false;
    resp.error = why;
    resp.error_code = code;
  }
  return resp;
}

}  // namespace corvane::httpclient
