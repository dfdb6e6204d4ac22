// The long connection's protocol without the network: frames, the
// bootstrap answer, ClientConfig, the event envelope, part sets and the
// endpoint URL. Private to the package.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gateway/larkws/client.h"
#include "server/internal/gateway/larkws/frame.pb.h"
#include "server/pkg/base/error.h"

namespace corvane::larkws {

inline constexpr int32_t kMethodControl = 0;
inline constexpr int32_t kMethodData = 1;

// Limits of one event sent in parts, and of the sets gathered at once: a
// broken or hostile peer cannot make the client hold more.
inline constexpr int64_t kMaxParts = 64;
inline constexpr std::size_t kMaxEventBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxPartSets = 64;
// Largest frame read; a bigger one ends the connection.
inline constexpr std::size_t kMaxFrameBytes = kMaxEventBytes + (std::size_t{64} << 10);
// ClientConfig periods are kept within [1, this] seconds.
inline constexpr int64_t kMaxConfigSeconds = 24 * 3600;

// A ping of `service`: SeqID, LogID and method 0, header "type" "ping".
[[nodiscard]] std::string EncodePing(int32_t service);

// The value of the first header `key`, "" without one.
[[nodiscard]] std::string HeaderValue(const pb::Frame& f, std::string_view key);

// The ack of `f`: its SeqID, LogID, service, method and headers, a header
// "biz_rt" (milliseconds, at least 0) and the payload {"code":<code>}.
[[nodiscard]] std::string EncodeAck(const pb::Frame& f, int code, int64_t biz_rt_ms);

// `c` clamped: periods to [1 s, 1 day], the nonce to [0, 1 day], a count
// below -1 to -1.
[[nodiscard]] ClientConfig Clamp(ClientConfig c);

// `cur` with the keys present in the ClientConfig JSON object `json`
// applied, clamped. Error: not a JSON object.
[[nodiscard]] base::Result<ClientConfig> ApplyClientConfig(std::string_view json, ClientConfig cur);

// `url` with the values of its "access_key" and "ticket" query parameters
// replaced by "***", so that it can be logged.
[[nodiscard]] std::string MaskURL(std::string_view url);

// The "service_id" query parameter of `url`, an int32.
[[nodiscard]] base::Result<int32_t> ServiceID(std::string_view url);

// What a bootstrap answer gives.
struct Endpoint {
  std::string URL;
  ClientConfig Config;
};

// The bootstrap answer `res` read; `fatal` says whether retrying is futile
// (a code other than 0, 1 and 1000040343).
[[nodiscard]] base::Result<Endpoint> ParseBootstrap(const HTTPResponse& res, const ClientConfig& cur, bool& fatal);

// A decoded event envelope: its "header.event_type" and, for
// "im.message.receive_v1", the message.
struct Envelope {
  std::string EventType;
  std::optional<MessageEvent> Message;
};
[[nodiscard]] base::Result<Envelope> DecodeEnvelope(std::string payload);

// The parts of events sent in several frames, by message id.
class PartSets {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome {
    kPending,   // kept; the set is not whole yet
    kComplete,  // this part completed the set; `out` holds the event
    kRejected,  // not kept (bad seq or sum, over a limit, a repeat)
  };

  explicit PartSets(Duration idle) : idle_(idle) {}

  // Adds part `seq` of `sum` (> 1) of message `id`.
  Outcome Add(const std::string& id, int64_t sum, int64_t seq, std::string part, Clock::time_point now,
              std::string& out);
  // Drops the sets idle for the idle period.
  void Sweep(Clock::time_point now);
  [[nodiscard]] std::size_t Size() const { return sets_.size(); }

 private:
  struct Set {
    std::vector<std::optional<std::string>> parts;
    std::size_t have = 0;
    std::size_t bytes = 0;
    Clock::time_point last;
  };

  Duration idle_;
  std::map<std::string, Set> sets_;
};

}  // namespace corvane::larkws
