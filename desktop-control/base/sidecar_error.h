// SidecarError: Ostrevel's one error kind, a case and a message.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ostrevel::base {

class SidecarError {
 public:
  // In declaration order; each has its own wire code.
  enum class Case {
    invalidArgument,
    protocolError,
    permissionDenied,
    notFound,
    notAvailable,
    notImplemented,
    timeout,
    focusDrifted,
    internal,
  };

  SidecarError(Case c, std::string message) : case_(c), message_(std::move(message)) {}
  // From a wire code: each code but "INVALID_ARGUMENT" gives its own case;
  // any other text, "INVALID_ARGUMENT" included, gives invalidArgument.
  SidecarError(std::string_view code, std::string message);

  [[nodiscard]] Case kind() const { return case_; }
  [[nodiscard]] std::string_view code() const;
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  Case case_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, SidecarError>;

// Shorthand for the failures handlers return.
[[nodiscard]] inline std::unexpected<SidecarError> fail(SidecarError::Case c, std::string message) {
  return std::unexpected(SidecarError(c, std::move(message)));
}

}  // namespace ostrevel::base
