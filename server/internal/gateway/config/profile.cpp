// Decoding of a profile document into rawConfig.
//
// Decoding follows gopkg.in/yaml.v3 into a struct, error texts included:
// unknown keys are ignored, a null leaves the zero value (and an absent
// optional), a scalar converts only where its resolved tag fits the field,
// and every type error is collected into one "yaml: unmarshal errors:" text.
#include <charconv>
#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "server/internal/gateway/config/config_internal.h"
#include "server/pkg/base/quote.h"

namespace corvane::config::internal {
namespace {

using base::Error;
using base::ErrorCode;
using base::Fail;
using base::Result;

// A plain scalar as YAML 1.2's core schema resolves it.
struct resolved {
  // Says which of the other members holds the value: b for kBool, i for kInt, u for kUint, f for
  // kFloat. kStr is the default, so text that fits no other form stays text, and callers read it
  // from the node itself.
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kStr } kind = kStr;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// Letters map to 10 through 35. Anything that is not a digit gives 99, which is above every base
// in use, so the caller's single "d >= base" test rejects both kinds of bad character.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An unsigned 64-bit integer whose prefix picks the base: 0b binary, 0o octal,
// 0x hexadecimal (either case), another leading 0 octal, else decimal.
// nullopt on a digit outside the base, on overflow and for "".
std::optional<uint64_t> parseUintBase0(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s[0] == '0') {
    // A prefix letter counts only if at least one character follows it. "0x" alone therefore falls
    // to octal, where the "x" is rejected, while "0" alone leaves no digits and gives 0. Setting
    // bit 0x20 lowers the letter, so 0X works like 0x.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    // Octal is reached in two ways, with one or two characters to drop. "017" and "0o17" both
    // leave "17", which gives 15.
    s.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
  }
  uint64_t n = 0;
  for (char c : s) {
    const int d = digitValue(c);
    if (d >= base) return std::nullopt;
    if (__builtin_mul_overflow(n, uint64_t(base), &n) || __builtin_add_overflow(n, uint64_t(d), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// The same with an optional sign, within the int64 range.
std::optional<int64_t> parseIntBase0(std::string_view s) {
  // One sign at most is removed. In "--5" the second minus reaches the digit loop and fails there,
  // and a lone "-" fails as the empty string.
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  auto u = parseUintBase0(s);
  if (!u) return std::nullopt;
  // The magnitude 2^63 fits only as a negative number. -9223372036854775808 passes, while
  // 9223372036854775808 is refused here and left for resolvePlain to try as unsigned.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (*u > kLimit) return std::nullopt;
    // The subtraction is done in unsigned arithmetic, because negating a signed 2^63 would
    // overflow.
    return static_cast<int64_t>(uint64_t{0} - *u);
  }
  if (*u >= kLimit) return std::nullopt;
  return static_cast<int64_t>(*u);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looksLikeFloat(std::string_view s) {
  size_t i = 0;
  // Consumes a run of digits and tells whether there was at least one, which is what makes ".",
  // "1e" and "-" fail.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored on purpose: digits after the point are optional once there were some
      // before it, so "1." is a float.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digits()) return false;
  }
  // The whole text must be used up, so "30s" and "0.1.0" are not floats and stay text.
  return i == s.size();
}

// Tries null, boolean, infinity and NaN spellings first, then numbers. Text that reaches the end
// without a match keeps the default kStr, so there is no failure result.
resolved resolvePlain(std::string_view s) {
  resolved r;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    r.kind = resolved::kNull;
  } else if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    r.kind = resolved::kBool;
    r.b = s[0] == 't' || s[0] == 'T';
  } else if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    r.kind = resolved::kFloat;
    r.f = HUGE_VAL;
  } else if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    r.kind = resolved::kFloat;
    r.f = -HUGE_VAL;
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    r.kind = resolved::kFloat;
    r.f = NAN;
  } else if ((s[0] >= '0' && s[0] <= '9') || s[0] == '-' || s[0] == '+' || s[0] == '.') {
    // Underscores are dropped before any number is tried, so "1_000" is read as 1000. The node's
    // own text is not changed, and a string field still receives it as written.
    std::string plain;
    for (char c : s) {
      if (c != '_') plain += c;
    }
    // The order matters: signed, then unsigned, then float, each taking what the one before
    // refused. 18446744073709551615 becomes kUint, and 99999999999999999999 overflows both integer
    // forms and becomes a float. "010" is octal 8, but "08" has no valid octal digit and ends up
    // as the float 8.
    if (auto i = parseIntBase0(plain)) {
      r.kind = resolved::kInt;
      r.i = *i;
    } else if (auto u = plain.starts_with('-') || plain.starts_with('+') ? std::nullopt : parseUintBase0(plain)) {
      r.kind = resolved::kUint;
      r.u = *u;
    } else if (looksLikeFloat(plain)) {
      std::string_view digits = plain;
      // std::from_chars accepts a leading minus but not a leading plus.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      double f = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
      // A number beyond the range of double, such as "1e999", makes from_chars report an error,
      // and the scalar then stays text.
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        r.kind = resolved::kFloat;
        r.f = f;
      }
    }
  }
  return r;
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

