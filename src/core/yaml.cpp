#include "core/yaml.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <libfyaml.h>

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

// The tag that tells two keys of the same type and value apart: none for an untagged node
// and for the core schema's own tags, which name the type the value already has.
std::string distinct_tag(const std::string& tag) {
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.empty() || tag == "!") return {};
  if (tag.starts_with(kCore)) {
    std::string_view name = std::string_view(tag).substr(kCore.size());
    if (name == "str" || name == "int" || name == "float" || name == "bool" || name == "null" ||
        name == "map" || name == "seq")
      return {};
  }
  return tag;
}

// The type a key had, as one letter: with its text and its distinct tag it tells whether two
// keys are the same YAML value.
char kind_of(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return 'n';
    case json::Value::value_t::boolean: return 'b';
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_integer: return 'i';
    case json::Value::value_t::number_float: return 'f';
    case json::Value::value_t::string: return 's';
    case json::Value::value_t::array: return 'S';
    default: return 'M';
  }
}

// Collections nested deeper than this are refused: the value, its source map and its YAML
// text are all walked recursively later on.
constexpr std::size_t kMaxDepth = 512;

struct PosTree {
  json::Position at;
  std::vector<json::SourceMap::Repeat> repeats;
  std::string tag;
  std::vector<std::string> non_string_keys;
  std::map<std::string, json::Value> replaced_string_entries;
  bool any_non_string_key = false;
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
                                       std::move(tree.tag), std::move(tree.non_string_keys),
                                       std::move(tree.replaced_string_entries),
                                       tree.any_non_string_key});
}

template <class J>
std::string scalar_text(const J& v);

// What the parser tells about a node before its content.
struct NodeHead {
  json::Position at;   // its first character: the anchor, the tag or the content
  std::string tag;     // explicit tag as the parser resolved it, empty when untagged
  std::string anchor;  // the anchor it defines, empty when none
};

// Builds JSON values from the parser's events, which lets us cap alias expansion (a small
// text can name an enormous tree) and keep what the record readers need: positions,
// repeated keys, tags and which keys were not strings.
class Builder {
 public:
  Builder(const ReadOptions& options, std::size_t budget, bool track)
      : options_(options), budget_(budget), key_text_budget_(budget * 4), track_(track) {}

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  // The value (and positions) of the last complete document.
  json::Value& value() { return value_; }
  PosTree& tree() { return tree_; }
  // Where the current document starts: its "---", or its first node when it has none.
  const json::Position& document_mark() const { return doc_mark_; }

  void start_document(std::optional<json::Position> at) {
    doc_mark_ = at.value_or(json::Position{});
    value_ = nullptr;
    tree_ = PosTree{};
    stack_.clear();
    anchors_.clear();  // anchors do not reach into the next document
  }

  // Content of a document without "---" starts where its first node does.
  void saw(const json::Position& at) {
    if (doc_mark_.line == 0) doc_mark_ = at;
  }

  void scalar(NodeHead head, std::string_view raw, bool plain) {
    if (!charge(head.at)) return;
    std::string text(raw);
    Item item;
    item.pos.at = head.at;
    item.scalar = true;
    const std::string& tag = head.tag;
    if (!tag.empty() && tag != "!") item.pos.tag = tag;
    // Quoted and block scalars are strings whatever their tag: dropping a tag leaves what
    // was written, and that was not a plain scalar.
    if (!plain || tag == "!" || tag == kStrTag) {
      item.string_key = true;
      item.key = text;
      item.value = std::move(text);
      item.kind = 's';
    } else {
      json::Value v = resolve_plain(text);
      item.string_key = v.is_string();
      item.key = item.string_key ? text : scalar_text(v);
      item.kind = kind_of(v);  // before a non-finite float becomes null
      if (v.is_number_float() && !std::isfinite(v.get<double>())) v = nullptr;
      item.value = std::move(v);
    }
    item.distinct_tag = distinct_tag(tag);
    deliver(std::move(item), head.anchor);
  }

  void alias(std::string_view name, const json::Position& at) {
    if (failed_) return;
    auto found = anchors_.find(name);
    if (found == anchors_.end()) {
      fail("unknown anchor", at);
      return;
    }
    std::size_t nodes = count(found->second.value);
    if (nodes > budget_) {
      fail("repetition limit exceeded", at);
      return;
    }
    budget_ -= nodes;
    // The alias is the anchored node again: its value, its source map and, used as a key,
    // the same key (an alias of a string scalar is a string key). Its position is the
    // alias's own, and it carries no tag of its own.
    Item item = found->second;
    item.pos.at = at;
    item.pos.tag.clear();
    deliver(std::move(item), {});
  }

  void open(NodeHead head, json::Value empty) {
    if (!charge(head.at)) return;
    if (stack_.size() >= kMaxDepth) {
      fail("recursion limit exceeded", head.at);
      return;
    }
    Frame f;
    f.item.kind = kind_of(empty);
    f.item.value = std::move(empty);
    f.item.pos.at = head.at;
    f.item.distinct_tag = distinct_tag(head.tag);
    if (!head.tag.empty() && head.tag != "!") f.item.pos.tag = std::move(head.tag);
    f.anchor = std::move(head.anchor);
    stack_.push_back(std::move(f));
  }

