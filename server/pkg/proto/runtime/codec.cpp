/*
 * Converts protobuf messages to and from JSON and wraps them in an envelope object with a type and
 * a payload. Encoder walks a message by reflection and appends to one string; Decoder pulls tokens
 * from the input and lets the message's descriptor decide what each must be. Both treat Struct,
 * Value and ListValue as plain JSON and refuse the other well-known types. MarshalPayload and
 * UnmarshalPayload handle the payload, MarshalEnvelope and ParseEnvelope the wrapper, and
 * EncodeFrame writes both in one pass where it can. Failures come back as error results.
 */
#include "server/pkg/proto/runtime/codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include "server/pkg/base/float_format.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::runtime {
namespace {

namespace gp = ::google::protobuf;
using base::Error;
using base::ErrorCode;
using base::Fail;
using base::Result;

// Nesting limit of decoded payloads. It matches the binary parser's default
// recursion limit, so whatever we accept here can also travel over gRPC.
constexpr int kMaxDepth = 100;

Error protoError(std::string text) { return Error(ErrorCode::kInvalidArgument, "proto: " + text); }

Error invalidUTF8(std::string_view field) { return protoError(fmt::format("field {} contains invalid UTF-8", field)); }

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0.
size_t utf8SeqLen(std::string_view s, size_t i) {
  // The 0 lets callers refuse the text, where the base functions would replace the byte. There
  // must be a byte at i, because an empty rest has width 0 as well.
  const base::DecodedRune r = base::DecodeUTF8Rune(s.substr(i));
  return r.Invalid() ? 0 : r.width;
}

// ---------------------------------------------------------------------------
// Encoding

// A JSON string of the protobuf JSON mapping: only '"', '\\' and control
// characters are escaped (\b \f \n \r \t, others as \u00XX). With `html`
// also "<", ">", "&", U+2028 and U+2029 (as \u003c, \u003e, \u0026,
// \u2028, \u2029), as an envelope carries them. False on invalid UTF-8.
[[nodiscard]] bool appendString(std::string& out, std::string_view s, bool html = false) {
  // Works in runs: bytes that need no escape only move i, and flush copies the run when an escape
  // or the end comes. On false, out already holds the opening quote and perhaps part of the text,
  // so the caller must drop it.
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;  // s[start, i) is still to be copied as it stands
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8SeqLen(s, i);
      if (n == 0) return false;
      // Reading i + 1 and i + 2 stays within s because a valid sequence led by 0xE2 has three
      // bytes. U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (html && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        flush();
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        start = i + n;
      }
      i += n;
      continue;
    }
    const bool html_char = c == '<' || c == '>' || c == '&';
    if (c >= 0x20 && c != '"' && c != '\\' && !(html && html_char)) {
      ++i;
      continue;
    }
    // Here i is still at the character to escape, so flush leaves it out, and start moves past it
    // before the escape is written.
    flush();
    start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  flush();
  out.push_back('"');
  return true;
}

// Takes three bytes at a time as one 24-bit number and writes its four 6-bit parts. The reserved
// size is exact, since a last group of one or two bytes is padded to four characters.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two '=', two bytes give three characters and one '='.
  // For 4D 61, v is 0x4D6100, its parts are 19, 22 and 4, and the output is TWE=.
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Appends to a string it does not own. After an error that string holds a partial text and depth_
// stays raised, so neither the text nor the Encoder is fit for further use.
class Encoder {
 public:
  // With `html`, strings carry the envelope's escapes (see appendString).
  explicit Encoder(std::string& out, bool html = false) : out_(out), html_(html) {}

  // The deepest nesting of objects and arrays written so far.
  [[nodiscard]] int MaxDepth() const { return max_depth_; }

  // Well-known types are sorted out before any field is read. The three plain-JSON ones need their
  // generated C++ class; a message of the same type built dynamically fails the cast and is
  // refused.
  [[nodiscard]] Result<> Message(const gp::Message& m) {
    const gp::Descriptor* d = m.GetDescriptor();
    switch (d->well_known_type()) {
      case gp::Descriptor::WELLKNOWNTYPE_UNSPECIFIED: break;
      case gp::Descriptor::WELLKNOWNTYPE_STRUCT:
        if (auto* s = gp::DynamicCastToGenerated<gp::Struct>(&m)) return Struct(*s);
        return Fail(protoError(fmt::format("unsupported message type {}", d->full_name())));
      case gp::Descriptor::WELLKNOWNTYPE_VALUE:
        if (auto* v = gp::DynamicCastToGenerated<gp::Value>(&m)) return Value(*v);
        return Fail(protoError(fmt::format("unsupported message type {}", d->full_name())));
      case gp::Descriptor::WELLKNOWNTYPE_LISTVALUE:
        if (auto* l = gp::DynamicCastToGenerated<gp::ListValue>(&m)) return List(*l);
        return Fail(protoError(fmt::format("unsupported message type {}", d->full_name())));
      default:
        // Timestamps, wrappers and the rest have JSON forms of their own that
        // the protocol never uses.
        return Fail(protoError(fmt::format("unsupported message type {}", d->full_name())));
    }

    const gp::Reflection* r = m.GetReflection();
    std::vector<const gp::FieldDescriptor*> fields;
    // ListFields leaves out fields without presence that hold their default, and empty lists and
    // maps, so those are absent from the output. A message with nothing set becomes {}.
    r->ListFields(m, &fields);  // set fields only, by field number
    open('{');
    bool first = true;
    for (const gp::FieldDescriptor* f : fields) {
      if (!first) out_.push_back(',');
      first = false;
      out_.push_back('"');
      // The declared name goes out, not the json_name; FindField accepts both when reading. It
      // needs no escaping, since a proto identifier has only letters, digits and underscores.
      out_ += f->name();
      out_ += "\":";
      Result<> res;
      if (f->is_map()) {
        res = Map(m, f);
      } else if (f->is_repeated()) {
        open('[');
        const int n = r->FieldSize(m, f);
        for (int i = 0; i < n && res; ++i) {
          if (i > 0) out_.push_back(',');
          res = Field(m, f, i);
        }
        close(']');
      } else {
        res = Field(m, f, -1);
      }
      if (!res) return res;
    }
    close('}');
    return {};
  }

