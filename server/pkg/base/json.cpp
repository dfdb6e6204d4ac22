/*
 * Validates, reads and writes JSON, with nlohmann's Json as the value type. Reading starts in
 * Scanner, which checks the syntax and words the errors; ParseJSON then repairs string contents if
 * the scan asked for it and lets nlohmann build the value. RawMembers uses the same scan with a
 * hook and returns pieces of the input, while the functions ending in OfValid skip the check and
 * rely on text that has already passed it. Those raw results are views, so the input has to
 * outlive them. Writing walks a value with an explicit stack and escapes strings in
 * AppendJSONString.
 */
#include "server/pkg/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "server/pkg/base/float_format.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::base {
namespace {

constexpr std::string_view kRuneErrorUTF8 = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";
// Deeper nesting is refused: the limit bounds every stack that follows the
// structure of a document.
constexpr std::size_t kMaxDepth = 10000;

// Sets *size whether or not the sequence is valid, because the callers advance by it. They call
// this with i inside s, so there is a byte to decode.
bool IsInvalidAt(std::string_view s, std::size_t i, std::size_t* size) {
  const DecodedRune r = DecodeUTF8Rune(s.substr(i));
  *size = r.width;
  return r.Invalid();
}

// ---------------------------------------------------------------------------
// Writing

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes. The first needs no mask because nothing
  // lies above bit 23. Bytes 4D 61 6E give indexes 19, 22, 5, 46, that is "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += kAlphabet[(n >> 6) & 0x3F];
    out += kAlphabet[n & 0x3F];
  }
  // One or two bytes remain; the missing low bits count as zero and '=' pads the group to four. 4D
  // alone gives "TQ==", 4D 61 gives "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(n >> 6) & 0x3F] : '=';
    out += '=';
  }
  out += '"';
}