  void close() {
    if (failed_ || stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    deliver(std::move(f.item), f.anchor);
  }

 private:
  // What a key is beside its text: its type and distinct tag. Two keys with the same text
  // are the same key only when these agree too.
  struct KeyKind {
    char kind = 's';
    std::string tag;
    bool operator==(const KeyKind&) const = default;
  };
  struct Item {
    json::Value value;
    PosTree pos;
    bool scalar = false;
    bool string_key = false;
    std::string key;  // for scalars: the text a mapping key takes
    char kind = 's';
    std::string distinct_tag;  // an alias keeps its anchored node's
  };
  struct Frame {
    Item item;
    std::string anchor;
    bool have_key = false;
    bool key_is_string = false;
    std::string key;
    KeyKind key_kind;
    json::Position key_at;
    // The kind of each entry's key that is not an untagged string, the common case kept out.
    std::map<std::string, KeyKind, std::less<>> odd_keys;
  };

  void fail(std::string message, const json::Position& at) {
    if (failed_) return;
    failed_ = true;
    error_ = Error(std::move(message), at.line, at.column);
  }

  static std::size_t count(const json::Value& v) {
    std::size_t n = 1;
    if (v.is_array() || v.is_object())
      for (const auto& c : v) n += count(c);
    return n;
  }

  bool charge(const json::Position& at) {
    if (failed_) return false;
    // The budget is tied to the text's size, which a document without aliases never
    // exceeds: only alias expansion can use it up.
    if (budget_ == 0) {
      fail("repetition limit exceeded", at);
      return false;
    }
    --budget_;
    return true;
  }

  // A collection used as a key is keyed by its YAML text. A key holding such keys quotes
  // their text again, so the text doubles with each level: what these texts add up to is
  // tied to the text's size, as node counts are.
  std::optional<std::string> key_of(const Item& item) {
    if (item.scalar) return item.key;
    std::string text = emit(item.value);
    if (text.size() > key_text_budget_) {
      fail("repetition limit exceeded", item.pos.at);
      return std::nullopt;
    }
    key_text_budget_ -= text.size();
    std::size_t b = text.find_first_not_of(" \t\r\n");
    std::size_t e = text.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  }

  void deliver(Item item, const std::string& anchor) {
    if (failed_) return;
    if (!anchor.empty()) anchors_.insert_or_assign(anchor, item);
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
      auto key = key_of(item);
      if (!key) return;
      parent.key = std::move(*key);
      parent.key_at = item.pos.at;
      parent.key_is_string = item.scalar && item.string_key;
      parent.key_kind =
          KeyKind{parent.key_is_string ? 's' : item.kind, std::move(item.distinct_tag)};
      parent.have_key = true;
      return;
    }
    parent.have_key = false;
    auto& obj = parent.item.value.get_ref<json::Value::object_t&>();
    auto found = obj.find(parent.key);
    const KeyKind plain_string;
    if (found != obj.end()) {
      auto odd = parent.odd_keys.find(parent.key);
      const KeyKind& before = odd == parent.odd_keys.end() ? plain_string : odd->second;
      if (before == parent.key_kind) {
        // The same key again.
        if (!options_.allow_duplicate_keys) {
          fail(fmt::format("duplicate field `{}`", parent.key), parent.key_at);
          return;
        }
        if (track_) parent.item.pos.repeats.push_back({parent.key, parent.key_at});
      } else if (track_) {
        // Another key with the same text: the later entry wins, and readers that keep only
        // string keys keep the string-keyed one.
        auto& replaced = parent.item.pos.replaced_string_entries;
        if (before.kind == 's' && !parent.key_is_string)
          replaced.insert_or_assign(parent.key, std::move(found->second));
        else if (parent.key_is_string)
          replaced.erase(parent.key);
      }
      found->second = std::move(item.value);
      if (parent.key_kind == plain_string) {
        if (odd != parent.odd_keys.end()) parent.odd_keys.erase(odd);
      } else {
        parent.odd_keys.insert_or_assign(parent.key, parent.key_kind);
      }
    } else {
      obj.emplace(parent.key, std::move(item.value));
      if (!(parent.key_kind == plain_string)) parent.odd_keys.emplace(parent.key, parent.key_kind);
    }
    if (track_) {
      if (!parent.key_is_string) parent.item.pos.any_non_string_key = true;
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
  std::size_t key_text_budget_;
  bool track_;
  bool failed_ = false;
  Error error_;
  json::Value value_;
  PosTree tree_;
  json::Position doc_mark_;
  std::vector<Frame> stack_;
  std::map<std::string, Item, std::less<>> anchors_;
};

std::size_t budget_for(std::string_view text) { return text.size() * 2 + 16; }

// YAML text must be printable Unicode, and this system reads it as UTF-8 only (no UTF-16 or
// UTF-32 guessed from a byte-order mark or NUL bytes).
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

// libfyaml 0.7.12 corrupts its indentation stack on tabs in texts with explicit keys, and then
// crashes (a write through a null pointer when the parser is destroyed). Fuzzing found the
// crash in many shapes ("? a:\t- b", "? ::\t::", ":  ? x : \t:", "?\t\t\r---", tabs before the
// key or after it, in one line or several), so no narrow rule keeps it away: a text that holds
// both a tab and anything that may be an explicit-key indicator is refused at its first tab
// before the parser sees it. A "?" may be one where a node may begin: followed by a blank, with
// nothing before it on its line but blanks, or an indicator ("-", "?", ":", "[", "{" or ",")
// and blanks. A "?" inside text ("Why ? Because", a quoted or commented question) is none, and
// a text without explicit keys keeps its tabs.
std::optional<json::Position> tab_with_explicit_key(std::string_view text) {
  const std::size_t first_tab = text.find('\t');
  if (first_tab == std::string_view::npos) return std::nullopt;
  auto blank = [&](std::size_t i) {
    return i >= text.size() || text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n';
  };
  auto may_begin_node = [&](std::size_t i) {
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
    if (i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r') return true;
    const char before = text[i - 1];
    return before == '-' || before == '?' || before == ':' || before == '[' || before == '{' || before == ',';
  };
  bool explicit_key = false;
  for (std::size_t i = text.find('?'); i != std::string_view::npos && !explicit_key; i = text.find('?', i + 1))
    explicit_key = blank(i + 1) && may_begin_node(i);
  if (!explicit_key) return std::nullopt;
  // Lines end at "\n", "\r\n" or a lone "\r", as the parser counts them.
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < first_tab; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      line_start = i + 1;
    }
  }
  return json::Position{line, first_tab - line_start + 1};
}

// ---- libfyaml ------------------------------------------------------------------------------

struct DiagUnref {
  void operator()(fy_diag* d) const {
    // Dropping the last reference does not free the errors collected so far; turning
    // collection off does.
    fy_diag_set_collect_errors(d, false);
    fy_diag_unref(d);
  }
};
struct ParserDestroy {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

void discard_diag(fy_diag*, void*, const char*, std::size_t) {}

std::optional<json::Position> position(const fy_mark* m) {
  if (m == nullptr || m->line < 0 || m->column < 0) return std::nullopt;
  return json::Position{static_cast<std::size_t>(m->line) + 1,
                        static_cast<std::size_t>(m->column) + 1};
}

// Marks of anchors, aliases and quoted scalars point past their indicator ("&", "*" or the
// quote), which is one byte on the same line.
std::optional<json::Position> indicator_position(const fy_mark* m) {
  auto at = position(m);
  if (at && at->column > 1) --at->column;
  return at;
}

// The "|" or ">" that opens a block scalar, where it stands and its offset in the input. Its
// mark is the line after that indicator, so look for it between `from` (the end of whatever
// came before: the previous node, the tag, the anchor) and the content, passing over comments.
struct Indicator {
  json::Position at;
  std::size_t offset = 0;
};
std::optional<Indicator> block_indicator(std::string_view input, const fy_mark& from,
                                         const fy_mark& content) {
  if (from.line < 0 || from.column < 0 || content.input_pos > input.size()) return std::nullopt;
  std::size_t line = static_cast<std::size_t>(from.line) + 1;
  std::size_t column = static_cast<std::size_t>(from.column) + 1;
  bool comment = false;
  char prev = ' ';
  for (std::size_t i = from.input_pos; i < content.input_pos; ++i) {
    const char c = input[i];
    if (c == '\n') {
      ++line;
      column = 1;
      comment = false;
      prev = ' ';
      continue;
    }
    if (!comment && c == '#' && (prev == ' ' || prev == '\t' || column == 1)) comment = true;
    if (!comment && (c == '|' || c == '>')) return Indicator{json::Position{line, column}, i};
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;  // characters, not bytes
    prev = c;
  }
  return std::nullopt;
}

// ---- Block scalars the parser misreads ----------------------------------------------------
// libfyaml 0.7.12 takes an empty block scalar without an indentation indicator (no line after
// its header indented deeper than the collection around it) to be indented as deep as that
// collection rather than one deeper, so the entries after it at that depth become its text:
// "k:\n  s: |\n  c: 1\n" reads s as "c: 1\n". It also misreads a header on a line of its own
// ("k:\n  |\n  a\n   b\n" loses the last line break, and with a tag or a chomping indicator
// the parse fails or the text ends in bytes that were never in the input), and at the top level
// a header that is indented or follows a tag or an anchor. All read right with an indentation
// indicator, which says no more than YAML already does: 1 for an empty scalar, the indentation
// of its first line for the others. So the parser is handed the text with that digit after
// the indicator of each such header ("s: |1"). Which headers those are depends on the
// collection around them, which only the parse knows: headers are guessed from the text first,
// every parse checks each mended header and each block scalar it reads, and a wrong guess or a
// swallowed entry sends the text through the parser again. The text of each block scalar is
// then read from the input (block_scalar_text), up to where the parse ended it.

bool is_break(char c) { return c == '\n' || c == '\r'; }

// The lines after a block scalar header, up to the first that holds more than spaces: the
// most spaces on the lines of only spaces before it, and where it starts and how far it is
// indented. The parser counts only spaces as indentation.
struct LinesAfter {
  std::size_t spaces = 0;
  bool found = false;
  std::size_t offset = 0;
  std::size_t indent = 0;
  std::size_t deepest() const { return std::max(spaces, found ? indent : 0); }
};
LinesAfter lines_after_header(std::string_view text, std::size_t indicator) {
  LinesAfter out;
  std::size_t i = indicator;
  while (i < text.size() && !is_break(text[i])) ++i;
  while (i < text.size()) {
    ++i;  // past the line break
    const std::size_t start = i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && !is_break(text[i])) {
      out.found = true;
      out.offset = start;
      out.indent = i - start;
      return out;
    }
    out.spaces = std::max(out.spaces, i - start);
  }
  return out;
}

// Whether the header at `indicator` gives an indentation indicator (a digit beside the
// chomping indicator).
bool has_indentation_indicator(std::string_view text, std::size_t indicator) {
  for (std::size_t i = indicator + 1; i < text.size() && i <= indicator + 2; ++i) {
    if (text[i] >= '1' && text[i] <= '9') return true;
    if (text[i] != '+' && text[i] != '-') return false;
  }
  return false;
}

// A block scalar header guessed from one line's text: the column of the collection entry it
// belongs to (a "- ", "? " or ": " before it, or the key it is the value of) and the offset
// of its indicator. A header on a line of its own, or a line this cannot read, gives none.
struct GuessedHeader {
  std::size_t owner = 0;
  std::size_t indicator = 0;
  bool own_line = false;  // nothing but properties before it on its line
};
std::optional<GuessedHeader> guess_header(std::string_view line, std::size_t line_offset,
                                          std::optional<std::size_t> owner_above) {
  const std::size_t n = line.size();
  auto blank = [&](std::size_t k) { return k >= n || line[k] == ' ' || line[k] == '\t'; };
  auto skip_blanks = [&](std::size_t& k) {
    while (k < n && (line[k] == ' ' || line[k] == '\t')) ++k;
  };
  auto skip_properties = [&](std::size_t& k) {
    while (k < n && (line[k] == '&' || line[k] == '!')) {
      if (line.compare(k, 2, "!<") == 0) {
        std::size_t close = line.find('>', k);
        if (close == std::string_view::npos) return false;
        k = close + 1;
      }
      while (!blank(k)) ++k;
      skip_blanks(k);
    }
    return true;
  };
  auto header_at = [&](std::size_t k, std::size_t owner,
                       bool own_line = false) -> std::optional<GuessedHeader> {
    if (k >= n || (line[k] != '|' && line[k] != '>')) return std::nullopt;
    std::size_t j = k + 1;
    for (int r = 0; r < 2 && j < n && (line[j] == '+' || line[j] == '-'); ++r) ++j;
    if (!blank(j)) return std::nullopt;  // an indentation indicator, or not a header
    skip_blanks(j);
    if (j < n && line[j] != '#') return std::nullopt;
    return GuessedHeader{owner, line_offset + k, own_line};
  };
  std::size_t i = 0;
  skip_blanks(i);
  std::optional<std::size_t> owner;
  while (i < n && (line[i] == '-' || line[i] == '?' || line[i] == ':') && blank(i + 1)) {
    owner = i;
    ++i;
    skip_blanks(i);
  }
  const std::size_t entry = i;
  if (!skip_properties(i)) return std::nullopt;
  if (i < n && (line[i] == '|' || line[i] == '>')) {
    if (owner) return header_at(i, *owner);
    // On a line of its own it belongs to the entry on the line before.
    if (!owner_above) return std::nullopt;
    return header_at(i, *owner_above, true);
  }
  // An implicit key, its ":" and the value's properties before the header.
  if (i >= n) return std::nullopt;
  // A quoted scalar from its opening quote; false when it does not close on this line.
  auto skip_quoted = [&](std::size_t& k) {
    const char quote = line[k++];
    for (; k < n; ++k) {
      if (quote == '"' && line[k] == '\\') {
        ++k;
      } else if (line[k] == quote) {
        if (quote == '\'' && k + 1 < n && line[k + 1] == '\'') {
          ++k;
        } else {
          ++k;
          return true;
        }
      }
    }
    return false;
  };
  if (line[i] == '"' || line[i] == '\'' || line[i] == '[' || line[i] == '{') {
    if (line[i] == '[' || line[i] == '{') {
      // A flow collection as the key, closed on this line.
      std::size_t depth = 0;
      do {
        if (line[i] == '"' || line[i] == '\'') {
          if (!skip_quoted(i)) return std::nullopt;
          continue;
        }
        if (line[i] == '[' || line[i] == '{') ++depth;
        if (line[i] == ']' || line[i] == '}') --depth;
        ++i;
      } while (depth > 0 && i < n);
      if (depth > 0) return std::nullopt;
    } else if (!skip_quoted(i)) {
      return std::nullopt;
    }
    skip_blanks(i);
    if (i >= n || line[i] != ':' || !blank(i + 1)) return std::nullopt;
  } else {
    if (std::string_view("]},#%@`|>").find(line[i]) != std::string_view::npos) return std::nullopt;
    for (;; ++i) {
      if (i >= n) return std::nullopt;
      if (line[i] == '#' && (line[i - 1] == ' ' || line[i - 1] == '\t')) return std::nullopt;
      if (line[i] == ':' && blank(i + 1)) break;
    }
  }
  ++i;  // the ":"
  skip_blanks(i);
  if (!skip_properties(i)) return std::nullopt;
  return header_at(i, entry);
}

// The column of the entry whose value starts on the next line, from the text of the line that
// holds its key or "-": the last key or "-", "?", ":" on it. None when the line holds more.
std::optional<std::size_t> entry_column(std::string_view line) {
  const std::size_t n = line.size();
  auto blank = [&](std::size_t k) { return k >= n || line[k] == ' ' || line[k] == '\t'; };
  auto rest_is_empty = [&](std::size_t k) {
    while (k < n && (line[k] == ' ' || line[k] == '\t')) ++k;
    return k >= n || line[k] == '#';
  };
  std::size_t i = 0;
  while (i < n && line[i] == ' ') ++i;
  std::optional<std::size_t> column;
  while (i < n && (line[i] == '-' || line[i] == '?' || line[i] == ':') && blank(i + 1)) {
    column = i;
    ++i;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  }
  if (rest_is_empty(i)) return column;
  // A plain or quoted key after its properties, then ":" with at most properties and a
  // comment after it.
  const std::size_t key = i;
  while (i < n && (line[i] == '&' || line[i] == '!')) {
    while (!blank(i)) ++i;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  }
  if (rest_is_empty(i)) return column;  // properties of the node on the next line
  if (line[i] == '"' || line[i] == '\'') {
    const char quote = line[i];
    std::size_t close = line.find(quote, i + 1);
    if (quote == '"') {
      while (close != std::string_view::npos && line[close - 1] == '\\')
        close = line.find(quote, close + 1);
    }
    if (close == std::string_view::npos) return std::nullopt;
    i = close + 1;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n || line[i] != ':' || !blank(i + 1)) return std::nullopt;
  } else {
    if (std::string_view("[]{},#%@`|>&!*").find(line[i]) != std::string_view::npos)
      return std::nullopt;
    while (i < n && !(line[i] == ':' && blank(i + 1))) ++i;
    if (i >= n) return std::nullopt;
  }
  ++i;  // the ":"
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  while (i < n && (line[i] == '&' || line[i] == '!')) {
    while (!blank(i)) ++i;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  }
  if (!rest_is_empty(i)) return std::nullopt;
  return key;
}

