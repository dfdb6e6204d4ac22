// A scriptable Lark open platform for tests and benchmarks, on 127.0.0.1
// (port 0), over the gateway's HTTP server.
//
// Routes: the tenant token (checks the app id and secret, counts fetches,
// tokens can be made to expire), message create and PATCH, bot info,
// message resources, and the CardKit card, content and settings calls with
// the platform's two refusals (a sequence not above the card's last, 300317;
// content after streaming ended, 300309). Every call but the token's must
// carry a valid "Authorization: Bearer <token>", else it is refused with
// 99991663 and HTTP 400. Calls are recorded in the order their answers
// were decided, after any scripted delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/gateway/httpserver/server.h"
#include "server/pkg/base/json.h"

namespace corvane::larkapi::testing {

struct Call {
  std::string method;
  std::string path;                   // without the query, decoded
  std::vector<std::string> segments;  // of the path as sent, each decoded
  std::string query;
  std::string authorization;
  std::string body;
  base::Json json;  // the parsed body; null when there is none
  std::vector<std::pair<std::string, std::string>> headers;
};

// What a route of the test's own answers: a status and a body.
struct RawAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
};

// A refusal the test scripts: the HTTP status and the platform's code.
struct Refusal {
  int status = 400;
  int64_t code = 0;
  std::string msg = "refused";
};

class FakeLarkServer {
 public:
  FakeLarkServer(std::string app_id, std::string app_secret);
  ~FakeLarkServer();
  FakeLarkServer(const FakeLarkServer&) = delete;
  FakeLarkServer& operator=(const FakeLarkServer&) = delete;

  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string URL() const;

  // The "expire" of issued tokens, in seconds (7200 by default).
  void SetTokenExpire(int64_t seconds);
  // Every token issued so far stops being valid.
  void ExpireTokens();
  // Token requests are refused with this code (0: accepted again).
  void SetTokenRefusal(int64_t code);
  // Valid tokens are refused all the same (99991663).
  void SetRejectAllTokens(bool reject);
  [[nodiscard]] int TokenFetches() const;

  // Decides for each call (after the token check) whether it is refused,
  // and how long it waits first; both may be left empty.
  void SetScript(std::function<std::optional<Refusal>(const Call&)> refuse);
  void SetDelay(std::function<std::chrono::milliseconds(const Call&)> delay);

  // Serves `path` (any method) with `route`, without the token check and
  // without recording the call; on the server's threads. For routes of the
  // platform outside this REST side, such as the long connection's
  // bootstrap.
  void SetRoute(std::string path, std::function<RawAnswer(const Call&)> route);

  // The resource the download route serves for a file key.
  void AddResource(const std::string& file_key, std::string bytes);
  void SetBotInfo(std::string open_id, std::string name);
  // Card creates answer code 0 with an empty card id.
  void SetEmptyCardIDs(bool empty);

  [[nodiscard]] std::vector<Call> Calls() const;
  // Calls as they arrived, before any delay.
  [[nodiscard]] std::vector<Call> Arrivals() const;
  // Calls with this method whose path begins with `prefix`.
  [[nodiscard]] std::vector<Call> CallsTo(const std::string& method, const std::string& prefix) const;
  bool WaitForCalls(const std::string& method, const std::string& prefix, std::size_t n) const;

 private:
  struct Card {
    int64_t last_seq = 0;
    bool streaming = true;
  };
  void serve(httpserver::Request& req, httpserver::ResponseWriter& w);
  base::Json answer(const Call& c, int& status);

  const std::string app_id_;
  const std::string app_secret_;
  mutable std::mutex mu_;
  int64_t token_expire_ = 7200;                                          // guarded by mu_
  std::set<std::string> valid_tokens_;                                   // guarded by mu_
  int token_fetches_ = 0;                                                // guarded by mu_
  int64_t token_refusal_ = 0;                                            // guarded by mu_
  bool reject_all_ = false;                                              // guarded by mu_
  std::function<std::optional<Refusal>(const Call&)> refuse_;            // guarded by mu_
  std::function<std::chrono::milliseconds(const Call&)> delay_;          // guarded by mu_
  std::map<std::string, std::function<RawAnswer(const Call&)>> routes_;  // guarded by mu_
  std::map<std::string, std::string> resources_;                         // guarded by mu_
  std::string bot_open_id_ = "ou_bot";                                   // guarded by mu_
  std::string bot_name_ = "fake bot";                                    // guarded by mu_
  int64_t next_id_ = 0;                                                  // guarded by mu_
  std::map<std::string, Card> cards_;                                    // guarded by mu_
  bool empty_card_ids_ = false;                                          // guarded by mu_
  std::vector<Call> calls_;                                              // guarded by mu_
  std::vector<Call> arrivals_;                                           // guarded by mu_
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace corvane::larkapi::testing