std::string_view kindTag(resolved::Kind kind) {
  switch (kind) {
    case resolved::kNull: return "!!null";
    case resolved::kBool: return "!!bool";
    // Both integer kinds share one tag. An unsigned value too large for an int field is therefore
    // still reported as !!int in the error text.
    case resolved::kInt:
    case resolved::kUint: return "!!int";
    case resolved::kFloat: return "!!float";
    case resolved::kStr: break;
  }
  return "!!str";
}

// The tag a scalar was given: "" for a plain one, "!!str" for a quoted one,
// "!!int" and so on for explicit core tags, anything else as written.
std::string explicitTag(const YAML::Node& n) {
  // yaml-cpp marks a quoted scalar with "!" and an unquoted one with "?". Both are translated here
  // so that callers can compare the result directly with kindTag.
  const std::string& tag = n.Tag();
  if (tag == "!") return "!!str";
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  if (tag == "?") return "";
  return tag;
}

// How a scalar resolves. A quoted scalar is text; an explicit core tag holds
// when the text fits it and is otherwise taken as text.
resolved resolveScalar(const YAML::Node& n) {
  const std::string tag = explicitTag(n);
  // The text is first resolved as if it were plain, and the tag then decides whether that counts.
  // A quoted "19515" resolves to !!int but carries !!str, so it becomes kStr and an int field
  // refuses it.
  resolved r = resolvePlain(n.Scalar());
  if (tag.empty() || tag == kindTag(r.kind)) return r;
  return {resolved::kStr};
}

// The node's tag in yaml.v3's short form ("!!str", "!!int", "!!map", ...).
std::string shortTag(const YAML::Node& n) {
  // Serves the error texts. A given tag wins over what the text looks like, and null and undefined
  // nodes share the default branch.
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Scalar: break;
    default: return "!!null";
  }
  std::string tag = explicitTag(n);
  return tag.empty() ? std::string(kindTag(resolvePlain(n.Scalar()).kind)) : tag;
}

// Converts nodes into fields. Methods record a mismatch in errors and return normally, so one pass
// reports the problems of several fields. A caller that must know whether a nested conversion
// worked compares the size of errors before and after it, so entries must not be removed during
// decoding.
class decoder {
 public:
  std::vector<std::string> errors;