// The headers to mend: a digit goes in just after each one's indicator. `at_` holds those
// offsets in the text as written; the parser reads text(), the same with the "1"s in.
class HeaderMends {
 public:
  explicit HeaderMends(std::string_view base) : base_(base) {
    // Guesses: a header whose next line with more than spaces is indented no deeper than the
    // entry it belongs to (at the top level the parser reads those right), and a header on a
    // line of its own with lines of text after it.
    std::string_view above;  // the last line with text
    for (std::size_t start = 0; start < base.size();) {
      std::size_t end = start;
      while (end < base.size() && !is_break(base[end])) ++end;
      const std::string_view line = base.substr(start, end - start);
      const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
      const bool text = indent < line.size() && line[indent] != '#';
      std::optional<std::size_t> owner_above = entry_column(above);
      if (owner_above && *owner_above >= indent) owner_above.reset();
      if (auto h = guess_header(line, start, owner_above)) {
        const LinesAfter after = lines_after_header(base, h->indicator);
        if (after.found && after.deepest() <= h->owner) {
          if (h->owner > 0) at_.push_back(h->indicator + 1);
        } else if (h->own_line && after.found && after.spaces <= after.indent &&
                   after.indent - h->owner <= 9) {
          at_.push_back(h->indicator + 1);
          digits_[h->indicator + 1] = static_cast<char>('0' + (after.indent - h->owner));
        }
      }
      if (text) above = line;
      start = end + 1;
    }
  }