template <class T>
void AppendInteger(std::string& out, T v) {
  // The longest 64-bit integer text has 20 characters, sign included, so to_chars cannot run out
  // of room and its error code is not consulted.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A scalar, or nothing for an object or array.
void AppendScalar(std::string& out, const Json& v, const JsonWriteOptions& opts) {
  // WriteJSON handles objects and arrays itself before it calls this. Signed and unsigned integers
  // take separate branches so that values above 2^63 - 1 do not turn negative.
  switch (v.type()) {
    case Json::value_t::string: AppendJSONString(out, v.get_ref<const Json::string_t&>(), opts); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: AppendInteger(out, v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: AppendInteger(out, v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: AppendFloat(out, v.get<double>(), FloatLayout::kJSON); break;
    case Json::value_t::binary: AppendBase64(out, v.get_binary()); break;
    default:  // null, discarded
      out += "null";
      break;
  }
}

// ---------------------------------------------------------------------------
// Reading

// The byte as the syntax errors show it: in single quotes, escaped as Quote
// escapes it, a byte above 0x7F standing for the code point of the same value
// ('\u0080', 'é'); a single quote as '\'' and a double quote as '"'.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are handled ahead of Quote, which would escape the double quote and
  // leave the single one bare, the reverse of what single-quoted text needs.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  AppendUTF8(rune, c);
  const std::string quoted = Quote(rune);
  // Swaps the double quotes that Quote put around the text for single ones.
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

Error SyntaxError(unsigned char c, std::string_view context) {
  return Error(ErrorCode::kInvalidArgument, "invalid character " + QuoteChar(c) + " " + std::string(context));
}
Error EndOfInput() { return Error(ErrorCode::kInvalidArgument, "unexpected end of JSON input"); }

// These four are the whitespace of JSON. std::isspace would also let vertical tab and form feed
// through.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The four hex digits at s[i..i+4), or -1.
int Hex4(std::string_view s, std::size_t i) {
  // Keeps the reads inside s. A result lies in 0..0xFFFF, so -1 cannot be confused with a value,
  // and IsSurrogate(-1) is false.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}
bool IsSurrogate(int u) { return u >= 0xD800 && u <= 0xDFFF; }
// Whether the \u escape at s[i] (a high surrogate) is followed by an escaped
// low surrogate; if so, the combined code point.
std::optional<char32_t> SurrogatePair(std::string_view s, std::size_t i, int high) {
  // An escape is six characters, so the second starts at i + 6 with its digits at i + 8, and the
  // pair ends at i + 12. A value above 0xDBFF is a low surrogate standing first and cannot open a
  // pair.
  if (high > 0xDBFF || i + 12 > s.size() || s[i + 6] != '\\' || s[i + 7] != 'u') return std::nullopt;
  const int low = Hex4(s, i + 8);
  if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
  return static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

// What a scan reports, for the callers that need more than "valid or not".
class ScanHooks {
 public:
  // Calls come while the scan is still running, so what a hook has gathered counts only if Run
  // succeeds. A name is reported before its value, and the values inside a container before the
  // container.
  virtual ~ScanHooks() = default;
  // A member name; `depth` is 1 for the members of the top-level object and
  // `raw` is the string literal with its quotes.
  virtual void OnKey(std::size_t /*depth*/, std::string_view /*raw*/) {}
  // A complete value at text[begin, end); depth 0 is the top-level value.
  virtual void OnValue(std::size_t /*depth*/, std::size_t /*begin*/, std::size_t /*end*/) {}
  virtual void OnNumber(std::string_view /*raw*/) {}
};

// A validating scanner that gives the parse errors json.h describes. It walks
// the text once, without recursion.
class Scanner {
 public:
  // Keeps a view and a plain pointer, so text and hooks have to outlive the scanner; hooks may be
  // null. The position is not reset, so each scan takes a new Scanner.
  Scanner(std::string_view text, ScanHooks* hooks) : s_(text), hooks_(hooks) {}

  Result<> Run();
  // Whether some string holds bytes that are not UTF-8 or an escaped lone
  // surrogate, which decoding replaces by U+FFFD.
  [[nodiscard]] bool needs_cleaning() const { return needs_cleaning_; }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  [[nodiscard]] bool AtEnd() const { return pos_ >= s_.size(); }
  // The input ends as if a blank followed, so a token cut short by the end of
  // the input fails on that blank ("invalid character ' ' in literal true
  // (expecting 'e')").
  [[nodiscard]] char PeekOrSpace() const { return pos_ < s_.size() ? s_[pos_] : ' '; }
  void SkipDigits() {
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
  }

  // The three token scanners start with pos_ on the first byte of the token and, on success, leave
  // it just past the last.
  Result<> ScanString();
  Result<> ScanNumber();
  Result<> ScanLiteral(std::string_view word);

  std::string_view s_;
  ScanHooks* hooks_;
  std::size_t pos_ = 0;
  bool needs_cleaning_ = false;
};

// Each outer round reads a member name if one is due and then a value; an opened container goes on
// the stack and the next round reads its first item. For {"a":[1]} the hooks see the name "a" at
// depth 1, then the values 1 at depth 2, [1] at depth 1 and the whole text at depth 0.
Result<> Scanner::Run() {
  // kind is the opening bracket, which decides the closing one. begin is kept so that OnValue can
  // report the container's full extent when it closes.
  struct Open {
    char kind;
    std::size_t begin;
  };
  std::vector<Open> stack;
  bool want_key = false;
  SkipSpace();
  for (;;) {
    if (want_key) {
      if (AtEnd()) return Fail(EndOfInput());
      // A comma in an object makes a name due, so {"a":1,} fails here on the closing brace.
      if (s_[pos_] != '"') return Fail(SyntaxError(s_[pos_], "looking for beginning of object key string"));
      const std::size_t key_begin = pos_;
      if (auto r = ScanString(); !r) return r;
      if (hooks_ != nullptr) hooks_->OnKey(stack.size(), s_.substr(key_begin, pos_ - key_begin));
      SkipSpace();
      if (AtEnd()) return Fail(EndOfInput());
      if (s_[pos_] != ':') return Fail(SyntaxError(s_[pos_], "after object key"));
      ++pos_;
      SkipSpace();
      want_key = false;
    }

    if (AtEnd()) return Fail(EndOfInput());
    std::size_t begin = pos_;
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      // Tested before the bracket is consumed, with the enclosing containers on the stack: 10000
      // may be open, and one more is refused even if it is empty.
      if (stack.size() >= kMaxDepth) return Fail(SyntaxError(c, "exceeded max depth"));
      ++pos_;
      SkipSpace();
      if (AtEnd()) return Fail(EndOfInput());
      // An empty container is recognised only here, directly after its opening bracket. After a
      // comma a value is required, so [1,] fails with "looking for beginning of value".
      if (s_[pos_] != (c == '{' ? '}' : ']')) {
        stack.push_back({c, begin});
        want_key = c == '{';
        continue;
      }
      ++pos_;  // empty
    } else {
      Result<> r;
      switch (c) {
        case '"': r = ScanString(); break;
        case 't': r = ScanLiteral("true"); break;
        case 'f': r = ScanLiteral("false"); break;
        case 'n': r = ScanLiteral("null"); break;
        default:
          // ScanNumber assumes that it starts on a minus or a digit, so other bytes are turned
          // away first.
          if (c != '-' && !IsDigit(c)) return Fail(SyntaxError(c, "looking for beginning of value"));
          r = ScanNumber();
      }
      if (!r) return r;
    }

    // A value is complete; close every container that ends after it.
    for (;;) {
      // The finished value is not on the stack, so the stack size is its depth. On later rounds
      // begin and pos_ span the container that was just closed.
      if (hooks_ != nullptr) hooks_->OnValue(stack.size(), begin, pos_);
      SkipSpace();
      // The one successful exit: the top-level value is complete and nothing but blanks follows
      // it.
      if (stack.empty()) {
        if (!AtEnd()) return Fail(SyntaxError(s_[pos_], "after top-level value"));
        return {};
      }
      if (AtEnd()) return Fail(EndOfInput());
      const char d = s_[pos_];
      const bool in_object = stack.back().kind == '{';
      if (d == ',') {
        ++pos_;
        SkipSpace();
        want_key = in_object;
        break;
      }
      if (d != (in_object ? '}' : ']')) {
        return Fail(SyntaxError(d, in_object ? "after object key:value pair" : "after array element"));
      }
      ++pos_;
      // begin has to be taken before the pop; the next round then treats the closed container as a
      // finished value of its parent.
      begin = stack.back().begin;
      stack.pop_back();
    }
  }
}

Result<> Scanner::ScanString() {
  ++pos_;  // the opening quote
  for (;;) {
    if (AtEnd()) return Fail(EndOfInput());
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      // A backslash as the last byte is reported as a bad blank in the escape, whereas a string
      // that merely lacks its closing quote gives the end-of-input error.
      const char e = PeekOrSpace();
      switch (e) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        // continue goes on with the scanning loop, while the break for 'u' leaves the switch and
        // falls to the digit check below.
        case '"': ++pos_; continue;
        case 'u': break;
        default: return Fail(SyntaxError(e, "in string escape code"));
      }
      ++pos_;
      for (int k = 0; k < 4; ++k) {
        const char h = PeekOrSpace();
        if (HexValue(h) < 0) return Fail(SyntaxError(h, "in \\u hexadecimal character escape"));
        ++pos_;
      }
      // Pairing is checked when the text is cleaned.
      if (IsSurrogate(Hex4(s_, pos_ - 4))) needs_cleaning_ = true;
      continue;
    }
    if (c < 0x20) return Fail(SyntaxError(c, "in string literal"));
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // Bytes that are not UTF-8 do not fail the scan. They set the flag, and ParseJSON has them
    // replaced before nlohmann sees the text.
    std::size_t size = 0;
    if (IsInvalidAt(s_, pos_, &size)) needs_cleaning_ = true;
    pos_ += size;
  }
}

Result<> Scanner::ScanNumber() {
  const std::size_t begin = pos_;
  char c = s_[pos_];
  if (c == '-') {
    ++pos_;
    c = PeekOrSpace();
    if (!IsDigit(c)) return Fail(SyntaxError(c, "in numeric literal"));
  }
  ++pos_;
  // A leading zero ends the integer part. In 012 the number is 0, and Run then reports '1' after
  // the top-level value.
  if (c != '0') SkipDigits();
  if (!AtEnd() && s_[pos_] == '.') {
    ++pos_;
    c = PeekOrSpace();
    if (!IsDigit(c)) return Fail(SyntaxError(c, "after decimal point in numeric literal"));
    SkipDigits();
  }
  if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    c = PeekOrSpace();
    if (c == '+' || c == '-') {
      ++pos_;
      c = PeekOrSpace();
    }
    if (!IsDigit(c)) return Fail(SyntaxError(c, "in exponent of numeric literal"));
    SkipDigits();
  }
  if (hooks_ != nullptr) hooks_->OnNumber(s_.substr(begin, pos_ - begin));
  return {};
}

Result<> Scanner::ScanLiteral(std::string_view word) {
  // Run has matched the first letter already, so the comparison starts with the second. Letters
  // after the word are left to Run, which rejects truex at the x.
  ++pos_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    const char c = PeekOrSpace();
    if (c != word[i]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return Fail(SyntaxError(c, context));
    }
    ++pos_;
  }
  return {};
}

