// The process-wide structured logger.
//
// One record per line on standard error:
//   time=2026-12-18T23:57:04.123Z level=INFO msg="gateway starting" version=0.1.0
// time is local RFC 3339 with milliseconds; attributes follow in the order
// given; a key or value holding blanks, quotes, "=" or control characters is
// written double-quoted with escapes. The minimum level is INFO.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "server/pkg/base/error.h"

namespace corvane::base {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

[[nodiscard]] std::string_view LevelText(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

using AttrValue =
    std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, std::vector<std::string>>;

// One key=value pair. Durations print as FormatDuration does, doubles as
// FormatFloat does, lists as "[a b c]", errors as their text.
struct Attr {
  std::string key;
  AttrValue value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Attr(std::string k, I v)
      : key(std::move(k)),
        value(std::is_signed_v<I> ? AttrValue(static_cast<int64_t>(v)) : AttrValue(static_cast<uint64_t>(v))) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.text()) {}
  Attr(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string msg;
  std::vector<Attr> attrs;
};

// Where records go. Implementations are safe for concurrent use.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual bool Enabled(Level level) const = 0;
  virtual void Write(const Record& record) = 0;
};

// The text line of a record, without the line feed. A record whose time is
// the default (the clock's epoch) is written without the time field.
[[nodiscard]] std::string FormatRecord(const Record& record);
// The text form of one attribute value (unquoted).
[[nodiscard]] std::string FormatAttrValue(const AttrValue& v);
// Whether a message, key or string value is written quoted (with Quote):
// it is empty, or holds a blank (IsSpaceRune), '"', '=', a control
// character, a rune that is not printable, U+FFFD or bytes outside UTF-8.
[[nodiscard]] bool NeedsQuoting(std::string_view s);

// Writes FormatRecord lines to a file descriptor (standard error by default),
// one write per record so that lines from several threads never interleave.
class TextSink final : public Sink {
 public:
  explicit TextSink(int fd = 2, Level min_level = Level::kInfo) : fd_(fd), min_(min_level) {}
  // Sink
  [[nodiscard]] bool Enabled(Level level) const override { return level >= min_; }
  void Write(const Record& record) override;

 private:
  int fd_;
  Level min_;
  std::mutex mu_;
};

// Keeps every record, for tests.
class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(Level min_level = Level::kDebug) : min_(min_level) {}
  // Sink
  [[nodiscard]] bool Enabled(Level level) const override { return level >= min_; }
  void Write(const Record& record) override;

  [[nodiscard]] std::vector<Record> Records() const;
  // Records whose message equals `msg`.
  [[nodiscard]] std::vector<Record> Find(std::string_view msg) const;
  [[nodiscard]] std::vector<std::string> Lines() const;  // FormatRecord of each
  void Clear();

 private:
  Level min_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// The text (FormatAttrValue) of the first attribute named `key` of a
// record, or "" (tests).
[[nodiscard]] std::string AttrText(const Record& r, std::string_view key);

// A cheap, copyable handle on a sink plus attributes added to every record.
// A default-constructed Logger is "absent" (false); logging through it goes to
// the process-wide logger.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Sink> sink, std::vector<Attr> with = {})
      : sink_(std::move(sink)), with_(std::make_shared<const std::vector<Attr>>(std::move(with))) {}

  explicit operator bool() const { return sink_ != nullptr; }
  [[nodiscard]] bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

  // A logger that puts `attrs` before each record's own attributes (after
  // those of this logger). On an absent logger it binds to the current
  // process-wide logger.
  [[nodiscard]] Logger With(std::vector<Attr> attrs) const;
  [[nodiscard]] const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const std::vector<Attr>> with_;
};

// The process-wide logger: a TextSink on standard error at INFO until
// SetDefaultLogger replaces it; setting an absent logger brings that one
// back. Safe to call from any thread.
[[nodiscard]] Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// Installs a capturing process-wide logger for the lifetime of the object and
// restores the previous one afterwards (tests).
class ScopedCaptureLogger {
 public:
  explicit ScopedCaptureLogger(Level min_level = Level::kDebug);
  ~ScopedCaptureLogger();
  ScopedCaptureLogger(const ScopedCaptureLogger&) = delete;
  ScopedCaptureLogger& operator=(const ScopedCaptureLogger&) = delete;
  [[nodiscard]] CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  Logger previous_;
};

}  // namespace corvane::base