  // Lays out the text for the next parse; every mend is unchecked again.
  void prepare() {
    text_.clear();
    text_.reserve(base_.size() + at_.size());
    std::size_t from = 0;
    for (std::size_t a : at_) {
      text_.append(base_.substr(from, a - from));
      text_.push_back(digit_of(a));
      from = a;
    }
    text_.append(base_.substr(from));
    checked_.assign(at_.size(), false);
    next_unchecked_ = 0;
  }
  std::string_view text() const { return text_; }
  std::size_t count() const { return at_.size(); }

  // The mend made at the indicator at `offset` of text(), if any.
  std::optional<std::size_t> mend_at(std::size_t offset) const {
    const std::size_t index = mends_before(offset + 1);
    if (index < at_.size() && in_text(index) == offset + 1) return index;
    return std::nullopt;
  }
  void check(std::size_t index) { checked_[index] = true; }
  // The indentation indicator that mend `index` gives.
  std::size_t digit(std::size_t index) const {
    return static_cast<std::size_t>(digit_of(at_[index]) - '0');
  }

  // Whether a mend before `offset` of text() was passed without a block scalar header of
  // this parse checking it. Offsets passed only grow within one parse.
  bool unchecked_before(std::size_t offset) {
    for (; next_unchecked_ < at_.size() && in_text(next_unchecked_) < offset; ++next_unchecked_)
      if (!checked_[next_unchecked_]) return true;
    return false;
  }
  bool all_checked() const {
    return std::all_of(checked_.begin(), checked_.end(), [](bool b) { return b; });
  }