// The text of a valid document with the string contents that decoding
// replaces already replaced: each byte that is not UTF-8 and each escaped
// lone surrogate becomes U+FFFD. nlohmann refuses both.
std::string CleanText(std::string_view s) {
  // Expects text that Scanner accepted. A replaced byte grows from one to three, which the spare
  // room in the reservation covers for a few of them; a replaced escape keeps its six characters.
  std::string out;
  out.reserve(s.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A quote seen here always opens or closes a string, because an escaped one is consumed
    // together with its backslash further down.
    if (!in_string || c == '"') {
      if (c == '"') in_string = !in_string;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] == 'u') {
        const int u = Hex4(s, i + 2);
        if (!IsSurrogate(u)) {
          out.append(s.substr(i, 6));
          i += 6;
        } else if (SurrogatePair(s, i, u)) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else {
        out.append(s.substr(i, 2));
        i += 2;
      }
      continue;
    }
    std::size_t size = 1;
    if (c >= 0x80 && IsInvalidAt(s, i, &size)) {
      out += kRuneErrorUTF8;
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// The value of a valid string literal (with its quotes): escapes resolved, an
// escaped surrogate pair joined, a lone escaped surrogate and each byte that
// is not UTF-8 as U+FFFD.
std::string Unquote(std::string_view raw) {
  std::string out;
  // Needs a literal that passed the scan: both quotes are present and no backslash stands last,
  // which is why s[i + 1] is read without a check.
  const std::string_view s = raw.substr(1, raw.size() - 2);
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const char e = s[i + 1];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const int u = Hex4(s, i + 2);
          if (!IsSurrogate(u)) {
            AppendUTF8(out, static_cast<char32_t>(u));
          } else if (auto pair = SurrogatePair(s, i, u)) {
            AppendUTF8(out, *pair);
            // Together with the step below this moves past both escapes of a pair, twelve
            // characters.
            i += 6;
          } else {
            out += kRuneErrorUTF8;
          }
          i += 6;
          continue;
        }
        default: out += e; break;  // \\ \/ \"
      }
      i += 2;
      continue;
    }
    std::size_t size = 1;
    if (c >= 0x80 && IsInvalidAt(s, i, &size)) {
      out += kRuneErrorUTF8;
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// One rune of a member name folded for EqualFold.
char32_t FoldRune(std::string_view s, std::size_t* i) {
  // Folds ASCII letters to upper case, plus the Kelvin sign to K and the long s to S. Other
  // letters stay as they are, so é and É do not match.
  const DecodedRune r = DecodeUTF8Rune(s.substr(*i));
  *i += r.width;
  // Values from 0x110000 up lie beyond Unicode, so a bad byte equals the same bad byte and no real
  // character.
  if (r.Invalid()) return 0x110000 + static_cast<unsigned char>(s[*i - 1]);  // keep bad bytes distinct
  if (r.rune >= 'a' && r.rune <= 'z') return r.rune - 'a' + 'A';
  if (r.rune == 0x212A) return 'K';
  if (r.rune == 0x017F) return 'S';
  return r.rune;
}

class MemberCollector final : public ScanHooks {
 public:
  explicit MemberCollector(std::string_view text) : text_(text) {}

  // ScanHooks
  void OnKey(std::size_t depth, std::string_view raw) override {
    // Names of nested objects are ignored; they would overwrite the name whose value is still
    // being scanned.
    if (depth == 1) key_ = Unquote(raw);
  }
  void OnValue(std::size_t depth, std::size_t begin, std::size_t end) override {
    if (depth == 1) {
      // The name can be moved out because OnKey sets it again before the next member. Elements of
      // a top-level array arrive here too, and RawMembers discards them by looking at top().
      members_.emplace_back(std::move(key_), text_.substr(begin, end - begin));
    } else if (depth == 0) {
      top_ = text_.substr(begin, end - begin);
    }
  }

  std::string_view top() const { return top_; }
  std::vector<std::pair<std::string, std::string_view>>& members() { return members_; }

 private:
  std::string_view text_;
  std::string key_;
  std::string_view top_;
  std::vector<std::pair<std::string, std::string_view>> members_;
};

class OverflowFinder final : public ScanHooks {
 public:
  // ScanHooks
  void OnNumber(std::string_view raw) override {
    // Keeps the first number that overflows. A number's text is not empty, so an empty found_
    // means that none was seen.
    if (!found_.empty()) return;
    // strtod needs a terminating zero, which a view into the document does not have. It returns
    // infinity for a number like 1e999.
    const std::string text(raw);
    if (std::isinf(std::strtod(text.c_str(), nullptr))) found_ = text;
  }
  const std::string& found() const { return found_; }

 private:
  std::string found_;
};

}  // namespace

