// Provider failures that ACP agents report on their standard error while the
// prompt turn may still end normally.
#include <re2/re2.h>

#include "server/pkg/agent/acp.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

// U+26A0 U+FE0F (warning sign, emoji form) and U+274C (cross mark).
#define ACP_WARNING_SIGN "\xE2\x9A\xA0\xEF\xB8\x8F"
#define ACP_CROSS_MARK "\xE2\x9D\x8C"

// A line announcing a provider error.
const re2::RE2 acpErrorHeaderRe(
    "(?:" ACP_WARNING_SIGN "|" ACP_CROSS_MARK
    R"(|\[ERROR\]).*(?:BadRequestError|AuthenticationError|RateLimitError|HTTP [0-9]{3}|Non-retryable|API call failed))");
// A line carrying the error's detail (group 1).
const re2::RE2 acpErrorDetailRe(R"((?:Error:|detail:|Details:)\s*(.+))");
// A line that makes the error final.
const re2::RE2 acpTerminalErrorRe("(?:" ACP_CROSS_MARK
                                  R"(|\[ERROR\]|after \d+ retr|Non-retryable|BadRequestError|AuthenticationError))");
// The agent's own answer reporting a failed provider call.
const re2::RE2 acpAgentOutputTerminalRe(R"(API call failed after \d+ retr(?:y|ies))");

#undef ACP_WARNING_SIGN
#undef ACP_CROSS_MARK

}  // namespace

base::Result<> ACPProviderErrorSniffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  remains_.append(data);
  const std::size_t last = remains_.rfind('\n');
  if (last == std::string::npos) return {};
  std::string complete = remains_.substr(0, last);
  remains_.erase(0, last + 1);
  std::string_view rest = complete;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    // The program's raw bytes: repaired first, so that "." matches across a
    // broken byte (as U+FFFD) and a kept line can go into a result, which
    // must stay encodable.
    std::string repaired;
    line = base::ValidUTF8View(line, repaired);
    if (!line.empty() &&
        (re2::RE2::PartialMatch(line, acpErrorHeaderRe) || re2::RE2::PartialMatch(line, acpErrorDetailRe))) {
      if (re2::RE2::PartialMatch(line, acpTerminalErrorRe)) terminal_ = true;
      if (seen_.emplace(line).second) {
        lines_.emplace_back(line);
        if (lines_.size() > kACPMaxErrorLines) lines_.erase(lines_.begin());
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

std::string ACPProviderErrorSniffer::messageLocked() const {
  const std::string prefix = provider_ + " provider error: ";
  std::string text;
  for (const std::string& line : lines_) {
    std::string detail;
    if (re2::RE2::PartialMatch(line, acpErrorDetailRe, &detail)) {
      if (std::string_view d = base::TrimSpace(detail); !d.empty()) {
        text = prefix + std::string(d);
        break;
      }
    }
  }
  if (text.empty()) {
    for (const std::string& line : lines_) {
      if (re2::RE2::PartialMatch(line, acpErrorHeaderRe)) {
        text = prefix + line;
        break;
      }
    }
  }
  return text;
}

std::string ACPProviderErrorSniffer::Message() const {
  std::lock_guard lock(mu_);
  return messageLocked();
}

std::string ACPProviderErrorSniffer::TerminalMessage() const {
  std::lock_guard lock(mu_);
  return terminal_ ? messageLocked() : "";
}

std::pair<std::string, std::string> PromoteACPResultOnProviderError(const std::string& status, const std::string& error,
                                                                    const std::string& output,
                                                                    const ACPProviderErrorSniffer& sniffer) {
  if (status != "completed") return {status, error};
  if (std::string m = sniffer.TerminalMessage(); !m.empty()) return {"failed", std::move(m)};
  re2::StringPiece match;
  if (acpAgentOutputTerminalRe.Match(output, 0, output.size(), re2::RE2::UNANCHORED, &match, 1)) {
    if (std::string m = sniffer.Message(); !m.empty()) return {"failed", std::move(m)};
    return {"failed", sniffer.Provider() + " provider error: " + std::string(match.data(), match.size())};
  }
  if (output.empty()) {
    if (std::string m = sniffer.Message(); !m.empty()) return {"failed", std::move(m)};
  }
  return {"completed", error};
}

}  // namespace corvane::agent