  // A mend that proved wrong is never made again.
  void drop(std::size_t index) {
    refused_.insert(at_[index]);
    at_.erase(at_.begin() + static_cast<std::ptrdiff_t>(index));
    checked_.erase(checked_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // Drops every mend not checked before `offset` of text(): no header was read there, or the
  // parse ended before reaching it.
  void drop_unchecked(std::size_t offset = std::numeric_limits<std::size_t>::max()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < at_.size(); ++i) {
      if (!checked_[i] && in_text(i) < offset) {
        refused_.insert(at_[i]);
      } else {
        at_[kept] = at_[i];
        checked_[kept] = checked_[i];
        ++kept;
      }
    }
    at_.resize(kept);
    checked_.resize(kept);
  }
  // A header of text() at `offset` that the parse shows to need a mend; false when it was
  // refused before.
  bool add(std::size_t offset, std::size_t digit = 1) {
    const std::size_t base_offset = offset - mends_before(offset) + 1;
    if (refused_.contains(base_offset)) return false;
    added_.push_back(base_offset);
    if (digit != 1) {
      digits_[base_offset] = static_cast<char>('0' + digit);
    } else {
      digits_.erase(base_offset);
    }
    return true;
  }
  // Takes in what add() found; whether there was anything.
  bool take_added() {
    if (added_.empty()) return false;
    at_.insert(at_.end(), added_.begin(), added_.end());
    std::sort(at_.begin(), at_.end());
    at_.erase(std::unique(at_.begin(), at_.end()), at_.end());
    added_.clear();
    return true;
  }

  // A position of text() as the same place in the text as written: columns after a mend on
  // its line move back by one for each.
  json::Position written(json::Position at) const {
    std::size_t line = 1, column = 1, next = 0, shift = 0;
    for (std::size_t k = 0; k < text_.size() && next < at_.size() && line <= at.line; ++k) {
      if (k == in_text(next)) {
        if (line == at.line && column < at.column) ++shift;
        ++next;
      }
      if (is_break(text_[k])) {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    at.column -= std::min(shift, at.column > 0 ? at.column - 1 : 0);
    return at;
  }

 private:
  char digit_of(std::size_t at) const {
    auto it = digits_.find(at);
    return it == digits_.end() ? '1' : it->second;
  }
  // Where the digit of mend `index` stands in text().
  std::size_t in_text(std::size_t index) const { return at_[index] + index; }
  // How many mends put their "1" before `offset` of text().
  std::size_t mends_before(std::size_t offset) const {
    std::size_t lo = 0, hi = at_.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (in_text(mid) < offset) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  std::string_view base_;
  std::vector<std::size_t> at_;
  std::set<std::size_t> refused_;
  std::map<std::size_t, char> digits_;  // mends that give another digit than 1
  std::vector<std::size_t> added_;
  std::string text_;
  std::vector<bool> checked_;
  std::size_t next_unchecked_ = 0;
};

// The value of a single-quoted scalar from its text between the quotes: "''" is one quote,
// and line breaks fold as in every flow scalar (the blanks around a break go, a lone break
// is a space, each further break a line feed).
std::string single_quoted(std::string_view raw) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t brk = raw.find_first_of("\r\n", start);
    if (brk == std::string_view::npos) {
      lines.push_back(raw.substr(start));
      break;
    }
    lines.push_back(raw.substr(start, brk - start));
    start = brk + (raw.compare(brk, 2, "\r\n") == 0 ? 2 : 1);
  }
  std::string out;
  std::size_t empty_lines = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool first = i == 0;
    const bool last = i + 1 == lines.size();
    if (!first) line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!last) line = line.substr(0, line.find_last_not_of(" \t") + 1);
    if (!first && !last && line.empty()) {
      ++empty_lines;
      continue;
    }
    if (!first) out.append(empty_lines == 0 ? 1 : empty_lines, empty_lines == 0 ? ' ' : '\n');
    empty_lines = 0;
    for (std::size_t k = 0; k < line.size(); ++k) {
      out.push_back(line[k]);
      if (line[k] == '\'' && k + 1 < line.size() && line[k + 1] == '\'') ++k;
    }
  }
  return out;
}

std::string_view token_text(fy_token* t) {
  std::size_t len = 0;
  const char* s = t == nullptr ? nullptr : fy_token_get_text(t, &len);
  if (s == nullptr) return {};
  return {s, len};
}

