/*
 * Checks both values before touching the message, so that a failure leaves the agent input as it
 * was, then writes those that are not empty.
 */
#include "server/internal/gateway/chatchannel/dispatch.h"

#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::chatchannel {

base::Result<> SetAgentInput(pb::ExecuteParams& params, std::string_view resume_session_id, std::string_view work_dir) {
  work_dir = base::TrimSpace(work_dir);
  // A structure holds valid UTF-8 only.
  for (std::string_view v : {resume_session_id, work_dir}) {
    if (!base::IsValidUTF8(v)) return base::Fail("invalid UTF-8 in string: {}", base::Quote(v));
  }
  // Asking for the mutable agent input creates it, so returning first is what keeps it absent.
  if (resume_session_id.empty() && work_dir.empty()) return {};
  auto& fields = *params.mutable_agent_input()->mutable_fields();
  if (!resume_session_id.empty()) fields["resume_session_id"].set_string_value(std::string(resume_session_id));
  if (!work_dir.empty()) fields["work_dir"].set_string_value(std::string(work_dir));
  return {};
}

}  // namespace corvane::chatchannel
