// The parts of the client that need no network library: the back-off delay
// and the dial URL.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/internal/gateway/wsclient/client.h"

namespace corvane::wsclient {

// A fifth of the backoff is the spread, so 1000 counts give 800 plus jitter(400). Below 5 counts
// the division yields 0 and the backoff is returned unchanged, as it is without a jitter function.
Duration SleepDuration(Duration backoff, const JitterFunc& jitter) {
  const int64_t spread = backoff.count() / 5;
  if (spread <= 0 || !jitter) return backoff;
  return Duration(backoff.count() - spread + jitter(2 * spread));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up give valid kHex indexes; 0xC3 becomes "%C3".
  for (unsigned char ch : s) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                            ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

// Adds its own "?", so AgentServiceWSURL must not already carry a query.
std::string DialURL(const Options& opts) {
  return opts.AgentServiceWSURL + "?runtime_id=" + QueryEscape(opts.RuntimeID);
}

}  // namespace corvane::wsclient