// One parser over one text; events come out in order and are released with the parser's
// own call.
class EventStream {
 public:
  explicit EventStream(std::string_view text) {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = discard_diag;
    dcfg.colorize = false;
    dcfg.level = FYET_ERROR;
    diag_.reset(fy_diag_create(&dcfg));
    if (!diag_) return;
    // Errors are kept for error() rather than printed.
    fy_diag_set_collect_errors(diag_.get(), true);
    fy_parse_cfg cfg{};
    // Flow content may be indented less than the block around it (a closing bracket in the
    // first column), as hand-written files often have it and as this system always read.
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_JSON_NONE |
                                                FYPCF_SLOPPY_FLOW_INDENTATION);
    cfg.diag = diag_.get();
    parser_.reset(fy_parser_create(&cfg));
    if (parser_ && fy_parser_set_string(parser_.get(), text.data(), text.size()) != 0)
      parser_.reset();
  }

  bool ready() const { return parser_ != nullptr; }

  struct EventFree {
    fy_parser* parser;
    void operator()(fy_event* e) const { fy_parser_event_free(parser, e); }
  };
  using Event = std::unique_ptr<fy_event, EventFree>;
  // Null at the end of the stream and after an error.
  Event next() { return Event(fy_parser_parse(parser_.get()), EventFree{parser_.get()}); }

  bool failed() { return fy_parser_get_stream_error(parser_.get()); }

  // The first error the parser reported.
  Error error() const {
    void* iter = nullptr;
    while (fy_diag_error* e = fy_diag_errors_iterate(diag_.get(), &iter)) {
      if (e->type < FYET_ERROR || e->msg == nullptr) continue;
      return Error(e->msg, static_cast<std::size_t>(std::max(e->line, 0)),
                   static_cast<std::size_t>(std::max(e->column, 0)));
    }
    return Error("invalid YAML", 0, 0);
  }

 private:
  std::unique_ptr<fy_diag, DiagUnref> diag_;  // outlives the parser, which holds a reference
  std::unique_ptr<fy_parser, ParserDestroy> parser_;
};

NodeHead head_of(fy_event* e, std::optional<json::Position> content) {
  NodeHead head;
  fy_token* anchor = fy_event_get_anchor_token(e);
  fy_token* tag = fy_event_get_tag_token(e);
  std::optional<json::Position> at = content;
  auto take_earlier = [&](std::optional<json::Position> p) {
    if (!p) return;
    if (!at || p->line < at->line || (p->line == at->line && p->column < at->column)) at = p;
  };
  if (anchor != nullptr) {
    head.anchor = std::string(token_text(anchor));
    take_earlier(indicator_position(fy_token_start_mark(anchor)));
  }
  if (tag != nullptr) {
    head.tag = std::string(token_text(tag));
    take_earlier(position(fy_token_start_mark(tag)));
  }
  head.at = at.value_or(json::Position{});
  return head;
}

