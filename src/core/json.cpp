/*
 * Reads JSON text into a value tree and writes trees back as text. A recursive-descent Reader
 * moves a cursor through the text together with a line and column; a method that fails fills the
 * error argument and returns false, and its callers pass that straight up. When a Document is
 * wanted, a PosTree grows beside the value, and fill_map hands its positions to the source map
 * after the read. The writer appends to a single string, compact or indented, for both value
 * types. The remaining functions format, widen and compare numbers, compare trees and check
 * nesting.
 */
#include "core/json.hpp"

#include "core/format.hpp"
#include "core/text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvo::json {

std::string ParseError::to_string() const {
  // The Reader counts lines from 1, so 0 stands for an error without a position and only the
  // message is shown.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The base class is initialised before the member, so to_string() still sees the error before it
// is moved from.
ParseException::ParseException(ParseError error)
    : std::runtime_error(error.to_string()), error_(std::move(error)) {}

// boost::system::result finds this by argument-dependent lookup when value() is called on a result
// that holds a ParseError.
void throw_exception_from_error(const ParseError& error, const boost::source_location&) {
  throw ParseException(error);
}

// Nodes are keyed by address, so only the very object that was registered is found; an equal copy
// gives null.
const SourceMap::Node* SourceMap::find(const Value& node) const {
  auto it = nodes_.find(&node);
  return it == nodes_.end() ? nullptr : &it->second;
}

namespace {

// Positions of one parsed node, built beside the value while it grows (values move while
// their parents' vectors grow, so addresses are only taken once the tree is complete).
struct PosTree {
  Position start;
  // Inclusive: the last character of the value, not the one after it.
  Position end;
  // One entry for each later occurrence of a key in this object, placed at the key's closing
  // quote. Filled only when duplicate keys are allowed.
  std::vector<SourceMap::Repeat> repeats;
  std::vector<PosTree> items;                 // arrays
  std::map<std::string, PosTree> members;     // objects, last occurrence wins
};

// Pairs the two trees by index and by key, children before their parent, and passes over a child
// without a counterpart. It uses `tree` up, since the repeats are moved out, and `value` must
// already be where it will stay.
void fill_map(SourceMap& map, const Value& value, PosTree& tree) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size() && i < tree.items.size(); ++i)
      fill_map(map, value[i], tree.items[i]);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto m = tree.members.find(it.key());
      if (m != tree.members.end()) fill_map(map, it.value(), m->second);
    }
  }
  map.set(value, SourceMap::Node{tree.start, tree.end, std::move(tree.repeats), {}, {}});
}

struct Failure {
  ParseError error;
};

