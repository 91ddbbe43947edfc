#pragma once
// Typed reading of JSON values (and of YAML read as JSON) into records, with the one set of
// messages every reader of the tree shares:
//   "missing field `x`", "duplicate field `x`", "unknown variant `x`, expected {names}",
//   "invalid type: {found}, expected {what}", "invalid value: {found}, expected {what}",
//   "invalid length {n}, expected {what}",
//   "data did not match any variant of untagged enum {name}".
//
// A record is read from an object by key (keys visited in the object's order, unknown keys
// skipped, missing fields checked afterwards in declared order) or from an array of its
// field values in declared order (trailing fields with defaults may be left off). A record
// type opts in by specialising Read<T>:
//
//   template <> struct kelvo::record::Read<HookConfig> {
//     static Result<HookConfig> read(const Node& node) {
//       static const auto fields = Fields<HookConfig>("struct HookConfig")
//           .required("event", &HookConfig::event)
//           .optional("matcher", &HookConfig::matcher)
//           .required("handler", &HookConfig::handler);
//       return fields.read(node);
//     }
//   };
//
// Values converted from Python carry no position; values parsed from text (json::
// parse_document, yaml::parse_document) know where each node stood and which keys were
// repeated, so errors read "... at line L column C" and duplicates are caught.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"

namespace kelvo::record {

// Message plus position (line 0: none); to_string() gives "{message} at line L column C".
using Error = json::ParseError;
template <class T>
using Result = boost::system::result<T, Error>;

// ---- Texts -------------------------------------------------------------------------------

// The kind of value found: "unit value", "boolean `true`", "integer `5`", "floating point
// `2.5`", "string \"abc\"", "sequence", "map".
std::string describe(const json::Value& value);
// A string in double quotes with backslash escapes (\t \r \n \\ \" \0, \u{..} for
// characters that are not printable).
std::string debug_quote(std::string_view text);
// A double the way "floating point `{}`" shows it: positional shortest digits, ".0" on whole
// numbers, "inf", "-inf", "NaN".
std::string describe_double(double value);
// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more, "there are no
// variants" for none.
std::string expected_names(std::span<const std::string_view> names);

// ---- Node: a value being read, with its source facts ---------------------------------------

class Node {
 public:
  explicit Node(const json::Value& value, const json::SourceMap* source = nullptr)
      : value_(&value), source_(source) {}
  explicit Node(const json::Document& document)
      : value_(&document.root()), source_(&document.source()) {}

  const json::Value& value() const { return *value_; }
  const json::Value* operator->() const { return value_; }
  const json::Value& operator*() const { return *value_; }
  // A node inside this one (same source).
  Node at(const json::Value& inner) const { return Node(inner, source_); }

  // An error at this node: its opening bracket for arrays and objects, its last character
  // for scalars (where a streaming reader would have noticed it).
  Error error(std::string message) const;
  // An error at the node's last character (the closing bracket of an array or object).
  Error error_at_end(std::string message) const;
  Error invalid_type(std::string_view expected) const;
  Error invalid_value(std::string_view expected) const;

  // Keys that occurred more than once in this object, with where they were repeated; empty
  // for values that did not come from text.
  std::span<const json::SourceMap::Repeat> repeats() const;
  // "duplicate field `key`" if `key` was repeated in this object.
  std::optional<Error> duplicate(std::string_view key) const;

 private:
  const json::Position* start() const;
  const json::Position* end() const;
  static Error positioned(std::string message, const json::Position* at);