bool ends_with_break(std::string_view text) {
  return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

// Whether the text's last line, when it has no line break, carries more than blanks.
bool ends_with_open_text_line(std::string_view text) {
  if (text.empty() || ends_with_break(text)) return false;
  std::size_t start = text.find_last_of("\r\n");
  std::string_view last = start == std::string_view::npos ? text : text.substr(start + 1);
  return last.find_first_not_of(" \t") != std::string_view::npos;
}

// Whether nothing but blanks and the scalar's own tag and anchor stand before its indicator on
// the indicator's line.
bool header_on_own_line(std::string_view input, std::size_t indicator, fy_event* e) {
  std::size_t start = indicator;
  while (start > 0 && !is_break(input[start - 1])) --start;
  std::size_t first = start;
  while (first < indicator && (input[first] == ' ' || input[first] == '\t')) ++first;
  if (first == indicator) return true;
  for (fy_token* t : {fy_event_get_tag_token(e), fy_event_get_anchor_token(e)}) {
    const fy_mark* m = t == nullptr ? nullptr : fy_token_start_mark(t);
    if (m == nullptr) continue;
    // An anchor's mark is past its "&".
    const bool anchor = t == fy_event_get_anchor_token(e);
    const std::size_t at = anchor && m->input_pos > 0 ? m->input_pos - 1 : m->input_pos;
    if (at == first) return true;
  }
  return false;
}

// The text of the block scalar whose indicator is at `indicator`, read from the input: libfyaml
// 0.7.12 loses the empty line before a line indented one space deeper in a folded scalar and
// misreads a scalar at the top level whose header is indented, follows a tag or an anchor, or
// whose text is not indented, each time ending the text with bytes that were never in the
// input (and building some of those texts leaks memory). An indentation indicator counts from
// the collection around the scalar (`around`, -1 at the top level, counts as 0); without one
// the first line of text sets the indentation, which must be deeper than `around`. Where the
// parser ended the scalar before YAML would, it ends there, as the rest of the parse has it;
// where it ended it later, the parser's text stands (none here).
std::optional<std::string> block_scalar_text(std::string_view input, std::size_t indicator,
                                             int around, std::size_t parsed_end) {
  const bool folded = input[indicator] == '>';
  std::optional<std::size_t> given;  // the indentation the header gives
  char chomp = ' ';
  std::size_t i = indicator + 1;
  for (int r = 0; r < 2 && i < input.size(); ++r, ++i) {
    const char c = input[i];
    if (c >= '1' && c <= '9') {
      given = static_cast<std::size_t>(std::max(around, 0)) + static_cast<std::size_t>(c - '0');
    } else if (c == '+' || c == '-') {
      chomp = c;
    } else {
      break;
    }
  }
  i = input.find_first_of("\r\n", i);
  if (i == std::string_view::npos || parsed_end > input.size()) return std::nullopt;
  auto read = [&](std::size_t limit) -> std::optional<std::string> {
    std::optional<std::size_t> indent = given;
    std::string out;
    bool have_text = false;
    bool last_spaced = false;
    std::size_t empty = 0;    // empty lines since the last line of text
    std::size_t leading = 0;  // the most spaces on an empty line before the first line of text
    std::size_t end = limit;
    for (std::size_t start = i + 1; start < limit;) {
      std::size_t stop = std::min(input.find_first_of("\r\n", start), input.size());
      const std::string_view line = input.substr(start, stop - start);
      const std::size_t spaces = std::min(line.find_first_not_of(' '), line.size());
      const bool marker = spaces == 0 && (line.starts_with("---") || line.starts_with("...")) &&
                          (line.size() == 3 || line[3] == ' ' || line[3] == '\t');
      if (spaces == line.size() && (!indent || spaces <= *indent)) {
        if (!have_text) leading = std::max(leading, spaces);
        ++empty;
      } else {
        if (!indent && static_cast<int>(spaces) > around) {
          if (leading > spaces) return std::nullopt;  // the parser refuses it
          indent = spaces;
        }
        if (marker || !indent || spaces < *indent) {
          end = start;
          break;
        }
        const std::string_view text = line.substr(*indent);
        const bool spaced = text.empty() || text[0] == ' ' || text[0] == '\t';
        if (have_text && folded && !last_spaced && !spaced) {
          out.append(empty == 0 ? std::string(" ") : std::string(empty, '\n'));
        } else {
          out.append(std::string((have_text ? 1 : 0) + empty, '\n'));
        }
        out.append(text);
        have_text = true;
        last_spaced = spaced;
        empty = 0;
      }
      start = stop + 1;
    }
    // Only empty lines between where the parser ended it and here.
    const std::size_t lo = std::min(end, parsed_end), hi = std::max(end, parsed_end);
    if (input.substr(lo, hi - lo).find_first_not_of(" \r\n") != std::string_view::npos)
      return std::nullopt;
    if (chomp == '+') {
      out.append(std::string((have_text ? 1 : 0) + empty, '\n'));
    } else if (chomp == ' ' && have_text) {
      out.push_back('\n');
    }
    return out;
  };
  if (auto text = read(input.size())) return text;
  if (parsed_end > i && is_break(input[parsed_end - 1])) return read(parsed_end);
  return std::nullopt;
}

// How one parse ended: with the text read (an error or none), or with mends changed, when the
// text must be read again.
struct Pass {
  std::optional<Error> error;
  bool again = false;
};

// One parse of `mends.text()`, feeding its events to a builder and handing each finished
// document to `take`; stops early when `take` says so. Checks each mended header and each
// block scalar against the collection around it: once a block scalar has swallowed entries,
// the rest of the parse only looks for more of them.
template <class Take>
Pass read_pass(HeaderMends& mends, std::size_t text_end, std::string_view written,
               const ReadOptions& options, bool track, Take& take) {
  const std::string_view input = mends.text();
  const bool drop_last_break = options.last_line_break_cut && ends_with_open_text_line(written);
  EventStream events(input);
  if (!events.ready()) return {Error("cannot start the YAML parser", 0, 0)};
  Builder builder(options, budget_for(written), track);
  std::size_t index = 0;
  json::Position last;  // where the previous node started, for nodes without a mark
  fy_mark after_previous{0, 0, 0};  // the end of the previous event
  // The collections open around the current node: the column of each block one, -1 for flow.
  std::vector<int> open;
  bool swallowed = false;  // a block scalar took entries after it: only look for more
  auto enclosing_block = [&] {
    for (auto it = open.rbegin(); it != open.rend(); ++it)
      if (*it >= 0) return *it;
    return -1;
  };
  auto wrong_mend = [&](std::size_t mend) {
    mends.drop(mend);
    return Pass{std::nullopt, true};
  };
  while (auto ev = events.next()) {
    fy_event* e = ev.get();
    switch (e->type) {
      case FYET_DOCUMENT_START: {
        auto at = e->document_start.implicit ? std::nullopt : position(fy_event_start_mark(e));
        if (at) last = *at;
        open.clear();
        if (!swallowed) builder.start_document(at);
        break;
      }
      case FYET_DOCUMENT_END:
        if (swallowed) break;
        if (builder.failed()) return {builder.error()};
        if (!take(index++, builder)) return {};
        break;
      case FYET_SCALAR: {
        fy_token* value = e->scalar.value;
        const fy_scalar_style style = fy_token_scalar_style(value);
        const bool quoted = style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED;
        const bool block = style == FYSS_LITERAL || style == FYSS_FOLDED;
        const fy_mark* mark = fy_token_start_mark(value);
        const fy_mark* end = fy_token_end_mark(value);
        std::optional<json::Position> content_at =
            quoted ? indicator_position(mark) : position(mark);
        std::optional<std::string> block_text;  // a block scalar's text, read from the input
        if (block && mark != nullptr) {
          fy_mark from = after_previous;
          for (fy_token* t : {fy_event_get_tag_token(e), fy_event_get_anchor_token(e)}) {
            const fy_mark* m = t == nullptr ? nullptr : fy_token_end_mark(t);
            if (m != nullptr && m->input_pos > from.input_pos) from = *m;
          }
          if (auto indicator = block_indicator(input, from, *mark)) {
            content_at = indicator->at;
            // The scalar's lines must be indented deeper than the collection around it.
            const int around = enclosing_block();
            const LinesAfter after = lines_after_header(input, indicator->offset);
            if (end != nullptr)
              block_text = block_scalar_text(input, indicator->offset, around, end->input_pos);
            if (auto mend = mends.mend_at(indicator->offset)) {
              // A mended scalar reads as YAML reads it when its indentation is that of its
              // first line of text, or when it has none and no line of spaces goes deeper
              // than one past the collection around it.
              const std::size_t base = static_cast<std::size_t>(std::max(around, 0));
              const std::size_t digit = mends.digit(*mend);
              const bool right =
                  (around >= 0 || (after.found && after.indent > 0)) &&
                  (after.found && after.indent > base
                       ? after.spaces <= after.indent && base + digit == after.indent
                       : digit == 1 && after.deepest() <= base + 1);
              if (!swallowed && !right) return wrong_mend(*mend);
              mends.check(*mend);
            } else if (!has_indentation_indicator(input, indicator->offset) && after.found) {
              if (around > 0 && end != nullptr && after.offset < end->input_pos &&
                  after.deepest() <= static_cast<std::size_t>(around)) {
                if (mends.add(indicator->offset)) swallowed = true;  // it took entries after it
              } else if (around >= 0 && after.indent > static_cast<std::size_t>(around) &&
                         after.spaces <= after.indent && after.indent - around <= 9 &&
                         header_on_own_line(input, indicator->offset, e)) {
                // Read again with the indentation YAML detects, which the parser may not.
                if (mends.add(indicator->offset, after.indent - around)) swallowed = true;
              } else if (around < 0 && after.indent > 0 && after.indent <= 9 &&
                         after.spaces <= after.indent) {
                // A scalar at the top level: the parser misreads it when its header is
                // indented or follows a tag or anchor.
                if (mends.add(indicator->offset, after.indent)) swallowed = true;
              }
            }
          }
        }
        if (swallowed) break;
        NodeHead head = head_of(e, content_at);
        if (head.at.line == 0) head.at = last;
        last = head.at;
        builder.saw(head.at);
        // libfyaml 0.7.12 leaks, and misreads, the text of a single-quoted scalar holding a
        // run of "''" or a "''" at the end of a line, so single-quoted scalars are read
        // from their source text here.
        std::string own;
        std::string_view content;
        if (style == FYSS_SINGLE_QUOTED && mark != nullptr && end != nullptr &&
            mark->input_pos <= end->input_pos && end->input_pos <= input.size()) {
          own = single_quoted(input.substr(mark->input_pos, end->input_pos - mark->input_pos));
          content = own;
        } else if (block_text) {
          content = *block_text;
        } else {
          content = token_text(value);
        }
        // libfyaml 0.7.12 gives an empty block scalar at the very end of the text as one
        // NUL character; the text itself cannot hold one (check_utf8).
        if (block && content == std::string_view("\0", 1)) content = {};
        if (block && drop_last_break && content.ends_with('\n') && end != nullptr &&
            end->input_pos >= text_end)
          content.remove_suffix(1);
        builder.scalar(std::move(head), content, style == FYSS_PLAIN);
        break;
      }
      case FYET_ALIAS: {
        if (swallowed) break;
        json::Position at = indicator_position(fy_event_start_mark(e)).value_or(last);
        last = at;
        builder.saw(at);
        builder.alias(token_text(e->alias.anchor), at);
        break;
      }
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        const auto at = position(fy_event_start_mark(e));
        const bool block_style = fy_event_get_node_style(e) == FYNS_BLOCK;
        open.push_back(block_style && at ? static_cast<int>(at->column) - 1 : -1);
        if (swallowed) break;
        NodeHead head = head_of(e, at);
        if (head.at.line == 0) head.at = last;
        last = head.at;
        builder.saw(head.at);
        builder.open(std::move(head), e->type == FYET_MAPPING_START ? json::Value::object()
                                                                     : json::Value::array());
        break;
      }
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        if (!open.empty()) open.pop_back();
        if (!swallowed) builder.close();
        break;
      default:
        break;
    }
    if (const fy_mark* end = fy_event_end_mark(e)) {
      after_previous = *end;
      // A mend that the parse has passed without reading a block scalar header there was
      // made inside something else.
      if (!swallowed && mends.unchecked_before(end->input_pos)) {
        mends.drop_unchecked(end->input_pos);
        return {std::nullopt, true};
      }
    }
    if (!swallowed && builder.failed()) return {builder.error()};
  }
  if (swallowed) return {std::nullopt, mends.take_added()};
  if (events.failed()) {
    // An error may come of a mend the parse had not reached yet: the text is read again
    // without those.
    if (!mends.all_checked()) {
      mends.drop_unchecked();
      return {std::nullopt, true};
    }
    Error error = events.error();
    json::Position at = mends.written(json::Position{error.line, error.column});
    return {Error(error.message, at.line, at.column)};
  }
  if (!mends.all_checked()) {
    mends.drop_unchecked();
    return {std::nullopt, true};
  }
  return {};
}

