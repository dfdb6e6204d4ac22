// The attachment tests' parts: the agent service's upload endpoint on
// loopback (recording each request's bytes, answering as scripted) and a
// downloader that serves scripted resources.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/gateway/httpserver/server.h"
#include "server/internal/gateway/larkchannel/media.h"

namespace corvane::larkchannel::testing {

struct UploadRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

// One part of a multipart body: its header lines and its content.
struct Part {
  std::vector<std::string> headers;
  std::string content;
};

// The parts of `body` under the boundary of `content_type`; nullopt when
// the body is not well formed.
inline std::optional<std::vector<Part>> ParseMultipart(const std::string& content_type, const std::string& body) {
  const std::string prefix = "multipart/form-data; boundary=";
  if (content_type.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string delim = "--" + content_type.substr(prefix.size());
  if (body.rfind(delim + "\r\n", 0) != 0) return std::nullopt;
  std::vector<Part> parts;
  std::size_t pos = delim.size() + 2;
  for (;;) {
    Part p;
    for (;;) {
      const std::size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) return std::nullopt;
      std::string line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      p.headers.push_back(std::move(line));
    }
    const std::size_t end = body.find("\r\n" + delim, pos);
    if (end == std::string::npos) return std::nullopt;
    p.content = body.substr(pos, end - pos);
    parts.push_back(std::move(p));
    pos = end + 2 + delim.size();
    if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
  }
}

class UploadServer {
 public:
  UploadServer()
      : server_([this](httpserver::Request& req, httpserver::ResponseWriter& w) { serve(req, w); },
                httpserver::Options{.body_limit = 40 << 20}) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
  }

  [[nodiscard]] std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

  // The next answers (status, body); once used up, 200 with a URL named
  // after the uploaded file's size.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_.emplace_back(status, std::move(body));
  }

  [[nodiscard]] std::vector<UploadRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(httpserver::Request& req, httpserver::ResponseWriter& w) {
    std::unique_lock lock(mu_);
    requests_.push_back({req.method, req.path, req.headers.Get("Content-Type"), req.body});
    std::pair<int, std::string> answer{200, ""};
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.erase(answers_.begin());
    } else {
      answer.second = R"({"code":0,"data":{"url":"https://files.test/)" + std::to_string(requests_.size()) + "\"}}";
    }
    lock.unlock();
    w.WriteHeader(answer.first);
    (void)w.Write(answer.second);
  }

  mutable std::mutex mu_;
  std::vector<UploadRequest> requests_;               // guarded by mu_
  std::vector<std::pair<int, std::string>> answers_;  // guarded by mu_
  httpserver::Server server_;                         // last: its handlers use the members above
};

struct Download {
  std::string message_id;
  std::string file_key;
  std::string type;
  bool had_deadline = false;
};

// Serves `resources` by file key; a key it lacks fails like a refused
// download.
class FakeDownloader final : public MediaDownloader {
 public:
  std::map<std::string, std::string> resources;

  base::Result<std::string> DownloadMessageResource(const base::Context& ctx, std::string_view message_id,
                                                    std::string_view file_key,
                                                    std::string_view resource_type) override {
    {
      std::lock_guard lock(mu_);
      downloads_.push_back(
          {std::string(message_id), std::string(file_key), std::string(resource_type), ctx.Deadline().has_value()});
    }
    auto it = resources.find(std::string(file_key));
    if (it == resources.end()) return base::Fail("message resource get failed: code=234003 msg=resource not found");
    return it->second;
  }

  [[nodiscard]] std::vector<Download> Downloads() const {
    std::lock_guard lock(mu_);
    return downloads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Download> downloads_;  // guarded by mu_
};

}  // namespace corvane::larkchannel::testing