 private:
  // The value of a singular field (index < 0) or of one element.
  [[nodiscard]] Result<> Field(const gp::Message& m, const gp::FieldDescriptor* f, int index) {
    const gp::Reflection* r = m.GetReflection();
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32:
        out_ += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT32:
        out_ += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
        break;
      case gp::FieldDescriptor::CPPTYPE_INT64:
        // 64-bit integers go out in quotes, as the protobuf JSON mapping has it, because many
        // readers hold numbers as doubles, which are exact for integers only up to 2^53.
        out_ += '"' + std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)) + '"';
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT64:
        out_ += '"' + std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)) + '"';
        break;
      case gp::FieldDescriptor::CPPTYPE_DOUBLE:
        base::AppendFloat(out_, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f),
                          base::FloatLayout::kProtoJSON);
        break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT:
        base::AppendFloat(out_, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f),
                          base::FloatLayout::kProtoJSON);
        break;
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
        break;
      case gp::FieldDescriptor::CPPTYPE_ENUM: {
        if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
          out_ += "null";
          break;
        }
        const int n = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        const gp::EnumValueDescriptor* ev = f->enum_type()->FindValueByNumber(n);
        // A number that the enum has no name for is written bare, and Scalar can read it back in
        // that form.
        if (ev != nullptr) {
          out_ += '"' + ev->name() + '"';
        } else {
          out_ += std::to_string(n);
        }
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_STRING: {
        // Reflection may build the string in scratch and return a reference to it, so scratch must
        // live as long as s.
        std::string scratch;
        const std::string& s =
            rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
        if (f->type() == gp::FieldDescriptor::TYPE_BYTES) {
          out_ += '"' + base64(s) + '"';
        } else if (!appendString(out_, s, html_)) {
          return Fail(invalidUTF8(f->full_name()));
        }
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_MESSAGE:
        return Message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
    }
    return {};
  }

  // A map field as an object, entries sorted by key.
  [[nodiscard]] Result<> Map(const gp::Message& m, const gp::FieldDescriptor* f) {
    // Collects and sorts the entries before writing, since a protobuf map has no fixed iteration
    // order; equal maps then give equal text. The entries point into m, which must not change
    // meanwhile.
    const gp::Reflection* r = m.GetReflection();
    const gp::FieldDescriptor* kf = f->message_type()->map_key();
    const gp::FieldDescriptor* vf = f->message_type()->map_value();
    struct Entry {
      std::string key;  // as written
      int64_t i = 0;
      uint64_t u = 0;
      const gp::Message* msg = nullptr;
    };
    std::vector<Entry> entries;
    const int n = r->FieldSize(m, f);
    entries.reserve(n);
    for (int i = 0; i < n; ++i) {
      const gp::Message& e = r->GetRepeatedMessage(m, f, i);
      const gp::Reflection* er = e.GetReflection();
      Entry entry;
      entry.msg = &e;
      switch (kf->cpp_type()) {
        case gp::FieldDescriptor::CPPTYPE_STRING: entry.key = er->GetString(e, kf); break;
        case gp::FieldDescriptor::CPPTYPE_INT32:
          entry.i = er->GetInt32(e, kf);
          entry.key = std::to_string(entry.i);
          break;
        case gp::FieldDescriptor::CPPTYPE_INT64:
          entry.i = er->GetInt64(e, kf);
          entry.key = std::to_string(entry.i);
          break;
        case gp::FieldDescriptor::CPPTYPE_UINT32:
          entry.u = er->GetUInt32(e, kf);
          entry.key = std::to_string(entry.u);
          break;
        case gp::FieldDescriptor::CPPTYPE_UINT64:
          entry.u = er->GetUInt64(e, kf);
          entry.key = std::to_string(entry.u);
          break;
        case gp::FieldDescriptor::CPPTYPE_BOOL:
          entry.u = er->GetBool(e, kf) ? 1 : 0;
          entry.key = entry.u ? "true" : "false";
          break;
        default: return Fail(protoError(fmt::format("invalid map key type in field {}", f->full_name())));
      }
      entries.push_back(std::move(entry));
    }
    const auto kt = kf->cpp_type();
    // Signed keys compare by i, unsigned and bool keys by u, strings by their bytes. The numbers 2
    // and 10 come out in that order, where as text "10" would precede "2"; false comes before
    // true.
    std::sort(entries.begin(), entries.end(), [kt](const Entry& a, const Entry& b) {
      switch (kt) {
        case gp::FieldDescriptor::CPPTYPE_INT32:
        case gp::FieldDescriptor::CPPTYPE_INT64: return a.i < b.i;
        case gp::FieldDescriptor::CPPTYPE_UINT32:
        case gp::FieldDescriptor::CPPTYPE_UINT64:
        case gp::FieldDescriptor::CPPTYPE_BOOL: return a.u < b.u;
        default: return a.key < b.key;
      }
    });
    open('{');
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_.push_back(',');
      // Keys are JSON strings whatever their type, so 7 is written as "7". A string key with
      // invalid UTF-8 is caught here.
      if (!appendString(out_, entries[i].key, html_)) return Fail(invalidUTF8(f->full_name()));
      out_.push_back(':');
      if (auto res = Field(*entries[i].msg, vf, -1); !res) return res;
    }
    close('}');
    return {};
  }

  // Sorts pointers to the pairs by key bytes, which copies no values and makes the output
  // independent of the map's iteration order. The pointers hold while s is unchanged.
  [[nodiscard]] Result<> Struct(const gp::Struct& s) {
    std::vector<const gp::MapPair<std::string, gp::Value>*> fields;
    fields.reserve(s.fields_size());
    for (const auto& kv : s.fields()) fields.push_back(&kv);
    std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
    open('{');
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out_.push_back(',');
      if (!appendString(out_, fields[i]->first, html_)) return Fail(invalidUTF8("google.protobuf.Struct.fields"));
      out_.push_back(':');
      if (auto res = Value(fields[i]->second); !res) return res;
    }
    close('}');
    return {};
  }

  [[nodiscard]] Result<> List(const gp::ListValue& l) {
    open('[');
    for (int i = 0; i < l.values_size(); ++i) {
      if (i > 0) out_.push_back(',');
      if (auto res = Value(l.values(i)); !res) return res;
    }
    close(']');
    return {};
  }

  [[nodiscard]] Result<> Value(const gp::Value& v) {
    switch (v.kind_case()) {
      case gp::Value::kNullValue: out_ += "null"; return {};
      case gp::Value::kNumberValue: {
        const double d = v.number_value();
        // JSON has no number for NaN or infinity, and writing them as strings would make a reader
        // see a string_value, so they are refused.
        if (!std::isfinite(d)) {
          const char* text = std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
          return Fail(protoError(fmt::format("google.protobuf.Value.number_value: invalid {} value", text)));
        }
        base::AppendFloat(out_, d, base::FloatLayout::kProtoJSON);
        return {};
      }
      case gp::Value::kStringValue:
        if (!appendString(out_, v.string_value(), html_))
          return Fail(invalidUTF8("google.protobuf.Value.string_value"));
        return {};
      case gp::Value::kBoolValue: out_ += v.bool_value() ? "true" : "false"; return {};
      case gp::Value::kStructValue: return Struct(v.struct_value());
      case gp::Value::kListValue: return List(v.list_value());
      case gp::Value::KIND_NOT_SET: break;
    }
    // A Value with no kind set is an error here and not null, which would read back as a
    // null_value that was set.
    return Fail(protoError("google.protobuf.Value: none of the oneof fields is set"));
  }

  // The brackets all go through open and close, so depth_ follows the nesting and max_depth_ keeps
  // its peak for EncodeFrame. Siblings do not add up: {"a":{},"b":{}} reaches 2.
  void open(char c) {
    out_.push_back(c);
    max_depth_ = std::max(max_depth_, ++depth_);
  }
  void close(char c) {
    out_.push_back(c);
    --depth_;
  }

  std::string& out_;
  const bool html_;
  int depth_ = 0;
  int max_depth_ = 0;
};

