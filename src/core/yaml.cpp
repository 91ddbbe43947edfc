#include "core/yaml.hpp"

#include "core/text.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace kelvo::yaml {
namespace {

constexpr std::string_view kMultipleDocuments =
    "deserializing from YAML containing more than one document is not supported";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a finite or non-finite float text of the core schema; false if `s` is not one.
bool core_float(std::string_view s, double& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // [0-9]+ ( . [0-9]* )? | . [0-9]+ , then ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  // from_chars takes neither a leading '+' nor a trailing '.' before an exponent in every
  // form, so hand it a normalised copy.
  std::string text;
  if (negative) text.push_back('-');
  if (int_digits == 0) text.push_back('0');
  for (std::size_t k = 0; k < body.size(); ++k) {
    text.push_back(body[k]);
    if (body[k] == '.' && (k + 1 == body.size() || !is_digit(body[k + 1]))) text.push_back('0');
  }
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: decide by the sign of the decimal exponent reached.
    double probe = 0;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> probe;
    out = std::isinf(probe) || std::fabs(probe) > 1 ? (negative ? -HUGE_VAL : HUGE_VAL)
                                                   : (negative ? -0.0 : 0.0);
    return true;
  }
  return ec == std::errc() && p == text.data() + text.size();
}

// yaml-cpp turns the double-quoted escapes \_ (no-break space) and \N (next line) into the
// single Latin-1 bytes A0 and 85 rather than their UTF-8 forms. The input was checked to be
// UTF-8, so such a byte where no character can start is one of those escapes.
std::string repair_escapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Decoded d = text::decode_utf8(text, pos);
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (!d.valid && (b == 0xA0 || b == 0x85)) {
      text::append_utf8(out, static_cast<char32_t>(b));
      pos += 1;
      continue;
    }
    out.append(text, pos, d.length);
    pos += d.length;
  }
  return out;
}

// Resolution of a plain (unquoted, untagged) scalar under the YAML 1.2 core schema.
// Non-finite floats stay doubles here; the JSON conversion turns them into null.
json::Value resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    bool hex = v[1] == 'x';
    std::string_view digits = v.substr(2);
    bool ok = true;
    for (char c : digits) ok = ok && (hex ? is_hex(c) : (c >= '0' && c <= '7'));
    if (ok) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, hex ? 16 : 8);
      if (ec == std::errc() && p == digits.data() + digits.size()) return n;
      return s;  // beyond 64 bits: kept as text
    }
  }
  {
    std::string_view body = v;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    bool all_digits = !body.empty();
    for (char c : body) all_digits = all_digits && is_digit(c);
    if (all_digits) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), n);
      if (ec == std::errc() && p == body.data() + body.size()) {
        if (!negative || n == 0) return n;
        constexpr std::uint64_t kMin = std::uint64_t{1} << 63;
        if (n <= kMin)
          return n == kMin ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(n);
      }
      // Too large for 64 bits: a double, as a JSON number of that size would be.
    }
  }
  double d = 0;
  if (core_float(s, d)) return d;
  return s;
}

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool explicit_tag(const std::string& tag) { return !(tag.empty() || tag == "?" || tag == "!"); }

json::Position mark_position(const YAML::Mark& m) {
  if (m.line < 0 || m.column < 0) return {};
  return {static_cast<std::size_t>(m.line) + 1, static_cast<std::size_t>(m.column) + 1};
}

struct PosTree {
  json::Position at;
  std::vector<json::SourceMap::Repeat> repeats;
  std::string tag;
  std::vector<std::string> non_string_keys;
  std::vector<PosTree> items;
  std::map<std::string, PosTree> members;
};

void fill_map(json::SourceMap& map, const json::Value& value, PosTree& tree) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size() && i < tree.items.size(); ++i)
      fill_map(map, value[i], tree.items[i]);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto m = tree.members.find(it.key());
      if (m != tree.members.end()) fill_map(map, it.value(), m->second);
    }
  }
  map.set(value, json::SourceMap::Node{tree.at, tree.at, std::move(tree.repeats),
                                       std::move(tree.tag), std::move(tree.non_string_keys)});
}

template <class J>
std::string scalar_text(const J& v);