// Keeps a view of the text and a reference to the options, so both must outlive it. A parse method
// starts with the cursor on the first character of its construct and, on success, leaves it just
// past the last one. After a failure the cursor and depth stay where they stopped, so a reader
// serves one read only.
class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  // Accepts exactly one value with optional whitespace around it: `1 2` fails with "trailing
  // characters" at column 3. On failure `out` may hold a partly built tree.
  bool read(Value& out, PosTree* tree, ParseError& error) {
    skip_ws();
    if (!parse_value(out, tree, error)) return false;
    skip_ws();
    if (pos_ < text_.size()) {
      error = at_char("trailing characters");
      return false;
    }
    return true;
  }

 private:
  std::string_view text_;
  const ReadOptions& options_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 0;  // bytes consumed on the current line
  // Arrays and objects entered and not yet closed.
  std::size_t depth_ = 0;

  bool eof() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  // Consumes one byte and needs !eof(). Columns count bytes, so a two-byte character advances them
  // by 2. Code that moves pos_ directly must add to col_ itself, and may do so only over bytes
  // without a newline.
  void bump() {
    if (text_[pos_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++pos_;
  }
  // Position of the next (unconsumed) character.
  Position here() const { return {line_, col_ + 1}; }
  // Position of the last consumed character.
  Position last() const { return {line_, col_}; }

  // at_char points at the unread character that caused the error, while at_eof and at_last point
  // at the last one consumed. In `[1 x` the x is reported at column 4; for a text that ends after
  // `[1` the column is 2.
  ParseError at_char(std::string message) const { return {std::move(message), line_, col_ + 1}; }
  ParseError at_eof(std::string message) const { return {std::move(message), line_, col_}; }
  ParseError at_last(std::string message) const { return {std::move(message), line_, col_}; }

  void skip_ws() {
    while (!eof()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        bump();
      else
        break;
    }
  }

  // Chooses the parser from the first byte. Whitespace must already be skipped, or the recorded
  // start would fall before the value. Scalars reach `out` only on success; arrays and objects are
  // built in it directly.
  bool parse_value(Value& out, PosTree* tree, ParseError& error) {
    if (eof()) {
      error = at_eof("EOF while parsing a value");
      return false;
    }
    if (tree) tree->start = here();
    bool ok = false;
    switch (peek()) {
      case 'n': ok = parse_ident("null", error); if (ok) out = nullptr; break;
      case 't': ok = parse_ident("true", error); if (ok) out = true; break;
      case 'f': ok = parse_ident("false", error); if (ok) out = false; break;
      case '"': {
        std::string s;
        ok = parse_string(s, error);
        if (ok) out = std::move(s);
        break;
      }
      case '[': ok = parse_array(out, tree, error); break;
      case '{': ok = parse_object(out, tree, error); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          ok = parse_number(out, error);
        } else {
          error = at_char("expected value");
          return false;
        }
    }
    if (ok && tree) tree->end = last();
    return ok;
  }

  // Does not look at what follows the word: `nullx` gives null here, and the caller then refuses
  // the x, at top level as trailing characters at column 5.
  bool parse_ident(std::string_view word, ParseError& error) {
    bump();  // first letter already matched by the caller's switch
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (eof()) {
        error = at_eof("EOF while parsing a value");
        return false;
      }
      if (text_[pos_] != word[i]) {
        error = at_char("expected ident");
        return false;
      }
      bump();
    }
    return true;
  }

  bool enter(ParseError& error) {
    bump();  // the bracket
    // The limit itself is already refused: with max_depth 3, two nested brackets pass and the
    // third fails. Each successful close must lower depth_ again, or siblings would count as
    // nested.
    if (++depth_ >= options_.max_depth) {
      error = at_last("recursion limit exceeded");
      return false;
    }
    return true;
  }

  bool parse_array(Value& out, PosTree* tree, ParseError& error) {
    if (!enter(error)) return false;
    out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    skip_ws();
    if (eof()) {
      error = at_eof("EOF while parsing a list");
      return false;
    }
    if (peek() == ']') {
      bump();
      --depth_;
      return true;
    }
    for (;;) {
      Value item;
      PosTree* child = nullptr;
      // Added before the item is parsed, so both lists share their indexes. The next emplace_back
      // may move the items, so the pointer serves this one item only.
      if (tree) child = &tree->items.emplace_back();
      if (!parse_value(item, child, error)) return false;
      arr.push_back(std::move(item));
      skip_ws();
      if (eof()) {
        error = at_eof("EOF while parsing a list");
        return false;
      }
      unsigned char c = peek();
      if (c == ',') {
        bump();
        skip_ws();
        // Looks past the comma so that `[1,]` is reported as a trailing comma at column 4 instead
        // of a missing value. If the text ends here, parse_value reports it on the next round.
        if (!eof() && peek() == ']') {
          error = at_char("trailing comma");
          return false;
        }
        continue;
      }
      if (c == ']') {
        bump();
        --depth_;
        return true;
      }
      error = at_char("expected `,` or `]`");
      return false;
    }
  }

  bool parse_object(Value& out, PosTree* tree, ParseError& error) {
    if (!enter(error)) return false;
    out = Value::object();
    auto& obj = out.get_ref<Value::object_t&>();
    skip_ws();
    if (eof()) {
      error = at_eof("EOF while parsing an object");
      return false;
    }
    if (peek() == '}') {
      bump();
      --depth_;
      return true;
    }
    for (;;) {
      // At a key position: whitespace skipped, not at EOF.
      if (peek() != '"') {
        error = at_char("key must be a string");
        return false;
      }
      std::string key;
      if (!parse_string(key, error)) return false;
      // Taken before the cursor moves on; both the duplicate error and the repeat entry use it.
      Position key_end = last();
      // Looked up before the value is read, so a forbidden duplicate fails at its key. The
      // iterator stays valid because nothing changes `obj` until the value is complete; nested
      // objects fill their own.
      auto found = obj.find(key);
      if (found != obj.end()) {
        if (!options_.allow_duplicate_keys) {
          error = {fmt::format("duplicate field `{}`", key), key_end.line, key_end.column};
          return false;
        }
        if (tree) tree->repeats.push_back({key, key_end});
      }
      skip_ws();
      if (eof()) {
        error = at_eof("EOF while parsing an object");
        return false;
      }
      if (peek() != ':') {
        error = at_char("expected `:`");
        return false;
      }
      bump();
      skip_ws();
      Value item;
      PosTree child_tree;
      if (!parse_value(item, tree ? &child_tree : nullptr, error)) return false;
      // The last occurrence wins, and its positions replace the earlier ones below.
      // `{"a":1,"a":2}` gives a = 2 and one repeat at column 10.
      if (found != obj.end()) {
        found->second = std::move(item);
      } else {
        obj.emplace(key, std::move(item));
      }
      if (tree) tree->members[key] = std::move(child_tree);
      skip_ws();
      if (eof()) {
        error = at_eof("EOF while parsing an object");
        return false;
      }
      unsigned char c = peek();
      if (c == ',') {
        bump();
        skip_ws();
        // The top of the loop calls peek() without a check, so the end of the text must be caught
        // here.
        if (eof()) {
          error = at_eof("EOF while parsing a value");
          return false;
        }
        if (peek() == '}') {
          error = at_char("trailing comma");
          return false;
        }
        continue;
      }
      if (c == '}') {
        bump();
        --depth_;
        return true;
      }
      error = at_char("expected `,` or `}`");
      return false;
    }
  }

  static int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // After the `u` of an escape: four hex digits.
  bool read_hex4(std::uint32_t& out, ParseError& error) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) {
        error = at_eof("EOF while parsing a string");
        return false;
      }
      int d = hex_digit(peek());
      if (d < 0) {
        error = at_char("invalid escape");
        return false;
      }
      // Highest digit first: `00e9` goes through 0, 0 and 14 to 233.
      out = out * 16 + static_cast<std::uint32_t>(d);
      bump();
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) { text::append_utf8(out, static_cast<char32_t>(cp)); }


  // Length of the well-formed UTF-8 sequence at pos_, or 0 when it is ill-formed.
  std::size_t utf8_length() const {
    // Past the end this gives 0, which is no continuation byte, so a sequence cut off by the end
    // of the text counts as ill-formed without further bounds checks.
    auto at = [&](std::size_t i) -> unsigned {
      return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0u;
    };
    unsigned b0 = at(0);
    auto cont = [&](std::size_t i) { unsigned b = at(i); return b >= 0x80 && b <= 0xBF; };
    // Lead bytes C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start
    // at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      unsigned b1 = at(1);
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
      // encode a surrogate.
      unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
      unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
      return (b1 >= lo && b1 <= hi && cont(2)) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      unsigned b1 = at(1);
      // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would lie
      // beyond U+10FFFF.
      unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
      unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return (b1 >= lo && b1 <= hi && cont(2) && cont(3)) ? 4 : 0;
    }
    return 0;
  }

  // Where the run of plain ASCII (no quote, backslash, control character or byte of a longer
  // UTF-8 sequence) starting at `at` may end: found sixteen bytes at a time, and the caller's
  // byte-by-byte scan finishes the last few. Long strings (base64 audio, documents) are most of
  // a message.
  std::size_t plain_ascii_from(std::size_t at) const noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Only whole blocks are loaded, so no byte past the end of the text is read.
    while (at + 16 <= text_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at));
      // Signed: bytes from 0x80 up are negative, so below a space as control characters are.
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      // Bit i stands for byte i, so the lowest set bit is the first stop: stops at bytes 5 and 9
      // give mask 0x220 and the result at + 5.
      if (mask != 0) return at + static_cast<std::size_t>(std::countr_zero(mask));
      at += 16;
    }
