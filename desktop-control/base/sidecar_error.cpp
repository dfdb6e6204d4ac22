/*
 * Translates between error cases and their wire codes through one table, searched by text in the
 * constructor and by case in code().
 */
#include "desktop-control/base/sidecar_error.h"

#include <array>
#include <utility>

namespace ostrevel::base {

namespace {

// The single source for both directions, so a new case needs a row here; its size is fixed at 9
// and must grow with it.
constexpr std::array<std::pair<SidecarError::Case, std::string_view>, 9> kCodes{{
    {SidecarError::Case::invalidArgument, "INVALID_ARGUMENT"},
    {SidecarError::Case::protocolError, "PROTOCOL_ERROR"},
    {SidecarError::Case::permissionDenied, "PERMISSION_DENIED"},
    {SidecarError::Case::notFound, "NOT_FOUND"},
    {SidecarError::Case::notAvailable, "NOT_AVAILABLE"},
    {SidecarError::Case::notImplemented, "NOT_IMPLEMENTED"},
    {SidecarError::Case::timeout, "TIMEOUT"},
    {SidecarError::Case::focusDrifted, "FOCUS_DRIFTED"},
    {SidecarError::Case::internal, "INTERNAL"},
}};

}  // namespace

// Starts from invalidArgument, which is what remains when no row matches: "bogus" ends up as
// INVALID_ARGUMENT.
SidecarError::SidecarError(std::string_view code, std::string message)
    : case_(Case::invalidArgument), message_(std::move(message)) {
  for (const auto& [c, text] : kCodes) {
    if (text == code) case_ = c;
  }
}

std::string_view SidecarError::code() const {
  for (const auto& [c, text] : kCodes) {
    if (c == case_) return text;
  }
  // Reached just for a case without a row in the table.
  return "INTERNAL";
}

}  // namespace ostrevel::base