  const json::Value* value_;
  const json::SourceMap* source_;
};

Error missing_field(const Node& object, std::string_view name);
Error unknown_variant(const Node& at, std::string_view found,
                      std::span<const std::string_view> names);
Error invalid_length(const Node& at, std::size_t length, std::string_view expected);
// "struct X with 1 element" / "struct X with 3 elements".
std::string with_elements(std::string_view expecting, std::size_t count);
// "1 element in sequence" / "3 elements in sequence".
std::string elements_in_sequence(std::size_t count);

// ---- Reading values ------------------------------------------------------------------------

// Specialise for records; provided below for bool, strings, paths, integers, floats, JSON
// values, std::optional, std::vector and std::map with string keys.
template <class T, class Enable = void>
struct Read;

template <class T>
Result<T> read(const Node& node) {
  return Read<T>::read(node);
}
template <class T>
Result<T> read(const json::Value& value) {
  return Read<T>::read(Node(value));
}
template <class T>
Result<T> read(const json::Document& document) {
  return Read<T>::read(Node(document));
}
// Parses JSON text (repeated keys kept for the reader to refuse) and reads it through
// `read_node`; errors carry their position. Keeping positions costs about what parsing does,
// and a reader needs them only to refuse: a text is read without them first, and only one that
// fails there (bad text, a repeated key, a value refused) is read again with them, which gives
// what reading it with them at once would.
template <class ReadNode>
auto read_text_with(std::string_view text, const json::ReadOptions& options, ReadNode&& read_node)
    -> decltype(read_node(std::declval<const Node&>())) {
  json::ReadOptions strict = options;
  strict.allow_duplicate_keys = false;
  if (auto plain = json::parse(text, strict)) {
    if (auto r = read_node(Node(*plain))) return r;
  }
  auto doc = json::parse_document(text, options);
  if (!doc) return doc.error();
  return read_node(Node(*doc));
}
template <class T>
Result<T> read_text(std::string_view text, const json::ReadOptions& options = {}) {
  return read_text_with(text, options, [](const Node& node) { return Read<T>::read(node); });
}

Result<bool> read_bool(const Node& node);
Result<std::string> read_string(const Node& node);
Result<std::filesystem::path> read_path(const Node& node);
Result<double> read_f64(const Node& node);
Result<float> read_f32(const Node& node);
// Whole numbers within [min, max]; `expected` names the type ("u32", "usize", "i64").
Result<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Node& node, std::int64_t min, std::int64_t max,
                                 std::string_view expected);

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class I>
Result<I> read_integer(const Node& node, std::string_view expected = detail::int_name<I>()) {
  if constexpr (std::is_signed_v<I>) {
    auto r = read_signed(node, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                         expected);
    if (!r) return r.error();
    return static_cast<I>(*r);
  } else {
    auto r = read_unsigned(node, std::numeric_limits<I>::max(), expected);
    if (!r) return r.error();
    return static_cast<I>(*r);
  }
}

// Codec for machine-word counts, whose messages say "usize" (std::size_t and std::uint64_t
// are one type here, so the name cannot come from the type).
struct Usize {
  Result<std::size_t> operator()(const Node& node) const {
    return read_integer<std::size_t>(node, "usize");
  }
};
inline constexpr Usize usize{};

template <>
struct Read<bool> {
  static Result<bool> read(const Node& n) { return read_bool(n); }
};
template <>
struct Read<std::string> {
  static Result<std::string> read(const Node& n) { return read_string(n); }
};
template <>
struct Read<std::filesystem::path> {
  static Result<std::filesystem::path> read(const Node& n) { return read_path(n); }
};
template <>
struct Read<double> {
  static Result<double> read(const Node& n) { return read_f64(n); }
};
template <>
struct Read<float> {
  static Result<float> read(const Node& n) { return read_f32(n); }
};
template <class I>
struct Read<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Result<I> read(const Node& n) { return read_integer<I>(n); }
};
template <>
struct Read<json::Value> {
  static Result<json::Value> read(const Node& n) {
    return Result<json::Value>(boost::system::in_place_value, n.value());
  }
};
// Null is "unset"; anything else is read as T.
template <class T>
struct Read<std::optional<T>> {
  static Result<std::optional<T>> read(const Node& n) {
    if (n->is_null()) return std::optional<T>();
    auto r = Read<T>::read(n);
    if (!r) return r.error();
    return std::optional<T>(std::move(*r));
  }
};
template <class T>
struct Read<std::vector<T>> {
  static Result<std::vector<T>> read(const Node& n) {
    if (!n->is_array()) return n.invalid_type("a sequence");
    std::vector<T> out;
    out.reserve(n->size());
    for (const auto& item : *n) {
      auto r = Read<T>::read(n.at(item));
      if (!r) return r.error();
      out.push_back(std::move(*r));
    }
    return out;
  }
};
// Maps keep the last of repeated keys, as a JSON object does.
template <class T>
struct Read<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Node& n) {
    if (!n->is_object()) return n.invalid_type("a map");
    std::map<std::string, T> out;
    for (auto it = n->begin(); it != n->end(); ++it) {
      auto r = Read<T>::read(n.at(it.value()));
      if (!r) return r.error();
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  }
};