// Both offsets advance on their own because equal runes may differ in length: k takes one byte and
// the Kelvin sign three. Comparing sizes first would be wrong.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldRune(a, &i) != FoldRune(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

// ---------------------------------------------------------------------------

void AppendJSONString(std::string& out, std::string_view s, JsonWriteOptions opts) {
  out += '"';
  std::size_t start = 0;  // s[start, i) is still to be copied as it stands
  // Copies the pending run but leaves start alone, so each branch that flushes has to set start
  // past the bytes it replaced.
  auto flush = [&](std::size_t i) { out.append(s.substr(start, i - start)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      // Besides quotes and backslashes, control characters below 0x20 need an escape; the three
      // HTML characters are escaped on request. DEL is copied as it is.
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && opts.escape_html)) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const DecodedRune r = DecodeUTF8Rune(s.substr(i));
    if (r.Invalid()) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush(i);
      // The two runes differ in their last hex digit, 8 or 9, which the mask supplies.
      out += "\\u202";
      out += kHex[r.rune & 0xF];
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  flush(s.size());
  out += '"';
}

// Looks at the first byte after the blanks and nothing else, so the answer means something for
// valid text. Blank text gives an empty kind.
std::string_view JSONKind(std::string_view text) {
  const std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return "";
  switch (text[i]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

std::string_view JSONValueKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// next is the value to write now; when it is null, the frame on top of the stack continues. A
// container writes its opening bracket and is pushed, each visit then writes one item's comma and
// name, and a visit at the end closes it and returns to the parent.
std::string WriteJSON(const Json& v, JsonWriteOptions opts) {
  std::string out;
  // Containers are walked with a stack of our own so that deep documents
  // cannot exhaust the thread's stack.
  struct Frame {
    const Json* container;
    Json::object_t::const_iterator obj;
    Json::array_t::const_iterator arr;
  };
  std::vector<Frame> stack;
  const Json* next = &v;
  for (;;) {
    if (next != nullptr) {
      if (next->is_object()) {
        const auto& o = next->get_ref<const Json::object_t&>();
        // object_t is a std::map over std::string, whose order is byte order.
        out += '{';
        stack.push_back({next, o.begin(), {}});
      } else if (next->is_array()) {
        out += '[';
        stack.push_back({next, {}, next->get_ref<const Json::array_t&>().begin()});
      } else {
        AppendScalar(out, *next, opts);
      }
      next = nullptr;
    }
    if (stack.empty()) break;
    // Taken after the push above, since push_back may move the frames. The iterator is advanced
    // before next is followed, because by then f may no longer be valid.
    Frame& f = stack.back();
    if (f.container->is_object()) {
      const auto& o = f.container->get_ref<const Json::object_t&>();
      if (f.obj == o.end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (f.obj != o.begin()) out += ',';
      AppendJSONString(out, f.obj->first, opts);
      out += ':';
      next = &f.obj->second;
      ++f.obj;
    } else {
      const auto& a = f.container->get_ref<const Json::array_t&>();
      if (f.arr == a.end()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.arr != a.begin()) out += ',';
      next = &*f.arr;
      ++f.arr;
    }
  }
  return out;
}

// Checks syntax only: 1e999 passes here although ParseJSON refuses it, and so do strings with
// bytes that are not UTF-8.
Result<> ValidateJSON(std::string_view text) { return Scanner(text, nullptr).Run(); }

Result<Json> ParseJSON(std::string_view text) {
  Scanner scanner(text, nullptr);
  if (auto r = scanner.Run(); !r) return Fail(r.error());
  // Declared outside the branch because text becomes a view of it and is used by the parse and the
  // second scan.
  std::string cleaned;
  if (scanner.needs_cleaning()) {
    cleaned = CleanText(text);
    text = cleaned;
  }
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!v.is_discarded()) return v;
  // The syntax is valid, so nlohmann refused a number that does not fit a double.
  OverflowFinder finder;
  (void)Scanner(text, &finder).Run();
  if (!finder.found().empty()) {
    return Fail(ErrorCode::kInvalidArgument, "json: cannot unmarshal number {} into Go value of type float64",
                finder.found());
  }
  return Fail(ErrorCode::kInvalidArgument, "json: cannot parse document");
}

const Json* FindMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& o = obj.get_ref<const Json::object_t&>();
  // An exact name wins over one that differs in case. Otherwise the map's byte order decides, so a
  // lookup of "Id" among "ID" and "id" finds "ID". The pointer refers into obj.
  if (auto it = o.find(key); it != o.end()) return &it->second;
  for (const auto& [name, value] : o) {
    if (EqualFold(name, key)) return &value;
  }
  return nullptr;
}

std::string GetString(const Json& obj, std::string_view key, std::string fallback) {
  const Json* m = FindMember(obj, key);
  // A missing member, a null and a value of another type all give the fallback; numbers are not
  // turned into text.
  if (m == nullptr || !m->is_string()) return fallback;
  return m->get<std::string>();
}

int64_t GetInt(const Json& obj, std::string_view key, int64_t fallback) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr) return fallback;
  switch (m->type()) {
    case Json::value_t::number_integer: return m->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = m->get<std::uint64_t>();
      return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                       : fallback;
    }
    case Json::value_t::number_float: {
      const double d = m->get<double>();
      // [-2^63, 2^63): both bounds are exact doubles, so the cast is defined.
      constexpr double kLimit = 9223372036854775808.0;
      // Whole numbers written as floats are accepted, so 1e3 gives 1000 and 2.5 gives the
      // fallback. The upper bound is exclusive because 2^63 itself does not fit.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -kLimit || d >= kLimit) return fallback;
      return static_cast<std::int64_t>(d);
    }
    default: return fallback;
  }
}

