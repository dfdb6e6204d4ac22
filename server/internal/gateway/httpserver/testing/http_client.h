// A blocking HTTP client for tests, on libcurl: one request, whole reply.
#pragma once

#include <cctype>
#include <string>

#include <curl/curl.h>

namespace corvane::httpserver::testing {

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;  // the raw header block, lower-cased
  CURLcode code = CURLE_OK;
};

// `body` nullptr sends no body at all (no Content-Length).
inline Reply Request(const std::string& method, const std::string& url, const char* body = nullptr) {
  auto collect = +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  };
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (body != nullptr) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  for (auto& ch : r.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return r;
}

}  // namespace corvane::httpserver::testing
