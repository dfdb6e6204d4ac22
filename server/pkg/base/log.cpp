/*
 * Turns a log call into one line of key=value text and hands it to a sink. A Logger asks its sink
 * whether the level is enabled, stamps the time, puts its bound attributes before those of the
 * call and passes the Record to Sink::Write. TextSink formats the record and writes it to a
 * descriptor, while CaptureSink stores it for later queries. A Logger without a sink forwards to
 * the process-wide logger, which lives behind a mutex and is built on first use.
 */
#include "server/pkg/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "server/pkg/base/duration.h"
#include "server/pkg/base/float_format.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/timestamp.h"
#include "server/pkg/base/utf8.h"

namespace corvane::base {

namespace {

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void AppendAttr(std::string& out, const Attr& a) {
  out += ' ';
  AppendText(out, a.key);
  out += '=';
  // Texts may need quotes; numbers, booleans and durations never do.
  if (const auto* s = std::get_if<std::string>(&a.value)) {
    AppendText(out, *s);
  } else if (std::holds_alternative<std::vector<std::string>>(a.value)) {
    // The list is joined first and quoted as a whole, so {"claude"} gives the bare text [claude],
    // while {"claude", "codex"} gives "[claude codex]" in quotes because of the blank between
    // them.
    AppendText(out, FormatAttrValue(a.value));
  } else {
    out += FormatAttrValue(a.value);
  }
}

// Loops over short writes and EINTR; other failures lose the line, as
// nothing better can be done with a failing log stream.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A Logger holds two shared pointers, so copying it while another thread assigns it would be a
// data race; mu must be held for both.
struct DefaultState {
  std::mutex mu;
  Logger logger;
};

Logger StandardErrorLogger() { return Logger(std::make_shared<TextSink>(2, Level::kInfo)); }

// Never destroyed, so that threads still logging during exit find it intact.
DefaultState& Default() {
  // A function-local static is initialised once even when several threads arrive together, so no
  // caller sees the state before its logger is set.
  static DefaultState* state = [] {
    auto* s = new DefaultState;
    s->logger = StandardErrorLogger();
    return s;
  }();
  return *state;
}

}  // namespace

// Each test takes the range below the next level, so values between levels round down: 2 is below
// kWarn (4) and gives INFO. Anything below 0 is DEBUG, anything from 8 up is ERROR.
std::string_view LevelText(Level l) {
  auto v = static_cast<int>(l);
  if (v < static_cast<int>(Level::kInfo)) return "DEBUG";
  if (v < static_cast<int>(Level::kWarn)) return "INFO";
  if (v < static_cast<int>(Level::kError)) return "WARN";
  return "ERROR";
}

// Empty text counts as needing quotes, so that an empty value shows as key="" and not as a bare
// key=.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // The bytes a JSON string would escape (except '\\'), blank and '='.
      if (b < 0x20 || b == ' ' || b == '"' || b == '=') return true;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeUTF8Rune(s);
    // The 0xFFFD test covers bytes that do not decode as well as a genuine U+FFFD in the text.
    if (d.rune == 0xFFFD || IsSpaceRune(d.rune) || !IsPrintRune(d.rune)) return true;
    s.remove_prefix(d.width);
  }
  return false;
}

std::string FormatAttrValue(const AttrValue& v) {
  // A type added to AttrValue needs an overload here too, and AppendAttr must then be told whether
  // its text may need quotes.
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ' ';
        out += list[i];
      }
      out += ']';
      return out;
    }
  };
  return std::visit(Visitor{}, v);
}

std::string FormatRecord(const Record& record) {
  std::string out;
  // Only a size estimate to save reallocations; longer values and added quotes still fit because
  // the string grows.
  out.reserve(64 + record.msg.size() + record.attrs.size() * 24);
  if (record.time != std::chrono::system_clock::time_point{}) {
    out += "time=";
    out += FormatRFC3339Millis(Timestamp::Local(record.time));
    out += ' ';
  }
  out += "level=";
  out += LevelText(record.level);
  out += " msg=";
  AppendText(out, record.msg);
  for (const Attr& a : record.attrs) AppendAttr(out, a);
  return out;
}