// ---------------------------------------------------------------------------
// Decoding

enum class Tok {
  kEOF,
  kNull,
  kTrue,
  kFalse,
  kNumber,
  kString,
  kObjectOpen,
  kObjectClose,
  kArrayOpen,
  kArrayClose,
  kComma,
  kColon
};

// The raw text is a view that lives as long as the input, while str owns its bytes. For a string
// token raw includes the quotes and the escapes as written; str has them resolved.
struct Token {
  Tok kind = Tok::kEOF;
  size_t pos = 0;        // byte offset in the input
  std::string_view raw;  // the token's text as it stands in the input
  std::string str;       // the value of a string token
};

// Holds views into the text given to splitNumber. For -12.50e+3, neg is true, intp is 12, frac is
// 50 and exp is +3. For 0.5, intp is empty.
struct NumberParts {
  bool neg = false;
  std::string_view intp;  // without leading zeros
  std::string_view frac;
  std::string_view exp;  // with its sign
};

// Splits the text of a JSON number; false when it is not one.
bool splitNumber(std::string_view s, NumberParts* p) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    p->neg = true;
    ++i;
  }
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (!digit(i)) return false;
  // JSON allows no digit after a leading zero: for 012, i stops at the 1 and the length check at
  // the end refuses the text.
  if (s[i] == '0') {
    ++i;
  } else {
    size_t b = i;
    while (digit(i)) ++i;
    p->intp = s.substr(b, i - b);
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    size_t b = i;
    while (digit(i)) ++i;
    p->frac = s.substr(b, i - b);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    size_t b = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
    p->exp = s.substr(b, i - b);
  }
  return i == s.size();
}