// ---- Records -------------------------------------------------------------------------------

// What an array holding more elements than the record has fields reports as expected.
enum class Excess {
  FewerElementsInArray,  // "fewer elements in array"
  ElementsInSequence,    // "{N} elements in sequence"
};

template <class T>
class Fields {
 public:
  // `expecting` names the record in messages: "struct HookConfig",
  // "struct variant McpServerConfig::Stdio". Field names are kept as views: pass string
  // literals (or texts that outlive the table).
  explicit Fields(std::string expecting) : expecting_(std::move(expecting)) {}

  // Must be present.
  template <class M>
  Fields& required(std::string_view name, M T::*member) {
    return add(name, Presence::Required, member, [](const Node& n) { return Read<M>::read(n); });
  }
  template <class M, class Codec>
  Fields& required(std::string_view name, M T::*member, Codec codec) {
    return add(name, Presence::Required, member, std::move(codec));
  }
  // May be absent (the member keeps its initial value) or, in array form, left off the end.
  // Null is accepted only when the member's type accepts it (std::optional, json::Value).
  template <class M>
  Fields& defaulted(std::string_view name, M T::*member) {
    return add(name, Presence::Defaulted, member, [](const Node& n) { return Read<M>::read(n); });
  }
  template <class M, class Codec>
  Fields& defaulted(std::string_view name, M T::*member, Codec codec) {
    return add(name, Presence::Defaulted, member, std::move(codec));
  }
  // An optional member: absent or null leaves it unset.
  template <class M>
  Fields& optional(std::string_view name, std::optional<M> T::*member) {
    return defaulted(name, member);
  }
  template <class M, class Codec>
  Fields& optional(std::string_view name, std::optional<M> T::*member, Codec codec) {
    return add(name, Presence::Defaulted, member,
               [codec = std::move(codec)](const Node& n) -> Result<std::optional<M>> {
                 if (n->is_null()) return std::optional<M>();
                 auto r = codec(n);
                 if (!r) return r.error();
                 return std::optional<M>(std::move(*r));
               });
  }

  // An optional member that may be missing from an object but must still be given (null or
  // a value) in the array form.
  template <class M>
  Fields& nullable(std::string_view name, std::optional<M> T::*member) {
    return add(name, Presence::Nullable, member, [](const Node& n) { return Read<std::optional<M>>::read(n); });
  }

  // Elements beyond the last field report "{N} elements in sequence" instead of "fewer
  // elements in array".
  Fields& excess_in_sequence() {
    excess_ = Excess::ElementsInSequence;
    return *this;
  }
  // Refuse the array form (the value must be an object).
  Fields& object_only() {
    allow_array_ = false;
    return *this;
  }

  std::string_view expecting() const { return expecting_; }
  std::size_t size() const { return fields_.size(); }

  Result<T> read(const Node& node) const {
    T out{};
    if (auto e = read_into(node, out)) return *e;
    return out;
  }

  // Reads into `out` (starting from its current member values). `skip_key` is left out of
  // the object form (the tag of a tagged record); `first` is where the fields start in the
  // array form (1 after a tag). Returns the first error.
  std::optional<Error> read_into(const Node& node, T& out, std::string_view skip_key = {},
                                 std::size_t first = 0) const {
    if (node->is_object()) return read_object(node, out, skip_key);
    if (node->is_array() && allow_array_) return read_array(node, out, first);
    return node.invalid_type(expecting_);
  }

 private:
  enum class Presence { Required, Defaulted, Nullable };
  struct Field {
    std::string_view name;
    Presence presence;
    std::function<std::optional<Error>(const Node&, T&)> read;
  };