double GetDouble(const Json& obj, std::string_view key, double fallback) {
  const Json* m = FindMember(obj, key);
  // Integers are accepted as well; beyond 2^53 the conversion to double may round them.
  if (m == nullptr || !m->is_number()) return fallback;
  return m->get<double>();
}

bool GetBool(const Json& obj, std::string_view key, bool fallback) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr || !m->is_boolean()) return fallback;
  return m->get<bool>();
}

Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view text) {
  MemberCollector collector(text);
  if (auto r = Scanner(text, &collector).Run(); !r) return Fail(r.error());
  // A successful scan has set top() to at least one byte, so front() is defined.
  if (collector.top().front() != '{') {
    return Fail(ErrorCode::kInvalidArgument,
                "json: cannot unmarshal {} into Go value of type map[string]json.RawMessage",
                JSONKind(collector.top()));
  }
  auto& members = collector.members();
  // A repeated name keeps its first place and its last value.
  std::map<std::string_view, std::size_t> seen;  // views into `out`, which never reallocates
  std::vector<std::pair<std::string, std::string_view>> out;
  out.reserve(members.size());
  for (auto& m : members) {
    if (auto it = seen.find(m.first); it != seen.end()) {
      // For {"a":1,"b":2,"a":3} the result is a with 3, then b with 2. Names are compared exactly,
      // so "a" and "A" stay separate.
      out[it->second].second = m.second;
      continue;
    }
    out.push_back(std::move(m));
    // The key views the string in its final place in out. A view of m.first would refer to a
    // string that has been moved from.
    seen.emplace(out.back().first, out.size() - 1);
  }
  return out;
}