// Builds JSON values straight from the parser's events (rather than through yaml-cpp's node
// tree), which lets us cap alias expansion and stop on a document that makes no progress:
// yaml-cpp answers a stray flow indicator such as "," at block level with an endless run of
// empty documents.
class Builder : public YAML::EventHandler {
 public:
  Builder(const ReadOptions& options, std::size_t budget, bool track)
      : options_(options), budget_(budget), track_(track) {}

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  // The value (and positions) of the last complete document.
  json::Value& value() { return value_; }
  PosTree& tree() { return tree_; }
  const YAML::Mark& document_mark() const { return doc_mark_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    doc_mark_ = mark;
    value_ = nullptr;
    tree_ = PosTree{};
    stack_.clear();
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Item item;
    item.value = nullptr;
    item.pos.at = mark_position(mark);
    item.null_key = true;
    deliver(std::move(item), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (failed_) return;
    if (anchor >= anchors_.size()) {
      fail("unknown anchor", mark);
      return;
    }
    std::size_t nodes = count(anchors_[anchor]);
    if (nodes > budget_) {
      fail("repetition limit exceeded", mark);
      return;
    }
    budget_ -= nodes;
    Item item;
    item.value = anchors_[anchor];
    item.pos.at = mark_position(mark);
    deliver(std::move(item), YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& raw) override {
    const std::string text = repair_escapes(raw);
    Item item;
    item.pos.at = mark_position(mark);
    if (explicit_tag(tag)) item.pos.tag = tag;
    if (tag == "!" || tag == kStrTag) {
      item.value = text;
      item.string_key = true;
    } else {
      json::Value v = resolve_plain(text);
      item.string_key = v.is_string();
      item.key = item.string_key ? text : scalar_text(v);
      if (v.is_number_float() && !std::isfinite(v.get<double>())) v = nullptr;
      item.value = std::move(v);
    }
    if (item.string_key) item.key = text;
    item.scalar = true;
    deliver(std::move(item), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, json::Value::array());
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, json::Value::object());
  }
  void OnMapEnd() override { close(); }

 private:
  struct Item {
    json::Value value;
    PosTree pos;
    bool scalar = false;
    bool string_key = false;
    bool null_key = false;
    std::string key;  // for scalars: the text a mapping key takes
  };
  struct Frame {
    Item item;
    YAML::anchor_t anchor = YAML::NullAnchor;
    bool have_key = false;
    bool key_is_string = false;
    std::string key;
    json::Position key_at;
  };

  void fail(std::string message, const YAML::Mark& mark) {
    if (failed_) return;
    failed_ = true;
    json::Position p = mark_position(mark);
    error_ = Error(std::move(message), p.line, p.column);
  }

  static std::size_t count(const json::Value& v) {
    std::size_t n = 1;
    if (v.is_array() || v.is_object())
      for (const auto& c : v) n += count(c);
    return n;
  }

  bool charge(const YAML::Mark& mark) {
    if (failed_) return false;
    // Aliases share nodes, so a small text can name an enormous tree; the budget is tied
    // to the text's size, which a document without aliases never exceeds.
    if (budget_ == 0) {
      fail("repetition limit exceeded", mark);
      return false;
    }
    --budget_;
    return true;
  }

  void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
            json::Value empty) {
    if (!charge(mark)) return;
    Frame f;
    f.item.value = std::move(empty);
    f.item.pos.at = mark_position(mark);
    if (explicit_tag(tag)) f.item.pos.tag = tag;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void close() {
    if (failed_ || stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    deliver(std::move(f.item), f.anchor);
  }

  std::string key_of(const Item& item) {
    if (item.scalar) return item.key;
    if (item.null_key) return "null";
    std::string text = emit(item.value);
    std::size_t b = text.find_first_not_of(" \t\r\n");
    std::size_t e = text.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  }

  void deliver(Item item, YAML::anchor_t anchor) {
    if (failed_) return;
    if (item.scalar || item.null_key) {
      YAML::Mark m;
      m.line = static_cast<int>(item.pos.at.line) - 1;
      m.column = static_cast<int>(item.pos.at.column) - 1;
      if (!charge(m)) return;
    }
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor] = item.value;
    }
    if (stack_.empty()) {
      value_ = std::move(item.value);
      tree_ = std::move(item.pos);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.item.value.is_array()) {
      parent.item.value.push_back(std::move(item.value));
      if (track_) parent.item.pos.items.push_back(std::move(item.pos));
      return;
    }
    if (!parent.have_key) {
      parent.key = key_of(item);
      parent.key_at = item.pos.at;
      parent.key_is_string = item.scalar && item.string_key;
      parent.have_key = true;
      return;
    }
    parent.have_key = false;
    auto& obj = parent.item.value.get_ref<json::Value::object_t&>();
    auto found = obj.find(parent.key);
    if (found != obj.end()) {
      if (!options_.allow_duplicate_keys) {
        failed_ = true;
        error_ = Error(fmt::format("duplicate field `{}`", parent.key), parent.key_at.line,
                       parent.key_at.column);
        return;
      }
      if (track_) parent.item.pos.repeats.push_back({parent.key, parent.key_at});
      found->second = std::move(item.value);
    } else {
      obj.emplace(parent.key, std::move(item.value));
    }
    if (track_) {
      // The entry that wins decides whether its key counts as a string one.
      auto& odd = parent.item.pos.non_string_keys;
      auto at = std::find(odd.begin(), odd.end(), parent.key);
      if (parent.key_is_string && at != odd.end()) odd.erase(at);
      if (!parent.key_is_string && at == odd.end()) odd.push_back(parent.key);
      parent.item.pos.members[parent.key] = std::move(item.pos);
    }
  }