  template <class M, class Codec>
  Fields& add(std::string_view name, Presence presence, M T::*member, Codec codec) {
    fields_.push_back(Field{name, presence,
                            [member, codec = std::move(codec)](const Node& n, T& out)
                                -> std::optional<Error> {
                              auto r = codec(n);
                              if (!r) return r.error();
                              out.*member = std::move(*r);
                              return std::nullopt;
                            }});
    return *this;
  }

  std::optional<Error> read_object(const Node& node, T& out, std::string_view skip_key) const {
    std::vector<bool> seen(fields_.size(), false);
    for (auto it = node->begin(); it != node->end(); ++it) {
      const std::string& key = it.key();
      if (!skip_key.empty() && key == skip_key) continue;
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name != key) continue;
        if (auto dup = node.duplicate(key)) return dup;
        if (auto e = fields_[i].read(node.at(it.value()), out)) return e;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].presence == Presence::Required)
        return missing_field(node, fields_[i].name);
    }
    return std::nullopt;
  }

  std::optional<Error> read_array(const Node& node, T& out, std::size_t first) const {
    const std::size_t given = node->size() > first ? node->size() - first : 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= given) {
        if (fields_[i].presence != Presence::Defaulted)
          return invalid_length(node, given, with_elements(expecting_, fields_.size()));
        continue;
      }
      if (auto e = fields_[i].read(node.at((*node)[first + i]), out)) return e;
    }
    if (given > fields_.size()) {
      return invalid_length(node, given,
                            excess_ == Excess::FewerElementsInArray
                                ? std::string("fewer elements in array")
                                : elements_in_sequence(fields_.size()));
    }
    return std::nullopt;
  }

  std::string expecting_;
  std::vector<Field> fields_;
  Excess excess_ = Excess::FewerElementsInArray;
  bool allow_array_ = true;
};

// ---- Enumerations without data -------------------------------------------------------------

// Read from the wire-name string, or from an object whose single key is the name (its value
// null; an empty object too where allowed).
// Wire names are kept as views: pass string literals.
template <class E>
class Enum {
 public:
  Enum(std::initializer_list<std::pair<std::string_view, E>> variants) : variants_(variants) {
    for (const auto& v : variants_) names_.push_back(v.first);
  }
  // {"name": {}} reads like {"name": null}.
  Enum& allow_empty_object() {
    allow_empty_object_ = true;
    return *this;
  }
  // A non-negative integer selects the variant by its number.
  Enum& accept_index() {
    accept_index_ = true;
    return *this;
  }

  Result<E> read(const Node& node) const {
    const auto& v = node.value();
    if (v.is_string()) return by_name(node, v.template get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return node.invalid_value("map with a single key");
      auto it = v.begin();
      auto r = by_name(node.at(it.value()), it.key());
      if (!r) return r;
      const auto& inner = it.value();
      if (!(inner.is_null() || (allow_empty_object_ && inner.is_object() && inner.empty())))
        return node.at(inner).invalid_type("unit");
      return r;
    }
    if (accept_index_ && is_index(v)) return by_index(node);
    return node.invalid_type("string or map");
  }

  std::string_view name(E value) const {
    for (const auto& v : variants_)
      if (v.second == value) return v.first;
    return {};
  }
  std::span<const std::string_view> names() const { return names_; }

 private:
  static bool is_index(const json::Value& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.template get<std::int64_t>() >= 0);
  }
  Result<E> by_name(const Node& at, const std::string& name) const {
    for (const auto& v : variants_)
      if (v.first == name) return v.second;
    return unknown_variant(at, name, names_);
  }
  Result<E> by_index(const Node& node) const {
    auto i = node->template get<std::uint64_t>();
    if (i >= variants_.size())
      return node.invalid_value(fmt::format("variant index 0 <= i < {}", variants_.size()));
    return variants_[i].second;
  }

  std::vector<std::pair<std::string_view, E>> variants_;
  std::vector<std::string_view> names_;
  bool allow_empty_object_ = false;
  bool accept_index_ = false;
};

// ---- Internally tagged records -----------------------------------------------------------

