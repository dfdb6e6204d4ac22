// Reading agent output into records, shared by the drivers: the size of an
// event line, the strict member reader, untyped values as a decode into them
// yields them, counts that stick at the 64-bit limit, and durations rounded
// for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "server/pkg/base/duration.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/json_record.h"

namespace corvane::agent {

// An event line's reading buffer starts at 1 MiB; one line may be up to
// 10 MiB.
inline constexpr std::size_t kLineBufferStart = std::size_t{1} << 20;
inline constexpr std::size_t kLineMax = std::size_t{10} << 20;

// Reads the declared members of one JSON value the way a typed decode fills a
// record (base::JsonRecord's rules): a name matches exactly, else without
// regard to case; an absent or null member leaves the zero value; a member of
// another kind makes the whole value undecodable. A value that is neither an
// object nor null does not decode. The reader points into `v`, which must
// outlive it.
//
//   RecordReader r(event);
//   r.String("type", ev.type);
//   r.Int64("num_turns", ev.num_turns);
//   if (!r.Ok()) return false;  // a member of the wrong kind
class RecordReader {
 public:
  using Json = base::Json;

  explicit RecordReader(const Json& v) : r_(v, "record") {}

  // False once a member of the wrong kind was read (or the value was not an
  // object or null).
  [[nodiscard]] bool Ok() const { return r_.Status().has_value(); }

  void String(std::string_view key, std::string& out) { r_.String(key, out); }
  // An integer that fits into 64 bits with sign; any other number spoils the
  // record.
  void Int64(std::string_view key, int64_t& out) { r_.Int(key, out); }
  void Bool(std::string_view key, bool& out) { r_.Bool(key, out); }
  // Only checks that the member, when present, is a number.
  void Number(std::string_view key) { r_.Number(key); }
  // Raw JSON of any kind; nullptr when absent (a null member is returned).
  [[nodiscard]] const Json* Raw(std::string_view key) const { return r_.Raw(key); }
  // An object member; nullptr when absent or null.
  [[nodiscard]] const Json* Object(std::string_view key) { return r_.ObjectMember(key); }
  // An array member; nullptr when absent or null.
  [[nodiscard]] const Json* Array(std::string_view key) { return r_.ArrayMember(key); }

 private:
  base::JsonRecord r_;
};

// `v` as a decode into untyped JSON values yields it: every number (integers
// too) a double, in objects and arrays at any depth.
inline base::Json NumbersAsDoubles(const base::Json& v) {
  using Json = base::Json;
  switch (v.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, x] : v.items()) out[k] = NumbersAsDoubles(x);
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& x : v) out.push_back(NumbersAsDoubles(x));
      return out;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return Json(v.get<double>());
    default: return v;
  }
}

// total += n. Counts come from the program; a sum past the 64-bit range
// sticks at the limit instead of overflowing.
inline void AddCount(int64_t& total, int64_t n) {
  if (__builtin_add_overflow(total, n, &total)) {
    total = n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

// `d` rounded to the nearest millisecond, halves away from zero.
inline base::Duration RoundToMillisecond(base::Duration d) {
  constexpr int64_t kMs = 1'000'000;
  const int64_t ns = d.count();
  const int64_t r = ns >= 0 ? (ns + kMs / 2) / kMs : (ns - kMs / 2) / kMs;
  return base::Duration(r * kMs);
}

}  // namespace corvane::agent