void TextSink::Write(const Record& record) {
  std::string line = FormatRecord(record);
  line += '\n';
  // A line up to a pipe's atomic size goes out whole in one write, whoever
  // else writes; only longer ones (or one the system took in part) need the
  // lock that keeps them whole among this sink's writers. Most records are
  // short, and the run threads log at once.
  if (line.size() <= PIPE_BUF) {
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // The sign is tested before the cast, since a negative n would turn into a huge size. A failed
    // write drops the line.
    if (n < 0 || static_cast<std::size_t>(n) == line.size()) return;
    std::lock_guard lock(mu_);
    // Resumes at the first unwritten byte: if 60 of 100 bytes went out, the last 40 follow.
    WriteAll(fd_, std::string_view(line).substr(static_cast<std::size_t>(n)));
    return;
  }
  std::lock_guard lock(mu_);
  WriteAll(fd_, line);
}

// Does not look at min_: Logger::Log asks Enabled beforehand, so a record passed here directly is
// kept whatever its level.
void CaptureSink::Write(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> CaptureSink::Find(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const Record& r : records_) {
    if (r.msg == msg) out.push_back(r);
  }
  return out;
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const Record& r : records_) out.push_back(FormatRecord(r));
  return out;
}

void CaptureSink::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// The first match wins, so an attribute bound through With hides one of the same key given in the
// call. An empty result can also mean that the value itself is empty.
std::string AttrText(const Record& r, std::string_view key) {
  for (const Attr& a : r.attrs) {
    if (a.key == key) return FormatAttrValue(a.value);
  }
  return "";
}

bool Logger::Enabled(Level level) const {
  // This forwards once at most, because SetDefaultLogger refuses to store a logger without a sink.
  if (!sink_) return DefaultLogger().Enabled(level);
  return sink_->Enabled(level);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!sink_) {
    DefaultLogger().Log(level, msg, attrs);
    return;
  }
  // Tested before the attributes are copied into a vector, so a dropped record costs no copy. The
  // vector overload tests again because callers can reach it directly.
  if (!sink_->Enabled(level)) return;
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!sink_) {
    DefaultLogger().Log(level, msg, std::move(attrs));
    return;
  }
  if (!sink_->Enabled(level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.msg = std::string(msg);
  if (with_ && !with_->empty()) {
    r.attrs.reserve(with_->size() + attrs.size());
    // Bound attributes are copied since other Logger copies may share them; those of the call are
    // ours and can be moved.
    r.attrs.insert(r.attrs.end(), with_->begin(), with_->end());
    for (Attr& a : attrs) r.attrs.push_back(std::move(a));
  } else {
    r.attrs = std::move(attrs);
  }
  sink_->Write(r);
}

// Builds a new list and leaves this logger's shared one unchanged. Repeated keys are kept, not
// merged. A result taken from an absent logger does not follow later changes of the process-wide
// one.
Logger Logger::With(std::vector<Attr> attrs) const {
  if (!sink_) return DefaultLogger().With(std::move(attrs));
  std::vector<Attr> all;
  if (with_) all = *with_;
  all.reserve(all.size() + attrs.size());
  for (Attr& a : attrs) all.push_back(std::move(a));
  return Logger(sink_, std::move(all));
}

// Returns a copy, which keeps the sink alive for the caller even if another thread replaces the
// default meanwhile.
Logger DefaultLogger() {
  DefaultState& d = Default();
  std::lock_guard lock(d.mu);
  return d.logger;
}

void SetDefaultLogger(Logger logger) {
  if (!logger) logger = StandardErrorLogger();
  DefaultState& d = Default();
  Logger old;
  {
    std::lock_guard lock(d.mu);
    old = std::exchange(d.logger, std::move(logger));
  }
  // `old` (maybe the last owner of its sink) is released outside the lock.
}

// The previous logger is saved in the initialiser list, before the body replaces it.
ScopedCaptureLogger::ScopedCaptureLogger(Level min_level)
    : sink_(std::make_shared<CaptureSink>(min_level)), previous_(DefaultLogger()) {
  SetDefaultLogger(Logger(sink_));
}

// Nested captures must end in reverse order of creation, or an older default would be put back too
// early.
ScopedCaptureLogger::~ScopedCaptureLogger() { SetDefaultLogger(previous_); }

}  // namespace corvane::base