// A record whose variant is named by a tag key inside the same object ("kind", "type",
// "transport", "mode"), or by the first element of the array form.
template <class T>
class Tagged {
 public:
  // `name` is the enum's name in messages ("internally tagged enum {name}"; the variants'
  // "struct variant {name}::{Variant}" texts are their Fields'). Wire names are kept as
  // views: pass string literals.
  Tagged(std::string name, std::string tag_key)
      : name_(std::move(name)), tag_key_(std::move(tag_key)) {}

  // A variant without fields: every other key is ignored.
  Tagged& unit(std::string_view wire, T value) {
    variants_.push_back({wire, [value = std::move(value)](const Node&, std::size_t)
                                   -> Result<T> { return value; }});
    names_.push_back(wire);
    return *this;
  }
  // A variant with fields, read from the same object minus the tag (or from the array
  // elements after the tag).
  template <class V>
  Tagged& variant(std::string_view wire, Fields<V> fields) {
    variants_.push_back(
        {wire, [fields = std::move(fields), tag = tag_key_](const Node& n,
                                                           std::size_t first) -> Result<T> {
           V v{};
           if (auto e = fields.read_into(n, v, tag, first)) return *e;
           return T(std::move(v));
         }});
    names_.push_back(wire);
    return *this;
  }
  // Any other reading of the variant (the node is the whole object or array).
  Tagged& custom(std::string_view wire, std::function<Result<T>(const Node&, std::size_t)> read) {
    variants_.push_back({wire, std::move(read)});
    names_.push_back(wire);
    return *this;
  }
  // A non-negative integer tag selects the variant by its number.
  Tagged& accept_index() {
    accept_index_ = true;
    return *this;
  }
  // Unknown tag strings are read by `read` instead of failing (a catch-all variant).
  Tagged& fallback(std::function<Result<T>(const Node&, std::size_t)> read) {
    fallback_ = std::move(read);
    return *this;
  }

  Result<T> read(const Node& node) const {
    const auto& v = node.value();
    if (v.is_object()) {
      auto it = v.find(tag_key_);
      if (it == v.end()) return missing_field(node, tag_key_);
      if (auto dup = node.duplicate(tag_key_)) return *dup;
      return dispatch(node, node.at(*it), 0);
    }
    if (v.is_array()) {
      if (v.empty()) return missing_field(node, tag_key_);
      return dispatch(node, node.at(v[0]), 1);
    }
    return node.invalid_type(fmt::format("internally tagged enum {}", name_));
  }

 private:
  struct Variant {
    std::string_view wire;
    std::function<Result<T>(const Node&, std::size_t)> read;
  };

  Result<T> dispatch(const Node& whole, const Node& tag, std::size_t first) const {
    const auto& t = tag.value();
    if (t.is_string()) {
      const auto& s = t.template get_ref<const std::string&>();
      for (const auto& variant : variants_)
        if (variant.wire == s) return variant.read(whole, first);
      if (fallback_) return fallback_(whole, first);
      return unknown_variant(tag, s, names_);
    }
    bool index = t.is_number_unsigned() ||
                 (t.is_number_integer() && t.template get<std::int64_t>() >= 0);
    if (accept_index_ && index) {
      auto i = t.template get<std::uint64_t>();
      if (i >= variants_.size())
        return tag.invalid_value(fmt::format("variant index 0 <= i < {}", variants_.size()));
      return variants_[i].read(whole, first);
    }
    return tag.invalid_type("variant identifier");
  }

  std::string name_;
  std::string tag_key_;
  std::vector<Variant> variants_;
  std::vector<std::string_view> names_;
  bool accept_index_ = false;
  std::function<Result<T>(const Node&, std::size_t)> fallback_;
};

// ---- Untagged ------------------------------------------------------------------------------

// The first alternative that reads wins; when none does: "data did not match any variant of
// untagged enum {name}" (the alternatives' own errors are not reported).
template <class T, class... Alternatives>
Result<T> untagged(const Node& node, std::string_view name, Alternatives&&... alternatives) {
  std::optional<T> found;
  auto attempt = [&](auto& alternative) {
    if (found) return;
    Result<T> r = alternative(node);
    if (r) found.emplace(std::move(*r));
  };
  (attempt(alternatives), ...);
  if (found) return std::move(*found);
  return node.error(fmt::format("data did not match any variant of untagged enum {}", name));
}

}  // namespace kelvo::record