namespace {

// The end of the JSON value of valid text that starts at `i`.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  // Takes the index of the opening quote and returns the one after the closing quote. The byte
  // after a backslash is skipped, so \" does not end the string.
  auto skip_string = [&](std::size_t j) {
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return j;
  };
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(i);
  if (s[i] == '{' || s[i] == '[') {
    // Both bracket kinds share one counter, which is enough because valid text pairs them
    // correctly. Strings are skipped whole so that brackets inside them are not counted.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}' && !IsSpace(s[i])) ++i;
  return i;
}

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> RawMemberOfValid(std::string_view text, std::string_view key) {
  std::size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  // Two candidates are kept because an exact name may follow one that differs in case, and the
  // whole object is read because a later repeat replaces the value.
  std::optional<std::string_view> exact;
  std::optional<std::string_view> folded;
  std::string folded_name;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t name_end = SkipValue(text, i);
    const std::string_view quoted = text.substr(i, name_end - i);
    // Names are decoded as RawMembers decodes them; plain ASCII needs no work.
    const bool plain = std::none_of(quoted.begin(), quoted.end(),
                                    [](char c) { return c == '\\' || static_cast<unsigned char>(c) >= 0x80; });
    std::string name = plain ? std::string(quoted.substr(1, quoted.size() - 2)) : Unquote(quoted);
    i = SkipSpace(text, name_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = SkipSpace(text, i + 1);
    const std::size_t value_end = SkipValue(text, i);
    const std::string_view value = text.substr(i, value_end - i);
    // A repeated name counts with its last value.
    if (name == key) {
      exact = value;
    } else if (EqualFold(name, key) && (!folded || name <= folded_name)) {
      // The smallest matching name in byte order wins, as in FindMember, and an equal name
      // replaces its earlier value. With {"ID":1,"id":2} the key "Id" gives 1 and "id" gives 2.
      folded = value;
      folded_name = std::move(name);
    }
    i = SkipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return exact ? exact : folded;
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  // Invalid text and an absent member both give nullopt, so a caller that has to tell them apart
  // validates first.
  if (!ValidateJSON(text)) return std::nullopt;
  return RawMemberOfValid(text, key);
}

std::optional<std::vector<std::string_view>> RawElementsOfValid(std::string_view text) {
  std::size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  i = SkipSpace(text, i + 1);
  // Without this exit SkipValue would stop at the bracket at once and an empty array would yield
  // one empty element. Text that is not an array gives nullopt instead of an empty list.
  if (i < text.size() && text[i] == ']') return out;
  while (i < text.size()) {
    const std::size_t end = SkipValue(text, i);
    out.push_back(text.substr(i, end - i));
    i = SkipSpace(text, end);
    if (i >= text.size() || text[i] != ',') break;
    i = SkipSpace(text, i + 1);
  }
  return out;
}

}  // namespace corvane::base