// A text with more empty block scalars behind one another than this is refused rather than
// read again and again.
constexpr std::size_t kMaxPasses = 32;

// Feeds the events of `text` to a builder, handing each finished document to `take`; stops
// early when `take` says so. `take` may see a document again when the text must be read
// again: the documents it is handed then start over at index 0.
template <class Take>
std::optional<Error> read_documents(std::string_view text, const ReadOptions& options,
                                    bool track, Take&& take) {
  if (auto bad = check_utf8(text)) return bad;
  if (auto at = tab_with_explicit_key(text))
    return Error("a tab in a text with an explicit key is not supported", at->line, at->column);
  try {
    // Every line break reads as a line feed, so "\r\n" becomes one before parsing: libfyaml
    // 0.7.12 takes "\r\n" just before a closing quote for two breaks. And the end of the
    // text ends its last line as a line break would: a block scalar there reads the same
    // whether or not the file ends with one (the parser alone keeps the break for "|" but
    // not for "|+").
    std::string normalized;
    std::string_view input = text;
    if (text.find("\r\n") != std::string_view::npos) {
      normalized.reserve(text.size() + 1);
      for (std::size_t i = 0; i < text.size(); ++i) {
        const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        if (!crlf) normalized.push_back(text[i]);
      }
      input = normalized;
    }
    const std::size_t text_end = input.size();  // before the line break added below
    if (!input.empty() && !ends_with_break(input)) {
      if (normalized.empty()) normalized.assign(text);
      normalized.push_back('\n');
      input = normalized;
    }
    HeaderMends mends(input);
    for (std::size_t pass = 0; pass < kMaxPasses; ++pass) {
      mends.prepare();
      Pass read = read_pass(mends, text_end + mends.count(), text, options, track, take);
      if (!read.again) return read.error;
    }
    return Error("too many empty block scalars", 0, 0);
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
                                const json::Position& p = b.document_mark();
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

// A character written as a \u escape even inside double quotes, with its UTF-8 length:
// U+0085, U+2028 and U+2029 break lines, U+FEFF is taken as a byte-order mark, and the other
// C1 controls, U+FFFE and U+FFFF are not printable, so the reader refuses them as they are.
struct Escaped {
  char32_t code_point = 0;
  std::size_t length = 0;
};
std::optional<Escaped> escaped_char(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return Escaped{char32_t{byte(1)}, 2};
  if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9))
    return Escaped{byte(2) == 0xA8 ? U'\u2028' : U'\u2029', 3};
  if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return Escaped{U'\uFEFF', 3};
  if (byte(0) == 0xEF && byte(1) == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF))
    return Escaped{byte(2) == 0xBE ? U'\uFFFE' : U'\uFFFF', 3};
  return std::nullopt;
}

// Characters that a plain scalar cannot carry as they are.
bool has_unsafe_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || escaped_char(s, i)) return true;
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
    if (auto e = escaped_char(s, i)) {
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(e->code_point));
      i += e->length - 1;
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
  auto err = read_documents(text, options, false, [&](std::size_t index, Builder& b) {
    out.resize(index);
    out.push_back(std::move(b.value()));
    return true;
  });
  if (err) return *err;
  return out;
}

std::string emit(const json::Value& value) { return emit_any(value); }
std::string emit(const json::OrderedValue& value) { return emit_any(value); }

}  // namespace kelvo::yaml