  const ReadOptions& options_;
  std::size_t budget_;
  bool track_;
  bool failed_ = false;
  Error error_;
  json::Value value_;
  PosTree tree_;
  YAML::Mark doc_mark_;
  std::vector<Frame> stack_;
  std::vector<json::Value> anchors_;
};

std::size_t budget_for(std::string_view text) { return text.size() * 2 + 16; }

// Reads documents one by one, handing each to `take`; stops early when `take` says so.
// YAML text must be printable Unicode, and this system reads it as UTF-8 only: yaml-cpp
// would take stray bytes such as FE FF for a UTF-16 byte-order mark and decode the rest as
// UTF-16.
std::optional<Error> check_utf8(std::string_view text) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '\n') {
      ++line;
      column = 0;
      ++pos;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[pos]);
    // Outside YAML's printable set, and yaml-cpp misreads some of them (a NUL can turn the
    // following letter into a stray byte).
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F)
      return Error("control characters are not allowed", line, column + 1);
    text::Decoded d = text::decode_utf8(text, pos);
    if (!d.valid) return Error("invalid UTF-8", line, column + 1);
    char32_t cp = d.code_point;
    if ((cp >= 0x80 && cp <= 0x9F && cp != 0x85) || cp == 0xFFFE || cp == 0xFFFF)
      return Error("control characters are not allowed", line, column + 1);
    pos += d.length;
    column += d.length;
  }
  return std::nullopt;
}

template <class Take>
std::optional<Error> read_documents(std::string_view text, const ReadOptions& options,
                                    bool track, Take&& take) {
  if (auto bad = check_utf8(text)) return bad;
  try {
    // yaml-cpp guesses UTF-16 or UTF-32 from NUL bytes at the start of a stream; a UTF-8
    // byte-order mark in front settles the encoding (yaml-cpp drops it again).
    std::string utf8 = text.starts_with("\xEF\xBB\xBF") ? std::string(text)
                                                         : "\xEF\xBB\xBF" + std::string(text);
    std::istringstream in{std::move(utf8)};
    YAML::Parser parser(in);
    Builder builder(options, budget_for(text), track);
    int last_pos = -1;
    std::size_t index = 0;
    while (parser.HandleNextDocument(builder)) {
      if (builder.failed()) return builder.error();
      const YAML::Mark& m = builder.document_mark();
      if (m.pos == last_pos) {
        json::Position p = mark_position(m);
        return Error("did not find expected node content", p.line, p.column);
      }
      last_pos = m.pos;
      if (!take(index++, builder)) return std::nullopt;
    }
    if (builder.failed()) return builder.error();
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    json::Position p = mark_position(e.mark);
    return Error(e.msg, p.line, p.column);
  } catch (const std::exception& e) {
    return Error(e.what(), 0, 0);
  }
}

Result<json::Value> one_document(std::string_view text, const ReadOptions& options,
                                 json::Document* doc) {
  json::Value value;
  PosTree tree;
  std::optional<Error> extra;
  auto err = read_documents(text, options, doc != nullptr,
                            [&](std::size_t index, Builder& b) {
                              if (index > 0) {
                                json::Position p = mark_position(b.document_mark());
                                extra = Error(std::string(kMultipleDocuments), p.line, p.column);
                                return false;
                              }
                              value = std::move(b.value());
                              tree = std::move(b.tree());
                              return true;
                            });
  if (err) return *err;
  if (extra) return *extra;
  if (doc) {
    doc->root() = std::move(value);
    fill_map(doc->source(), doc->root(), tree);
    return json::Value();
  }
  return Result<json::Value>(boost::system::in_place_value, std::move(value));
}

// ---- Emitter -----------------------------------------------------------------------------