// The integer that a JSON number text stands for, when it is integral
// ("1e2", "1.0" and "100e-2" are; "1.5" is not), as a decimal digit string
// with an optional '-'.
std::optional<std::string> integralDigits(std::string_view text) {
  // Shifts the point within the digit text, so 64-bit values are not rounded by a detour through
  // double.
  NumberParts p;
  if (!splitNumber(text, &p)) return std::nullopt;
  // Trailing zeros of the fraction carry no value. Without them 1.50e1 needs only one shift and
  // gives 15.
  std::string_view frac = p.frac;
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  long exp = 0;
  if (!p.exp.empty()) {
    std::string_view e = p.exp;
    if (e.front() == '+') e.remove_prefix(1);
    auto r = std::from_chars(e.data(), e.data() + e.size(), exp);
    if (r.ec != std::errc() || r.ptr != e.data() + e.size()) return std::nullopt;
  }
  std::string digits;
  // Here 0, -0 and 0.00 end as 0 without a sign, a form that the unsigned types can parse too.
  if (p.intp.empty() && frac.empty()) return std::string("0");
  if (exp >= 0) {
    // The exponent must move the whole fraction left of the point: 1.25e2 gives 125, while 1.25e1
    // is refused.
    if (static_cast<long>(frac.size()) > exp) return std::nullopt;
    // This also keeps a short text such as 1e999999999 from asking for that many zeros below.
    if (static_cast<long>(p.intp.size()) + exp > 20) return std::nullopt;  // beyond any 64-bit value
    digits.append(p.intp);
    digits.append(frac);
    // For 1.5e3 the digits are 1 and 5, then 3 - 1 = 2 zeros, which gives 1500.
    digits.append(static_cast<size_t>(exp - static_cast<long>(frac.size())), '0');
  } else {
    // A negative exponent moves digits to the right, so a fraction that is not zero can never
    // become integral.
    if (!frac.empty()) return std::nullopt;
    const long index = static_cast<long>(p.intp.size()) + exp;
    if (index < 0) {
      if (p.intp.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
      return std::string("0");
    }
    // The digits that end up behind the point must all be zeros: 100e-2 has index 1, drops 00 and
    // gives 1; 105e-2 is refused.
    if (p.intp.substr(index).find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    digits.append(p.intp.substr(0, index));
  }
  // Strip the leading zeros that shifting can leave ("0.5e1" gives "05").
  size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  if (p.neg && digits != "0") digits.insert(0, 1, '-');
  return digits;
}

template <class I>
std::optional<I> parseIntegral(std::string_view number_text) {
  // The range check comes from from_chars, which also refuses a minus sign for unsigned types. So
  // 1e2 reads as 100, while 4294967296 and -1 give nothing for uint32_t.
  auto digits = integralDigits(number_text);
  if (!digits) return std::nullopt;
  I v{};
  auto r = std::from_chars(digits->data(), digits->data() + digits->size(), v);
  if (r.ec != std::errc() || r.ptr != digits->data() + digits->size()) return std::nullopt;
  return v;
}

template <class F>
std::optional<F> parseFloating(std::string_view number_text) {
  // The form is checked first because from_chars also takes texts that are not JSON numbers, such
  // as .5 and nan.
  NumberParts p;
  if (!splitNumber(number_text, &p)) return std::nullopt;
  F v{};
  auto r = std::from_chars(number_text.data(), number_text.data() + number_text.size(), v);
  // Overflow and underflow share one error code, so strtold tells them apart: 1e400 is at least 1
  // and is refused, 1e-400 is below 1 and becomes a zero that keeps its sign. For float the same
  // happens with 1e40 and 1e-50.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is refused; too small reads as zero, as strconv does.
    const long double ld = std::strtold(std::string(number_text).c_str(), nullptr);
    if (std::fabs(ld) >= 1) return std::nullopt;
    return p.neg ? -F(0) : F(0);
  }
  if (r.ec != std::errc() || r.ptr != number_text.data() + number_text.size()) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> unbase64(std::string_view s) {
  // Standard or URL alphabet, with or without padding.
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // Collects six bits per character and hands out a byte once eight are there. The accumulator is
  // not cleared; old bits shift out at the top and the mask picks the current eight.
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Without padding, a length of 4n + 1 leaves six bits, too few for a byte. Two or three
  // characters in the last group leave four or two spare bits, which are dropped.
  if (bits >= 6) return std::nullopt;  // a lone sextet cannot end the data
  return out;
}

// Ends a bare word in Lex. Everything up to the next delimiter is one word, so 12x is refused as a
// whole and not read as 12 with something after it.
bool isDelim(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' ||
         c == ']' || c == '"';
}

// A reader of one payload driven by the message's descriptor, with the
// default rules of the protobuf JSON parser. Errors name the line and column
// of the offending token.
class Decoder {
 public:
  // Keeps only a view, so the input must outlive the Decoder and its tokens.
  explicit Decoder(std::string_view in) : in_(in) {}

  // Reads one message and then requires the end of the input, so {} followed by another {} is
  // refused. White space at the end is fine, as Lex skips it.
  [[nodiscard]] Result<> Payload(gp::Message* m) {
    if (auto res = Message(m); !res) return res;
    auto t = Next();
    if (!t) return Fail(t.error());
    if (t->kind != Tok::kEOF) return Fail(unexpected(*t));
    return {};
  }

 private:
  // --- tokens

  [[nodiscard]] Result<Token> Next() {
    // A token that Peek has read goes out first, which keeps the order. The reset ends the life of
    // the token that Peek's pointer refers to, so that pointer must not be used after Next.
    if (peeked_) {
      Token t = std::move(*peeked_);
      peeked_.reset();
      return t;
    }
    return Lex();
  }

  // Looks ahead by one token at most; a second call without a Next in between returns the same
  // one.
  [[nodiscard]] Result<const Token*> Peek() {
    if (!peeked_) {
      auto t = Lex();
      if (!t) return Fail(t.error());
      peeked_ = std::move(*t);
    }
    return &*peeked_;
  }

  [[nodiscard]] Result<Token> Lex() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\r' || in_[pos_] == '\n')) {
      ++pos_;
    }
    Token t;
    t.pos = pos_;
    if (pos_ >= in_.size()) return t;
    const char c = in_[pos_];
    auto single = [&](Tok k) {
      t.kind = k;
      t.raw = in_.substr(pos_, 1);
      ++pos_;
      return t;
    };
    switch (c) {
      case '{': return single(Tok::kObjectOpen);
      case '}': return single(Tok::kObjectClose);
      case '[': return single(Tok::kArrayOpen);
      case ']': return single(Tok::kArrayClose);
      case ',': return single(Tok::kComma);
      case ':': return single(Tok::kColon);
      case '"': return String();
      default: break;
    }
    size_t end = pos_;
    while (end < in_.size() && !isDelim(in_[end])) ++end;
    std::string_view word = in_.substr(pos_, end - pos_);
    NumberParts parts;
    if (word == "null") {
      t.kind = Tok::kNull;
    } else if (word == "true") {
      t.kind = Tok::kTrue;
    } else if (word == "false") {
      t.kind = Tok::kFalse;
    } else if (splitNumber(word, &parts)) {
      // Only the form is checked here. The value is parsed later, when the type of the target
      // field is known.
      t.kind = Tok::kNumber;
    } else {
      return Fail(syntaxError(pos_, fmt::format("invalid value {}", word.empty() ? in_.substr(pos_, 1) : word)));
    }
    t.raw = word;
    pos_ = end;
    return t;
  }

  // Here pos_ stays on the opening quote until the string is complete, and i does the walking. The
  // decoded value grows in str, and raw is cut at the end with both quotes. Characters below 0x20
  // must come escaped, as JSON demands.
  [[nodiscard]] Result<Token> String() {
    Token t;
    t.kind = Tok::kString;
    t.pos = pos_;
    size_t i = pos_ + 1;
    while (true) {
      if (i >= in_.size()) return Fail(syntaxError(in_.size(), "unexpected EOF"));
      const auto c = static_cast<unsigned char>(in_[i]);
      if (c == '"') {
        ++i;
        break;
      }
      if (c < 0x20)
        return Fail(syntaxError(i, fmt::format("invalid character {} in string", base::Quote(in_.substr(i, 1)))));
      if (c >= 0x80) {
        // Bad UTF-8 is refused and not repaired, so the text that reaches a field is valid UTF-8.
        size_t n = utf8SeqLen(in_, i);
        if (n == 0) return Fail(syntaxError(i, "invalid UTF-8 in string"));
        t.str.append(in_.substr(i, n));
        i += n;
        continue;
      }
      if (c != '\\') {
        t.str.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      if (i + 1 >= in_.size()) return Fail(syntaxError(in_.size(), "unexpected EOF"));
      const char e = in_[i + 1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          t.str.push_back(e);
          i += 2;
          continue;
        case 'b':
          t.str.push_back('\b');
          i += 2;
          continue;
        case 'f':
          t.str.push_back('\f');
          i += 2;
          continue;
        case 'n':
          t.str.push_back('\n');
          i += 2;
          continue;
        case 'r':
          t.str.push_back('\r');
          i += 2;
          continue;
        case 't':
          t.str.push_back('\t');
          i += 2;
          continue;
        case 'u': break;
        default:
          return Fail(syntaxError(i, fmt::format("invalid escape code {} in string", base::Quote(in_.substr(i, 2)))));
      }
      auto hex4 = [&](size_t at) -> std::optional<uint32_t> {
        if (at + 6 > in_.size() || in_[at] != '\\' || in_[at + 1] != 'u') return std::nullopt;
        uint32_t v = 0;
        auto r = std::from_chars(in_.data() + at + 2, in_.data() + at + 6, v, 16);
        if (r.ec != std::errc() || r.ptr != in_.data() + at + 6) return std::nullopt;
        return v;
      };
      auto badEscape = [&] {
        return Fail(syntaxError(i, fmt::format("invalid escape code {} in string",
                                               base::Quote(in_.substr(i, std::min<size_t>(6, in_.size() - i))))));
      };
      auto hi = hex4(i);
      if (!hi) return badEscape();
      uint32_t cp = *hi;
      size_t len = 6;
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        auto lo = hex4(i + 6);
        if (cp > 0xDBFF || !lo || *lo < 0xDC00 || *lo > 0xDFFF) return badEscape();
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        len = 12;
      }
      appendRune(t.str, cp);
      i += len;
    }
    t.raw = in_.substr(pos_, i - pos_);
    pos_ = i;
    return t;
  }

  static void appendRune(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // --- errors

  // "(line 1:2)": lines from 1, columns counted in characters from 1.
  std::string where(size_t pos) const {
    // Worked out from the offset only when an error is built, so reading keeps no line count.
    // Continuation bytes are skipped so that a character of several bytes is one column; after a
    // single é at the start of a line the column is 2.
    pos = std::min(pos, in_.size());
    std::string_view before = in_.substr(0, pos);
    const size_t nl = before.rfind('\n');
    const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    std::string_view col = nl == std::string_view::npos ? before : before.substr(nl + 1);
    size_t runes = 0;
    for (char ch : col) {
      if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++runes;
    }
    return fmt::format("(line {}:{})", line, runes + 1);
  }

  Error syntaxError(size_t pos, std::string_view msg) const {
    return protoError(fmt::format("syntax error {}: {}", where(pos), msg));
  }
  // Used for input such as an unknown or duplicate field, a value of the wrong kind or too much
  // nesting, where the JSON grammar itself is not what failed.
  Error error(size_t pos, std::string_view msg) const { return protoError(fmt::format("{}: {}", where(pos), msg)); }
  Error unexpected(const Token& t) const {
    if (t.kind == Tok::kEOF) return syntaxError(t.pos, "unexpected EOF");
    return syntaxError(t.pos, fmt::format("unexpected token {}", t.raw));
  }

  // --- structure

  [[nodiscard]] Result<> Expect(Tok kind) {
    auto t = Next();
    if (!t) return Fail(t.error());
    if (t->kind != kind) return Fail(unexpected(*t));
    return {};
  }

  // Level 100 passes and 101 fails, before the recursion goes any deeper. The caller lowers depth_
  // again after its closing bracket; a failed Enter leaves it raised, which does not matter
  // because the error ends the whole read.
  [[nodiscard]] Result<> Enter(size_t pos) {
    if (++depth_ > kMaxDepth) return Fail(error(pos, "exceeded max recursion depth"));
    return {};
  }

  // Reads an object's members after its '{'; `member` gets each name token
  // and must read the member's value.
  template <class F>
  [[nodiscard]] Result<> Members(F&& member) {
    // Enforces name, colon, value, then a comma or the closing brace. A comma must be followed by
    // another name, so {"a":1,} fails on the brace. The name token stays in t while member runs,
    // so the reference holds.
    auto t = Next();
    if (!t) return Fail(t.error());
    if (t->kind == Tok::kObjectClose) return {};
    while (true) {
      if (t->kind != Tok::kString) return Fail(unexpected(*t));
      if (auto res = Expect(Tok::kColon); !res) return res;
      if (auto res = member(*t); !res) return res;
      t = Next();
      if (!t) return Fail(t.error());
      if (t->kind == Tok::kObjectClose) return {};
      if (t->kind != Tok::kComma) return Fail(unexpected(*t));
      t = Next();
      if (!t) return Fail(t.error());
    }
  }

  // Reads an array's elements after its '['; `element` reads one element.
  template <class F>
  [[nodiscard]] Result<> Elements(F&& element) {
    // Peeks because a first token other than ']' belongs to the first element. In [1,] the ']'
    // reaches element, which finds no value in it and fails.
    auto t = Peek();
    if (!t) return Fail(t.error());
    if ((*t)->kind == Tok::kArrayClose) return Expect(Tok::kArrayClose);
    while (true) {
      if (auto res = element(); !res) return res;
      auto n = Next();
      if (!n) return Fail(n.error());
      if (n->kind == Tok::kArrayClose) return {};
      if (n->kind != Tok::kComma) return Fail(unexpected(*n));
    }
  }

  // --- messages

  [[nodiscard]] Result<> Message(gp::Message* m) {
    // Mirrors Encoder::Message in sorting out the well-known types. Other messages take their
    // members in any order and set each by reflection. After an error m keeps what was read so
    // far, until UnmarshalPayload clears it.
    const gp::Descriptor* d = m->GetDescriptor();
    switch (d->well_known_type()) {
      case gp::Descriptor::WELLKNOWNTYPE_UNSPECIFIED: break;
      case gp::Descriptor::WELLKNOWNTYPE_STRUCT:
        if (auto* s = gp::DynamicCastToGenerated<gp::Struct>(m)) return Struct(s);
        return Fail(protoError(fmt::format("unsupported message type {}", d->full_name())));
      case gp::Descriptor::WELLKNOWNTYPE_VALUE:
        if (auto* v = gp::DynamicCastToGenerated<gp::Value>(m)) return Value(v);
        return Fail(protoError(fmt::format("unsupported message type {}", d->full_name())));
      case gp::Descriptor::WELLKNOWNTYPE_LISTVALUE:
        if (auto* l = gp::DynamicCastToGenerated<gp::ListValue>(m)) return List(l);
        return Fail(protoError(fmt::format("unsupported message type {}", d->full_name())));
      default: return Fail(protoError(fmt::format("unsupported message type {}", d->full_name())));
    }

    auto open = Next();
    if (!open) return Fail(open.error());
    if (open->kind != Tok::kObjectOpen) return Fail(unexpected(*open));
    if (auto res = Enter(open->pos); !res) return res;

    const gp::Reflection* r = m->GetReflection();
    std::vector<int> seen_fields;
    std::vector<const gp::OneofDescriptor*> seen_oneofs;
    auto members = Members([&](const Token& name) -> Result<> {
      const gp::FieldDescriptor* f = FindField(d, name.str);
      if (f == nullptr) return Fail(error(name.pos, fmt::format("unknown field {}", name.raw)));
      // The field number is what is remembered, so a second mention is an error even when the
      // first was null or used the other spelling of the name.
      if (std::find(seen_fields.begin(), seen_fields.end(), f->number()) != seen_fields.end()) {
        return Fail(error(name.pos, fmt::format("duplicate field {}", name.raw)));
      }
      seen_fields.push_back(f->number());

      auto peek = Peek();
      if (!peek) return Fail(peek.error());
      // Comes before the oneof check, so a null that means "not set" does not claim the oneof:
      // with two int32 members a and b of one oneof, {"a":null,"b":1} is accepted.
      if ((*peek)->kind == Tok::kNull && !TakesNull(f)) return Expect(Tok::kNull);  // null: not set

      if (f->is_map()) return Map(m, f);
      if (f->is_repeated()) {
        if (auto res = Expect(Tok::kArrayOpen); !res) return res;
        // The array is a nesting level of its own, so an ordinary message inside a repeated field
        // sits two levels below its parent.
        if (auto res = Enter(name.pos); !res) return res;
        auto res = Elements([&]() -> Result<> {
          if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) return Message(r->AddMessage(m, f));
          return Scalar(m, f, true);
        });
        --depth_;
        return res;
      }
      if (const gp::OneofDescriptor* o = f->containing_oneof()) {
        // Setting a second member of a oneof would silently drop the first, so the second one is
        // refused.
        if (std::find(seen_oneofs.begin(), seen_oneofs.end(), o) != seen_oneofs.end()) {
          return Fail(
              error(name.pos, fmt::format("error parsing {}, oneof {} is already set", name.raw, o->full_name())));
        }
        seen_oneofs.push_back(o);
      }
      if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) return Message(r->MutableMessage(m, f));
      return Scalar(m, f, false);
    });
    --depth_;
    return members;
  }

  // The JSON name first, then the declared name.
  static const gp::FieldDescriptor* FindField(const gp::Descriptor* d, const std::string& name) {
    // The JSON names of all fields are tried before a declared name, so when one field's JSON name
    // equals another's declared name, the first field wins. A field foo_bar is found as fooBar and
    // as foo_bar; an unknown name gives null.
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->json_name() == name) return d->field(i);
    }
    return d->FindFieldByName(name);
  }

  // Fields whose value may itself be null: a Value and the NullValue enum.
  static bool TakesNull(const gp::FieldDescriptor* f) {
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      return f->message_type()->well_known_type() == gp::Descriptor::WELLKNOWNTYPE_VALUE;
    }
    return f->cpp_type() == gp::FieldDescriptor::CPPTYPE_ENUM &&
           f->enum_type()->full_name() == "google.protobuf.NullValue";
  }

  [[nodiscard]] Result<> Map(gp::Message* m, const gp::FieldDescriptor* f) {
    auto open = Next();
    if (!open) return Fail(open.error());
    if (open->kind != Tok::kObjectOpen) return Fail(unexpected(*open));
    if (auto res = Enter(open->pos); !res) return res;
    const gp::Reflection* r = m->GetReflection();
    const gp::FieldDescriptor* kf = f->message_type()->map_key();
    const gp::FieldDescriptor* vf = f->message_type()->map_value();
    std::set<std::string> keys;
    auto members = Members([&](const Token& name) -> Result<> {
      if (!keys.insert(name.str).second) return Fail(error(name.pos, fmt::format("duplicate map key {}", name.raw)));
      gp::Message* entry = r->AddMessage(m, f);
      if (auto res = MapKey(entry, kf, name); !res) return res;
      if (vf->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
        return Message(entry->GetReflection()->MutableMessage(entry, vf));
      }
      return Scalar(entry, vf, false);
    });
    --depth_;
    return members;
  }

  // A JSON name is a string, so the key field's type decides how it is read: as it stands, as a
  // decimal integer within range, or as exactly true or false. Keys such as 1e2 or 1.0 are
  // refused, although integer values may be written so.
  [[nodiscard]] Result<> MapKey(gp::Message* entry, const gp::FieldDescriptor* kf, const Token& name) {
    const gp::Reflection* r = entry->GetReflection();
    const std::string& s = name.str;
    bool ok = true;
    switch (kf->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_STRING: r->SetString(entry, kf, s); break;
      case gp::FieldDescriptor::CPPTYPE_INT32:
      case gp::FieldDescriptor::CPPTYPE_INT64:
      case gp::FieldDescriptor::CPPTYPE_UINT32:
      case gp::FieldDescriptor::CPPTYPE_UINT64: {
        // Map keys are plain decimal integers.
        ok = !s.empty() && s.find_first_not_of("-0123456789") == std::string::npos;
        if (!ok) break;
        if (kf->cpp_type() == gp::FieldDescriptor::CPPTYPE_INT32) {
          auto v = fromChars<int32_t>(s);
          // The assignment in the condition makes ok false when the number does not fit, which
          // leads to the error at the end.
          if ((ok = v.has_value())) r->SetInt32(entry, kf, *v);
        } else if (kf->cpp_type() == gp::FieldDescriptor::CPPTYPE_INT64) {
          auto v = fromChars<int64_t>(s);
          if ((ok = v.has_value())) r->SetInt64(entry, kf, *v);
        } else if (kf->cpp_type() == gp::FieldDescriptor::CPPTYPE_UINT32) {
          auto v = fromChars<uint32_t>(s);
          if ((ok = v.has_value())) r->SetUInt32(entry, kf, *v);
        } else {
          auto v = fromChars<uint64_t>(s);
          if ((ok = v.has_value())) r->SetUInt64(entry, kf, *v);
        }
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        ok = s == "true" || s == "false";
        if (ok) r->SetBool(entry, kf, s == "true");
        break;
      default: ok = false;
    }
    if (!ok) return Fail(error(name.pos, fmt::format("invalid value for {} key: {}", kf->type_name(), name.raw)));
    return {};
  }

  template <class I>
  static std::optional<I> fromChars(std::string_view s) {
    I v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
  }

  // The number text of a token that may carry a number: a number, or a
  // string holding exactly one number.
  static std::optional<std::string_view> numberText(const Token& t) {
    // The view points into the input or into t.str, so it must not outlive the token. A quoted
    // "12" reads as 12, but " 12" does not, because splitNumber takes no blanks.
    if (t.kind == Tok::kNumber) return t.raw;
    if (t.kind == Tok::kString) {
      NumberParts p;
      if (splitNumber(t.str, &p)) return std::string_view(t.str);
    }
    return std::nullopt;
  }

  template <class I>
  static std::optional<I> intValue(const Token& t) {
    auto text = numberText(t);
    if (!text) return std::nullopt;
    return parseIntegral<I>(*text);
  }

  template <class F>
  static std::optional<F> floatValue(const Token& t) {
    // Only these exact quoted spellings give NaN and the infinities; a bare NaN has already failed
    // in Lex.
    if (t.kind == Tok::kString) {
      if (t.str == "NaN") return std::numeric_limits<F>::quiet_NaN();
      if (t.str == "Infinity") return std::numeric_limits<F>::infinity();
      if (t.str == "-Infinity") return -std::numeric_limits<F>::infinity();
    }
    auto text = numberText(t);
    if (!text) return std::nullopt;
    return parseFloating<F>(*text);
  }

  // Reads one scalar value into field `f` (appending when `add`).
  [[nodiscard]] Result<> Scalar(gp::Message* m, const gp::FieldDescriptor* f, bool add) {
    // Reads one token and leaves ok false when its kind or value does not suit the field. Nothing
    // is written to m in that case, and the one error at the end serves all types.
    auto tok = Next();
    if (!tok) return Fail(tok.error());
    const Token& t = *tok;
    const gp::Reflection* r = m->GetReflection();
    bool ok = false;
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32:
        if (auto v = intValue<int32_t>(t)) {
          add ? r->AddInt32(m, f, *v) : r->SetInt32(m, f, *v);
          ok = true;
        }
        break;
      case gp::FieldDescriptor::CPPTYPE_INT64:
        if (auto v = intValue<int64_t>(t)) {
          add ? r->AddInt64(m, f, *v) : r->SetInt64(m, f, *v);
          ok = true;
        }
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT32:
        if (auto v = intValue<uint32_t>(t)) {
          add ? r->AddUInt32(m, f, *v) : r->SetUInt32(m, f, *v);
          ok = true;
        }
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT64:
        if (auto v = intValue<uint64_t>(t)) {
          add ? r->AddUInt64(m, f, *v) : r->SetUInt64(m, f, *v);
          ok = true;
        }
        break;
      case gp::FieldDescriptor::CPPTYPE_DOUBLE:
        if (auto v = floatValue<double>(t)) {
          add ? r->AddDouble(m, f, *v) : r->SetDouble(m, f, *v);
          ok = true;
        }
        break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT:
        if (auto v = floatValue<float>(t)) {
          add ? r->AddFloat(m, f, *v) : r->SetFloat(m, f, *v);
          ok = true;
        }
        break;
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        // Only the bare words count; a quoted "true" or the number 1 is refused.
        if (t.kind == Tok::kTrue || t.kind == Tok::kFalse) {
          add ? r->AddBool(m, f, t.kind == Tok::kTrue) : r->SetBool(m, f, t.kind == Tok::kTrue);
          ok = true;
        }
        break;
      case gp::FieldDescriptor::CPPTYPE_ENUM: {
        // A name must be one that the enum declares, while a number need not have a name. Number
        // forms such as 1.0 work too, since parseIntegral reads them.
        std::optional<int> n;
        if (t.kind == Tok::kNull && f->enum_type()->full_name() == "google.protobuf.NullValue") {
          n = 0;
        } else if (t.kind == Tok::kString) {
          if (const auto* ev = f->enum_type()->FindValueByName(t.str)) n = ev->number();
        } else if (t.kind == Tok::kNumber) {
          n = parseIntegral<int32_t>(t.raw);
        }
        if (n) {
          add ? r->AddEnumValue(m, f, *n) : r->SetEnumValue(m, f, *n);
          ok = true;
        }
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_STRING:
        if (t.kind != Tok::kString) break;
        if (f->type() == gp::FieldDescriptor::TYPE_BYTES) {
          auto bytes = unbase64(t.str);
          if (!bytes) break;
          add ? r->AddString(m, f, std::move(*bytes)) : r->SetString(m, f, std::move(*bytes));
        } else {
          add ? r->AddString(m, f, t.str) : r->SetString(m, f, t.str);
        }
        ok = true;
        break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
    if (!ok) {
      return Fail(error(t.pos, fmt::format("invalid value for {} field {}: {}", f->type_name(), f->json_name(),
                                           t.kind == Tok::kEOF ? std::string_view("EOF") : t.raw)));
    }
    return {};
  }

  // --- google.protobuf.Struct, Value, ListValue: plain JSON

  [[nodiscard]] Result<> Struct(gp::Struct* s) {
    auto open = Next();
    if (!open) return Fail(open.error());
    if (open->kind != Tok::kObjectOpen) return Fail(unexpected(*open));
    if (auto res = Enter(open->pos); !res) return res;
    auto* fields = s->mutable_fields();
    auto res = Members([&](const Token& name) -> Result<> {
      // Asked before operator[], which would return the existing value and let the second member
      // overwrite it.
      if (fields->count(name.str) != 0) return Fail(error(name.pos, fmt::format("duplicate map key {}", name.raw)));
      return Value(&(*fields)[name.str]);
    });
    --depth_;
    return res;
  }

  [[nodiscard]] Result<> List(gp::ListValue* l) {
    auto open = Next();
    if (!open) return Fail(open.error());
    if (open->kind != Tok::kArrayOpen) return Fail(unexpected(*open));
    if (auto res = Enter(open->pos); !res) return res;
    auto res = Elements([&] { return Value(l->add_values()); });
    --depth_;
    return res;
  }

  [[nodiscard]] Result<> Value(gp::Value* v) {
    // The kind is only peeked at because Struct and List read their own opening bracket. Other
    // tokens are taken here, and a comma or closing bracket in place of a value fails as
    // unexpected.
    auto peek = Peek();
    if (!peek) return Fail(peek.error());
    switch ((*peek)->kind) {
      case Tok::kObjectOpen: return Struct(v->mutable_struct_value());
      case Tok::kArrayOpen: return List(v->mutable_list_value());
      default: break;
    }
    auto t = Next();
    if (!t) return Fail(t.error());
    switch (t->kind) {
      case Tok::kNull: v->set_null_value(gp::NULL_VALUE); return {};
      case Tok::kTrue:
      case Tok::kFalse: v->set_bool_value(t->kind == Tok::kTrue); return {};
      case Tok::kString: v->set_string_value(std::move(t->str)); return {};
      case Tok::kNumber:
        // A Value holds its numbers as doubles, so 1e400 is refused and an integer beyond 2^53 may
        // be rounded.
        if (auto d = parseFloating<double>(t->raw)) {
          v->set_number_value(*d);
          return {};
        }
        return Fail(error(t->pos, fmt::format("invalid google.protobuf.Value: {}", t->raw)));
      default: return Fail(unexpected(*t));
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  // The token read ahead by Peek, if there is one; pos_ is then already behind it.
  std::optional<Token> peeked_;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------
// Envelope

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A valid JSON text without white space outside strings and with "<", ">",
// "&", U+2028 and U+2029 inside strings escaped as \u003c, \u003e, \u0026,
// \u2028, \u2029: a raw payload as the envelope embeds it.
std::string compactHTML(std::string_view in) {
  // Needs valid JSON, which MarshalEnvelope checks first. Outside strings a quote opens one, white
  // space is dropped and the rest is copied as it stands.
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '\\':
        out.push_back(c);
        if (i + 1 < in.size()) out.push_back(in[++i]);
        break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        // In valid UTF-8 the byte E2 occurs only at the start of a three-byte sequence, so
        // comparing bytes is enough. Adding 2 to i, with the loop's own step, passes the whole
        // sequence.
        if (i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Sends each libprotobuf message to the Debug level whatever its severity, and keeps the severity
// as a field. A level outside the four names becomes UNKNOWN, and a null file name an empty text.
void protobufLogHandler(gp::LogLevel level, const char* filename, int line, const std::string& message) {
  static constexpr const char* kLevels[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  const int l = static_cast<int>(level);
  base::DefaultLogger().Debug("protobuf: " + message, {{"severity", l >= 0 && l < 4 ? kLevels[l] : "UNKNOWN"},
                                                       {"file", filename != nullptr ? filename : ""},
                                                       {"line", line}});
}

// Linking the codec is enough to keep libprotobuf's own lines off standard
// error.
[[maybe_unused]] const bool kProtobufLogSilenced = (SilenceProtobufLogging(), true);

}  // namespace

// Returns text only when the whole message was encoded; a partial one is dropped. Exceptions, such
// as a failed allocation, become error results.
base::Result<std::string> MarshalPayload(const google::protobuf::Message& msg) {
  try {
    std::string out;
    Encoder enc(out);
    if (auto res = enc.Message(msg); !res) return Fail(res.error());
    return out;
  } catch (const std::exception& e) {
    return Fail(protoError(e.what()));
  }
}

// Old contents go first, so msg ends up with this payload alone and not a merge of two. After an
// error it is empty. The pointer must not be null.
base::Result<> UnmarshalPayload(std::string_view json, google::protobuf::Message* msg) {
  try {
    msg->Clear();
    Decoder dec(json);
    if (auto res = dec.Payload(msg); !res) {
      msg->Clear();  // no half-read payloads
      return res;
    }
    return {};
  } catch (const std::exception& e) {
    msg->Clear();
    return Fail(protoError(e.what()));
  }
}

base::Result<std::string> MarshalEnvelope(std::string_view type, std::string_view payload_json) {
  // The payload is pasted in as text, so it must be one complete JSON value. Without the check,
  // 1,"x":2 would add a member to the envelope.
  if (auto valid = base::ValidateJSON(payload_json); !valid) {
    return Fail(base::Errorf(base::ErrorCode::kInvalidArgument,
                             "json: error calling MarshalJSON for type json.RawMessage: {}", valid.error().text()));
  }
  std::string out = "{\"type\":";
  base::AppendJSONString(out, type);
  out += ",\"payload\":";
  out += compactHTML(payload_json);
  out.push_back('}');
  return out;
}

// Validates the whole frame before taking it apart. The payload stays raw text, so a null payload
// is kept as the text null, and members with other names are passed over.
base::Result<Envelope> ParseEnvelope(std::string_view frame) {
  try {
    if (auto valid = base::ValidateJSON(frame); !valid) return Fail(valid.error());
    std::string_view kind = base::JSONKind(frame);
    if (kind != "object") {
      return Fail(base::ErrorCode::kInvalidArgument, "json: cannot unmarshal {} into Go value of type envelope", kind);
    }
    auto members = base::RawMembers(frame);
    if (!members) return Fail(members.error());
    Envelope env;
    // Keeps the first error about the kind of a type member while the loop goes on. It is returned
    // only after the last member, so a ParseJSON failure on a later type member is reported in its
    // place.
    std::optional<Error> type_error;
    // Names match without regard to (ASCII) case and a later member
    // overwrites an earlier one.
    for (const auto& [name, raw] : *members) {
      if (equalFoldASCII(name, "type")) {
        std::string_view k = base::JSONKind(raw);
        // A null leaves the type as it was, so {"type":"a","type":null} gives a.
        if (k == "null") continue;
        if (k != "string") {
          if (!type_error) {
            type_error = base::Errorf(base::ErrorCode::kInvalidArgument,
                                      "json: cannot unmarshal {} into Go struct field envelope.type of type string", k);
          }
          continue;
        }
        // A type of plain ASCII without escapes (every type we know) is its
        // text between the quotes.
        const bool quoted = raw.size() >= 2 && raw.front() == '"' && raw.back() == '"';
        const std::string_view inner = quoted ? raw.substr(1, raw.size() - 2) : std::string_view();
        if (quoted && std::all_of(inner.begin(), inner.end(),
                                  [](char c) { return c >= 0x20 && c < 0x7F && c != '\\' && c != '"'; })) {
          env.type = std::string(inner);
          continue;
        }
        // Types with escapes or non-ASCII characters take the full parse, which resolves the
        // escapes.
        auto v = base::ParseJSON(raw);
        if (!v) return Fail(v.error());
        env.type = v->get<std::string>();
      } else if (equalFoldASCII(name, "payload")) {
        env.payload = std::string(raw);
      }
    }
    if (type_error) return Fail(*type_error);
    return env;
  } catch (const std::exception& e) {
    return Fail(base::ErrorCode::kInvalidArgument, "json: {}", e.what());
  }
}

base::Result<std::string> EncodeFrame(std::string_view type, const google::protobuf::Message& payload) {
  // MarshalEnvelope(type, MarshalPayload(payload)) in one pass: the encoder
  // writes compact, valid JSON, so the payload needs neither the envelope's
  // check nor its compaction, only its escapes. Only nesting near the
  // check's depth limit takes the two steps, for the check's own answer.
  constexpr int kOnePassDepth = 1000;
  std::string out = "{\"type\":";
  base::AppendJSONString(out, type);
  out += ",\"payload\":";
  try {
    Encoder enc(out, /*html=*/true);
    if (auto res = enc.Message(payload); !res) return Fail(res.error().Wrap("marshal payload"));
    // Only below this depth is the text in out used. Otherwise it is dropped and the payload is
    // encoded again without the HTML escapes, which compactHTML then adds.
    if (enc.MaxDepth() < kOnePassDepth) {
      out.push_back('}');
      return out;
    }
  } catch (const std::exception& e) {
    return Fail(protoError(e.what()).Wrap("marshal payload"));
  }
  auto p = MarshalPayload(payload);
  if (!p) return Fail(p.error().Wrap("marshal payload"));
  auto f = MarshalEnvelope(type, *p);
  if (!f) return Fail(f.error().Wrap("marshal envelope"));
  return f;
}

// Calls ValueToJson for each member, which calls back here for nested structs, so the recursion
// follows the nesting of s.
base::Json StructToJson(const google::protobuf::Struct& s) {
  base::Json obj = base::Json::object();
  for (const auto& [k, v] : s.fields()) obj[k] = ValueToJson(v);
  return obj;
}

// An unset Value becomes null here, whereas Encoder::Value refuses it. Numbers are handed over as
// doubles, whole ones included.
base::Json ValueToJson(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNumberValue: return v.number_value();
    case google::protobuf::Value::kStringValue: return v.string_value();
    case google::protobuf::Value::kBoolValue: return v.bool_value();
    case google::protobuf::Value::kStructValue: return StructToJson(v.struct_value());
    case google::protobuf::Value::kListValue: {
      base::Json arr = base::Json::array();
      for (const auto& e : v.list_value().values()) arr.push_back(ValueToJson(e));
      return arr;
    }
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET: break;
  }
  return nullptr;
}

// The once_flag makes repeated or concurrent calls harmless: the handler is set a single time, so
// a handler installed later by other code is not replaced by another call.
void SilenceProtobufLogging() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&protobufLogHandler); });
}

}  // namespace corvane::runtime