#endif
    // Without SSE2 this is still the starting position, and the caller's loop scans the whole run.
    return at;
  }

  // Appends the decoded text to `out`, for values and object keys alike. Each round copies a run
  // of plain bytes, then the byte that ended the run decides: closing quote, error, longer UTF-8
  // sequence or escape. On failure `out` keeps what was decoded so far.
  bool parse_string(std::string& out, ParseError& error) {
    bump();  // opening quote
    for (;;) {
      // Copy a run of plain ASCII in one go.
      std::size_t run = plain_ascii_from(pos_);
      while (run < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      if (run > pos_) {
        out.append(text_.data() + pos_, run - pos_);
        // A run stops at any byte below 0x20, so it holds no newline and the line number cannot
        // change.
        col_ += run - pos_;
        pos_ = run;
      }
      if (eof()) {
        error = at_eof("EOF while parsing a string");
        return false;
      }
      unsigned char c = peek();
      if (c == '"') {
        bump();
        return true;
      }
      // Raw newlines and tabs inside a string end here too; they must be written as escapes.
      if (c < 0x20) {
        error = at_char("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (c >= 0x80) {
        std::size_t n = utf8_length();
        if (n == 0) {
          error = at_char("invalid unicode code point");
          return false;
        }
        out.append(text_.data() + pos_, n);
        pos_ += n;
        col_ += n;
        continue;
      }
      // Backslash.
      bump();
      if (eof()) {
        error = at_eof("EOF while parsing a string");
        return false;
      }
      // Looked at but not consumed, so an unknown escape is reported at this character. The
      // one-letter escapes share the bump after the switch.
      char e = text_[pos_];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          bump();
          std::uint32_t first = 0;
          if (!read_hex4(first, error)) return false;
          // The low half of a surrogate pair cannot come first.
          if (first >= 0xDC00 && first <= 0xDFFF) {
            error = at_last("lone leading surrogate in hex escape");
            return false;
          }
          if (first >= 0xD800 && first <= 0xDBFF) {
            if (eof()) {
              error = at_eof("EOF while parsing a string");
              return false;
            }
            if (peek() != '\\') {
              error = at_char("unexpected end of hex escape");
              return false;
            }
            bump();
            if (eof()) {
              error = at_eof("EOF while parsing a string");
              return false;
            }
            if (peek() != 'u') {
              error = at_char("unexpected end of hex escape");
              return false;
            }
            bump();
            std::uint32_t second = 0;
            if (!read_hex4(second, error)) return false;
            if (second < 0xDC00 || second > 0xDFFF) {
              error = at_last("lone leading surrogate in hex escape");
              return false;
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            std::uint32_t cp = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
            if (cp > 0x10FFFF) {  // cannot happen for a well-formed pair; kept as a guard
              error = at_last("invalid unicode code point");
              return false;
            }
            append_utf8(out, cp);
          } else {
            append_utf8(out, first);
          }
          continue;  // already consumed the digits
        }
        default:
          error = at_char("invalid escape");
          return false;
      }
      bump();
    }
  }

  bool digit_next() const { return !eof() && peek() >= '0' && peek() <= '9'; }

  // Checks the JSON grammar first and converts the matched slice afterwards, because from_chars
  // alone would accept forms that JSON forbids, such as leading zeros. Integers that fit 64 bits
  // stay integers, unsigned without a minus sign and signed with one; everything else becomes a
  // double.
  bool parse_number(Value& out, ParseError& error) {
    std::size_t begin = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      bump();
      if (eof()) {
        error = at_eof("EOF while parsing a value");
        return false;
      }
    }
    if (!digit_next()) {
      error = at_char("invalid number");
      return false;
    }
    std::size_t int_begin = pos_;
    // A leading zero must stand alone: `01` fails at column 2.
    if (peek() == '0') {
      bump();
      if (digit_next()) {
        error = at_char("invalid number");
        return false;
      }
    } else {
      while (digit_next()) bump();
    }
    std::size_t int_end = pos_;
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      bump();
      if (eof()) {
        error = at_eof("EOF while parsing a value");
        return false;
      }
      if (!digit_next()) {
        error = at_char("invalid number");
        return false;
      }
      while (digit_next()) bump();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      bump();
      if (!eof() && (peek() == '+' || peek() == '-')) bump();
      if (eof()) {
        error = at_eof("EOF while parsing a value");
        return false;
      }
      if (!digit_next()) {
        error = at_char("invalid number");
        return false;
      }
      while (digit_next()) bump();
    }
    std::string_view all = text_.substr(begin, pos_ - begin);
    if (!is_float) {
      std::string_view digits = text_.substr(int_begin, int_end - int_begin);
      std::uint64_t magnitude = 0;
      // The digits are read without their sign, since from_chars takes no minus for an unsigned
      // type.
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (!negative) {
          out = magnitude;
          return true;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        // 2^63 is the magnitude of the smallest int64 and does not fit as a positive one, so it is
        // mapped directly instead of being cast and negated. Larger negative magnitudes fall
        // through to the double.
        if (magnitude <= kMinMagnitude) {
          out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
      // Too large for 64 bits: read as a double below.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(all.data(), all.data() + all.size(), d);
    // from_chars gives the same code for too large and too small. 1e400 is an error, while 1e-400
    // is read as zero with its sign kept.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(all)) {
        error = at_last("number out of range");
        return false;
      }
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != all.data() + all.size()) {
      error = at_last("invalid number");
      return false;
    }
    if (!std::isfinite(d)) {
      error = at_last("number out of range");
      return false;
    }
    out = d;
    return true;
  }

  // Whether an out-of-range decimal text is too large (rather than too small) for a double:
  // compare the position of its first significant digit with the exponent.
  static bool overflows(std::string_view s) {
    // For 1e400, point is 1 and the sum 401, so too large. For 0.001e-400 the two zeros after the
    // point make it -2 and the sum -402, so too small.
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    long long point = 0;  // decimal exponent of the first significant digit, plus one
    bool seen = false;
    bool after_point = false;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
      char c = s[i];
      if (c == '.') {
        after_point = true;
        continue;
      }
      if (!seen) {
        if (c == '0') {
          if (after_point) --point;
          continue;
        }
        seen = true;
      }
      if (!after_point) ++point;
    }
    // Only zeros before the exponent: the value is zero whatever the exponent says.
    if (!seen) return false;
    long long exp = 0;
    if (i < s.size()) {
      ++i;
      bool neg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
      for (; i < s.size(); ++i) {
        // Further digits are dropped once exp reaches 100000, so it stays at or below 999999 and a
        // very long exponent cannot overflow.
        if (exp < 100000) exp = exp * 10 + (s[i] - '0');
      }
      if (neg) exp = -exp;
    }
    // The sign is enough because the caller asks only about texts outside the range of a double,
    // which lie far from 1.
    return point + exp > 0;
  }
};