  void str(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) {
      out.clear();
    } else if (n.IsScalar()) {
      // The scalar is copied as written and not rebuilt from the resolved value, so a version of
      // 0.2 stays "0.2". Only a scalar that resolves to null becomes empty; a quoted "~" is text
      // and is kept.
      out = resolveScalar(n).kind == resolved::kNull ? std::string() : n.Scalar();
    } else {
      typeError(n, "string");
    }
  }

  void integer(const YAML::Node& n, int64_t& out) {
    if (n.IsNull()) {
      out = 0;
      return;
    }
    if (n.IsScalar()) {
      resolved r = resolveScalar(n);
      // kUint has no case of its own and ends in the type error, because resolvePlain uses it only
      // for values above the int64 range.
      switch (r.kind) {
        case resolved::kNull: out = 0; return;
        case resolved::kInt: out = r.i; return;
        case resolved::kFloat:
          // Converting a double outside the int64 range is undefined in C++, hence the check
          // before the cast. The lower bound -2^63 is included and the upper bound 2^63 is not.
          // The cast cuts toward zero, so 1.9 gives 1.
          if (std::isfinite(r.f) && r.f >= -9223372036854775808.0 && r.f < 9223372036854775808.0) {
            out = static_cast<int64_t>(r.f);
            return;
          }
          break;
        default: break;
      }
    }
    typeError(n, "int");
  }

  void boolean(const YAML::Node& n, bool& out) {
    if (n.IsNull()) {
      out = false;
      return;
    }
    if (n.IsScalar()) {
      resolved r = resolveScalar(n);
      if (r.kind == resolved::kNull) {
        out = false;
        return;
      }
      if (r.kind == resolved::kBool) {
        out = r.b;
        return;
      }
      // YAML 1.1 spellings, accepted for boolean fields only.
      if (r.kind == resolved::kStr) {
        // Quoted text also arrives here as kStr, so "on" in quotes is accepted, while "true" in
        // quotes is in neither list and is an error.
        const std::string& s = n.Scalar();
        if (s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" || s == "on" || s == "On" || s == "ON") {
          out = true;
          return;
        }
        if (s == "n" || s == "N" || s == "no" || s == "No" || s == "NO" || s == "off" || s == "Off" || s == "OFF") {
          out = false;
          return;
        }
      }
    }
    typeError(n, "bool");
  }

  void optionalBoolean(const YAML::Node& n, std::optional<bool>& out) {
    // Null has to be caught before boolean() is called, since boolean() turns it into false and
    // the difference between "not set" and "false" would be lost.
    if (n.IsNull() || (n.IsScalar() && resolveScalar(n).kind == resolved::kNull)) {
      out.reset();
      return;
    }
    size_t before = errors.size();
    bool v = false;
    boolean(n, v);
    // On a type error the earlier value of out is kept.
    if (errors.size() == before) out = v;
  }

  void strings(const YAML::Node& n, std::vector<std::string>& out) {
    out.clear();
    if (isNull(n)) return;
    if (!n.IsSequence()) return typeError(n, "[]string");
    for (const YAML::Node& item : n) {
      // A bad item is left out and the loop goes on, so later items are checked as well. A null
      // item is no error and is added as an empty string.
      size_t before = errors.size();
      std::string s;
      str(item, s);
      if (errors.size() == before) out.push_back(std::move(s));
    }
  }

  void backends(const YAML::Node& n, std::vector<rawBackendSrc>& out) {
    out.clear();
    if (isNull(n)) return;
    if (!n.IsSequence()) return typeError(n, "[]config.rawBackendSrc");
    for (const YAML::Node& item : n) {
      size_t before = errors.size();
      // mapping() returns without an error for a null item, so such an item is still added, with
      // its fields as constructed.
      rawBackendSrc src;
      mapping(item, "config.rawBackendSrc", [&](std::string_view key, const YAML::Node& v) {
        if (key == "mode") str(v, src.mode);
        if (key == "addr") str(v, src.addr);
        if (key == "tag") str(v, src.tag);
      });
      if (errors.size() == before) out.push_back(std::move(src));
    }
  }

  // A mapping decoded key by key into a struct; unknown keys are ignored.
  template <class F>
  void mapping(const YAML::Node& n, std::string_view into, F&& field) {
    // Null leaves the target struct untouched, so "debug:" with nothing after it changes no field.
    if (isNull(n)) return;
    if (!n.IsMap()) return typeError(n, into);
    // A key given twice is an error, and the mapping is then not decoded.
    std::vector<YAML::Node> keys;
    for (const auto& kv : n) keys.push_back(kv.first);
    size_t before = errors.size();
    // Compares each pair of scalar keys by text, so a quoted and an unquoted spelling of one key
    // clash. A key given three times yields three errors, one for each pair.
    for (size_t i = 0; i < keys.size(); ++i) {
      for (size_t j = i + 1; j < keys.size(); ++j) {
        if (keys[i].Type() == keys[j].Type() && keys[i].IsScalar() && keys[i].Scalar() == keys[j].Scalar()) {
          // yaml-cpp counts lines from zero, and the messages count from one.
          errors.push_back(fmt::format("line {}: mapping key {} already defined at line {}", keys[j].Mark().line + 1,
                                       base::Quote(keys[j].Scalar()), keys[i].Mark().line + 1));
        }
      }
    }
    if (errors.size() > before) return;
    for (const auto& kv : n) {
      // A sequence or mapping used as a key cannot name a field, so it is skipped like an unknown
      // key.
      if (!kv.first.IsScalar()) continue;
      field(std::string_view(kv.first.Scalar()), kv.second);
    }
  }

 private:
  static bool isNull(const YAML::Node& n) {
    return !n.IsDefined() || n.IsNull() || (n.IsScalar() && resolveScalar(n).kind == resolved::kNull);
  }

  void typeError(const YAML::Node& n, std::string_view into) {
    std::string value;
    if (n.IsScalar()) {
      const std::string& v = n.Scalar();
      // Values of up to 10 bytes are shown whole, and longer ones are cut to 7 plus dots:
      // `abcdefghijklmnop` becomes `abcdefg...`. Sequences and mappings show only their tag.
      value = v.size() > 10 ? fmt::format(" `{}...`", v.substr(0, 7)) : fmt::format(" `{}`", v);
    }
    errors.push_back(
        fmt::format("line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1, shortTag(n), value, into));
  }
};

// Ties each key to its field and to the conversion it needs. A new field has to be added here too:
// without a branch its key counts as unknown and is dropped without an error. The type names
// passed to mapping() appear in the error texts, which the tests compare exactly.
void decodeConfig(decoder& d, const YAML::Node& root, rawConfig& c) {
  d.mapping(root, "config.rawConfig", [&](std::string_view key, const YAML::Node& v) {
    if (key == "agent_service") {
      d.mapping(v, "config.rawAgentService", [&](std::string_view k, const YAML::Node& x) {
        if (k == "ws_url") d.str(x, c.agent_service.ws_url);
        if (k == "http_url") d.str(x, c.agent_service.http_url);
      });
    } else if (key == "runtime") {
      d.mapping(v, "config.rawRuntime", [&](std::string_view k, const YAML::Node& x) {
        if (k == "version") d.str(x, c.runtime.version);
      });
    } else if (key == "heartbeat_interval") {
      // Intervals and timeouts are stored as text, so decoding does not notice a malformed
      // duration.
      d.str(v, c.heartbeat_interval);
    } else if (key == "reconnect") {
      d.mapping(v, "config.rawReconnect", [&](std::string_view k, const YAML::Node& x) {
        if (k == "initial") d.str(x, c.reconnect.initial);
        if (k == "max") d.str(x, c.reconnect.max);
      });
    } else if (key == "metrics_port") {
      d.integer(v, c.metrics_port);
    } else if (key == "backends") {
      d.backends(v, c.backends);
    } else if (key == "ws") {
      d.mapping(v, "config.rawWS", [&](std::string_view k, const YAML::Node& x) {
        if (k == "handshake_timeout") d.str(x, c.ws.handshake_timeout);
        if (k == "write_deadline") d.str(x, c.ws.write_deadline);
        if (k == "read_deadline") d.str(x, c.ws.read_deadline);
      });
    } else if (key == "discover") {
      d.mapping(v, "config.rawDiscover", [&](std::string_view k, const YAML::Node& x) {
        if (k == "timeout") d.str(x, c.discover.timeout);
        if (k == "interval") d.str(x, c.discover.interval);
      });
    } else if (key == "debug") {
      d.mapping(v, "config.rawDebug", [&](std::string_view k, const YAML::Node& x) {
        if (k == "enabled") d.boolean(x, c.debug.enabled);
        if (k == "port") d.integer(x, c.debug.port);
      });
    } else if (key == "grpc") {
      d.mapping(v, "config.rawGRPC", [&](std::string_view k, const YAML::Node& x) {
        if (k == "insecure") d.boolean(x, c.grpc.insecure);
      });
    } else if (key == "trace") {
      d.mapping(v, "config.rawTrace", [&](std::string_view k, const YAML::Node& x) {
        if (k == "enabled") d.boolean(x, c.trace.enabled);
        if (k == "server_url") d.str(x, c.trace.server_url);
        if (k == "timeout") d.str(x, c.trace.timeout);
      });
    } else if (key == "lark") {
      d.mapping(v, "config.rawLark", [&](std::string_view k, const YAML::Node& x) {
        if (k == "enabled") d.boolean(x, c.lark.enabled);
        if (k == "data_dir") d.str(x, c.lark.data_dir);
        if (k == "stream_throttle_ms") d.integer(x, c.lark.stream_throttle_ms);
        if (k == "card_max_bytes") d.integer(x, c.lark.card_max_bytes);
        if (k == "use_cardkit") d.boolean(x, c.lark.use_cardkit);
        if (k == "group_allowlist") d.strings(x, c.lark.group_allowlist);
        // The one boolean that keeps "not set" apart from false; the other switches read null as
        // false.
        if (k == "require_mention") d.optionalBoolean(x, c.lark.require_mention);
        if (k == "respond_to_mention_all") d.boolean(x, c.lark.respond_to_mention_all);
      });
    } else if (key == "wecom") {
      d.mapping(v, "config.rawWecom", [&](std::string_view k, const YAML::Node& x) {
        if (k == "enabled") d.boolean(x, c.wecom.enabled);
        if (k == "data_dir") d.str(x, c.wecom.data_dir);
        if (k == "stream_throttle_ms") d.integer(x, c.wecom.stream_throttle_ms);
        if (k == "ws_url") d.str(x, c.wecom.ws_url);
      });
    }
  });
}

Result<rawConfig> decode(std::string_view document) {
  try {
    // An empty document loads as a null root, which mapping() accepts, so the result is a default
    // rawConfig and not an error.
    YAML::Node root = YAML::Load(std::string(document));
    rawConfig c;
    decoder d;
    decodeConfig(d, root, c);
    if (!d.errors.empty()) {
      std::string text = "yaml: unmarshal errors:";
      for (const std::string& e : d.errors) text += "\n  " + e;
      // The text is passed as an argument and not as the format, because it quotes document values
      // that may contain braces.
      return Fail(ErrorCode::kInvalidArgument, "{}", text);
    }
    return c;
  } catch (const YAML::Exception& e) {
    // Some yaml-cpp errors carry no position, and these are reported without a line number.
    if (e.mark.is_null()) return Fail(ErrorCode::kInvalidArgument, "yaml: {}", e.msg);
    return Fail(ErrorCode::kInvalidArgument, "yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    // This clause must stay after the one for YAML::Exception, which also derives from
    // std::exception; the other way round the line numbers would be lost.
    return Fail(ErrorCode::kInvalidArgument, "yaml: {}", e.what());
  }
}

}  // namespace

// The name serves only the error text and does not affect decoding. The error from decode() is
// repeated in the new text and also kept as its cause, so callers can reach it without the file
// prefix.
Result<rawConfig> parseYAML(std::string_view name, std::string_view document) {
  auto c = decode(document);
  if (!c) return Fail(Error::Wrapped(fmt::format("parse gateway.{}.yaml: {}", name, c.error().text()), c.error()));
  return c;
}

}  // namespace corvane::config::internal