bool is_indicator(char c) {
  switch (c) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}':
    case '#': case '&': case '*': case '!': case '|': case '>': case '\'': case '"':
    case '%': case '@': case '`':
      return true;
    default:
      return false;
  }
}

// Characters that a plain scalar cannot carry as they are.
bool has_unsafe_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0085, U+2028, U+2029 break lines; U+FEFF is taken as a byte-order mark.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      return true;
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF)
      return true;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
      continue;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      out += "\\u0085";
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF) {
      out += "\\uFEFF";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  return json::format_double(d);
}

template <class J>
std::string scalar_text(const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::boolean: return v.template get<bool>() ? "true" : "false";
    case value_t::number_unsigned: return std::to_string(v.template get<std::uint64_t>());
    case value_t::number_integer: return std::to_string(v.template get<std::int64_t>());
    case value_t::number_float: return float_text(v.template get<double>());
    case value_t::string: {
      const auto& s = v.template get_ref<const std::string&>();
      if (!needs_quotes(s)) return s;
      std::string out;
      append_quoted(out, s);
      return out;
    }
    default: return "null";
  }
}

std::string key_text(const std::string& key) {
  if (!needs_quotes(key)) return key;
  std::string out;
  append_quoted(out, key);
  return out;
}

template <class J>
bool is_block(const J& v) {
  return (v.is_object() || v.is_array()) && !v.empty();
}

template <class J>
std::string inline_text(const J& v) {
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  return scalar_text(v);
}

constexpr std::size_t kMaxImplicitKey = 1000;

void pad(std::string& out, int indent) { out.append(static_cast<std::size_t>(indent), ' '); }

template <class J>
void emit_seq(std::string& out, const J& v, int indent, bool first_inline);

template <class J>
void emit_map(std::string& out, const J& v, int indent, bool first_inline) {
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!(first && first_inline)) pad(out, indent);
    first = false;
    std::string key = key_text(it.key());
    if (key.size() > kMaxImplicitKey) {
      // YAML limits implicit keys to 1024 characters; longer ones need the explicit form.
      out += "? ";
      out += key;
      out.push_back('\n');
      pad(out, indent);
    } else {
      out += key;
    }
    out.push_back(':');
    const auto& item = it.value();
    if (item.is_object() && !item.empty()) {
      out.push_back('\n');
      emit_map(out, item, indent + 2, false);
    } else if (item.is_array() && !item.empty()) {
      out.push_back('\n');
      emit_seq(out, item, indent + 2, false);
    } else {
      out.push_back(' ');
      out += inline_text(item);
      out.push_back('\n');
    }
  }
}

template <class J>
void emit_seq(std::string& out, const J& v, int indent, bool first_inline) {
  bool first = true;
  for (const auto& item : v) {
    if (!(first && first_inline)) pad(out, indent);
    first = false;
    out += "- ";
    if (item.is_object() && !item.empty()) {
      emit_map(out, item, indent + 2, true);
    } else if (item.is_array() && !item.empty()) {
      emit_seq(out, item, indent + 2, true);
    } else {
      out += inline_text(item);
      out.push_back('\n');
    }
  }
}

template <class J>
std::string emit_any(const J& v) {
  std::string out;
  if (v.is_object() && !v.empty()) {
    emit_map(out, v, 0, false);
  } else if (v.is_array() && !v.empty()) {
    emit_seq(out, v, 0, false);
  } else {
    out = inline_text(v);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  if (!resolve_plain(std::string(s)).is_string()) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (is_indicator(s.front())) return true;
  if (has_unsafe_char(s)) return true;
  if (s.starts_with("...")) return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  if (s.back() == ':') return true;
  return false;
}

Result<json::Value> parse(std::string_view text, const ReadOptions& options) {
  return one_document(text, options, nullptr);
}

Result<json::Document> parse_document(std::string_view text, const ReadOptions& options) {
  json::Document doc;
  ReadOptions keep = options;
  auto r = one_document(text, keep, &doc);
  if (!r) return r.error();
  return doc;
}

Result<std::vector<json::Value>> parse_all(std::string_view text, const ReadOptions& options) {
  std::vector<json::Value> out;
  auto err = read_documents(text, options, false, [&](std::size_t, Builder& b) {
    out.push_back(std::move(b.value()));
    return true;
  });
  if (err) return *err;
  return out;
}

std::string emit(const json::Value& value) { return emit_any(value); }
std::string emit(const json::OrderedValue& value) { return emit_any(value); }

}  // namespace kelvo::yaml
