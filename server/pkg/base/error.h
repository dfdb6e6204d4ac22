// Errors as values.
//
// An `Error` carries a code to branch on and the text that logs and frames
// show ("register: dial ws://...: connection refused"). Wrapping an error keeps
// it as the cause of the new one, so a caller can still ask whether a context
// cancellation sits somewhere down the chain (`Is`).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane::base {

enum class ErrorCode {
  kOther,
  kCanceled,          // a context was cancelled ("context canceled")
  kDeadlineExceeded,  // a context's deadline passed ("context deadline exceeded")
  kUnavailable,       // retrying the call may work (dial failures, closed peers)
  kInvalidArgument,   // bad input from outside: a frame, a variable, a request
  kQueueFull,         // a bounded queue refused an offer
  kClosed,            // a queue or stream was closed
  kNotFound,
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}

  // The code of this error; a wrapping error inherits its cause's code.
  [[nodiscard]] ErrorCode code() const { return code_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  // The wrapped error, or nullptr.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

  // A new error "step: <this text>" with this error as its cause (and code).
  [[nodiscard]] Error Wrap(std::string_view step) const { return Wrapped(fmt::format("{}: {}", step, text_), *this); }
  // A new error of the given full text (which the caller formatted with the
  // cause's text in it) that keeps `cause` and its code.
  [[nodiscard]] static Error Wrapped(std::string text, const Error& cause) {
    Error e(cause.code_, std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }
  // Same, with an explicit code for the new error.
  [[nodiscard]] static Error Wrapped(ErrorCode code, std::string text, const Error& cause) {
    Error e = Wrapped(std::move(text), cause);
    e.code_ = code;
    return e;
  }

  // A copy of this error that carries `detail`, a typed value for callers
  // that must tell more than the code (a platform's refusal code, say)
  // without reading the text. Wrapping keeps it reachable through Detail.
  template <class T>
  [[nodiscard]] Error WithDetail(T detail) const {
    Error e = *this;
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }
  // The detail of type T of this error or of the nearest error it wraps
  // that carries one; nullptr when none does.
  template <class T>
  [[nodiscard]] const T* Detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->detail_ != nullptr) {
        if (const T* d = std::any_cast<T>(e->detail_.get())) return d;
      }
    }
    return nullptr;
  }

  // Whether this error or any error it wraps has `code`.
  [[nodiscard]] bool Is(ErrorCode code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_ && a.text_ == b.text_; }

 private:
  ErrorCode code_ = ErrorCode::kOther;
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> detail_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// A new error with a text formatted by fmt, and no cause.
template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[nodiscard]] Error Errorf(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return Error(code, fmt::format(f, std::forward<Args>(args)...));
}

// Shorthand for returning an error from a function that returns Result<T>.
[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
[[nodiscard]] std::unexpected<Error> Fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}
template <class... Args>
[[nodiscard]] std::unexpected<Error> Fail(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(code, f, std::forward<Args>(args)...));
}

}  // namespace corvane::base

template <>
struct fmt::formatter<corvane::base::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