// With a document, the value is built directly in its root, so the addresses given to fill_map
// belong to the document's own tree, and the returned value is just a null. Without one, positions
// are not collected and the value itself is returned.
Result<Value> parse_impl(std::string_view text, const ReadOptions& options, Document* doc) {
  Reader reader(text, options);
  ParseError error;
  PosTree tree;
  Value scratch;
  Value& out = doc ? doc->root() : scratch;
  if (!reader.read(out, doc ? &tree : nullptr, error)) return error;
  if (doc) {
    fill_map(doc->source(), out, tree);
    return Value();  // the document holds the value
  }
  return scratch;
}

// ---- Writer ------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the stretch not yet copied. Unescaped bytes are appended together when an escape is
  // met or the text ends, so the final append below must stay.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        // Bytes from 0x80 up pass unchanged and unchecked, so non-ASCII text is written as it is
        // stored.
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out.append(esc);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <class Json>
void write(std::string& out, const Json& v, int indent, int level);

// Indent 2 at level 3 gives six spaces. Json does not appear in the parameters, so callers must
// name it.
template <class Json>
void newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// Recurses through the tree. An indent of 0 means compact: no line breaks and no space after the
// colon. `level` is the depth of `v` itself, so its children use level + 1 and its closing bracket
// returns to level. Members come out in the iteration order of the Json type.
template <class Json>
void write(std::string& out, const Json& v, int indent, int level) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out.append("null");
      return;
    case value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return;
    // Kept apart from the signed case, as values from 2^63 up would turn negative when read as
    // int64.
    case value_t::number_unsigned:
      out.append(fmt::format_int(v.template get<std::uint64_t>()).str());
      return;
    case value_t::number_integer:
      out.append(fmt::format_int(v.template get<std::int64_t>()).str());
      return;
    case value_t::number_float:
      out.append(format_double(v.template get<double>()));
      return;
    case value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case value_t::binary: {
      // Not produced by this system; written as the array of its bytes.
      Json arr = Json::array();
      for (auto b : v.get_binary()) arr.push_back(static_cast<std::uint64_t>(b));
      write(out, arr, indent, level);
      return;
    }
    case value_t::array: {
      // Empty containers stay `[]` or `{}` even when indenting; the code below would break the
      // line between the brackets.
      if (v.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline<Json>(out, indent, level + 1);
        write(out, item, indent, level + 1);
      }
      if (indent) newline<Json>(out, indent, level);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      if (v.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline<Json>(out, indent, level + 1);
        write_string(out, it.key());
        out.push_back(':');
        if (indent) out.push_back(' ');
        write(out, it.value(), indent, level + 1);
      }
      if (indent) newline<Json>(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

template <class Json>
std::string dump_with(const Json& v, int indent) {
  std::string out;
  out.reserve(128);
  write(out, v, indent, 0);
  return out;
}

// Both arguments must be numbers. An integer and a float are never equal, so 1 differs from 1.0.
// Floats compare with ==, so 0.0 equals -0.0 and NaN equals nothing. Integers compare by value,
// whether stored signed or unsigned.
bool equal_numbers(const Value& a, const Value& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() &&
           a.get<double>() == b.get<double>();
  }
  // Both integers, signed or unsigned.
  bool an = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  bool bn = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
  // Signs are settled first, because -1 read as uint64 would equal 18446744073709551615.
  if (an != bn) return false;
  if (an) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

Result<Value> parse(std::string_view text, const ReadOptions& options) {
  return parse_impl(text, options, nullptr);
}

Result<Document> parse_document(std::string_view text, const ReadOptions& options) {
  Document doc;
  auto r = parse_impl(text, options, &doc);
  // Only success or failure matters in `r`; the parsed value is already in `doc`.
  if (!r) return r.error();
  return doc;
}

std::string dump(const Value& value) { return dump_with(value, 0); }
std::string dump_pretty(const Value& value) { return dump_with(value, 2); }
std::string dump(const OrderedValue& value) { return dump_with(value, 0); }
std::string dump_pretty(const OrderedValue& value) { return dump_with(value, 2); }

std::string format_double(double value) {
  // JSON has no form for NaN or infinities, so they become null and do not read back as numbers.
  if (!std::isfinite(value)) return "null";
  std::string out;
  // signbit instead of a comparison with zero, so that -0.0 keeps its minus.
  if (std::signbit(value)) out.push_back('-');
  const text::FloatDigits d = text::shortest_digits(std::fabs(value));
  // 1e15 has point 16 and is written out in full, while 1e16 has 17 and takes an exponent. At the
  // small end 0.00001 has point -4 and stays positional, while 0.000001 has -5 and does not.
  const int point = d.exponent + 1;  // digits before the decimal point
  // Positional while the point stays within 16 digits of the first digit (and at most four
  // zeros follow it), exponential beyond.
  if (point > -5 && point <= 16) {
    text::append_positional(out, d, true);
  } else {
    text::append_exponential(out, d);
  }
  return out;
}

// Goes through the shortest decimal text of the float, so 0.1f becomes the double 0.1, where a
// plain cast would give 0.10000000149011612. Non-finite values are cast directly.
double widen_f32(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

// Counts containers, not values: a scalar needs 0 levels, `[]` needs 1 and `[[1]]` needs 2. The
// recursion stops when the levels run out, so a deeper tree cannot drive it further.
bool nests_within(const Value& value, std::size_t levels) {
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  for (const Value& item : value) {
    if (!nests_within(item, levels - 1)) return false;
  }
  return true;
}

bool strict_equal(const Value& a, const Value& b) {
  // Must come before the type check, since signed and unsigned integers have different types but
  // may be equal.
  if (a.is_number() && b.is_number()) return equal_numbers(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!strict_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    // The objects are walked in step and their keys compared by position; the equal sizes checked
    // above keep `ib` in range.
    for (; ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !strict_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  // Only non-containers of the same type are left. Containers are compared above because the
  // library's own == would treat a nested 1 and 1.0 as equal.
  return a == b;
}

}  // namespace kelvo::json
