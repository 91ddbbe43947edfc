#pragma once
// JSON values and the one strict reader / writer pair used across the tree.
//
// Value is nlohmann::json: its std::map objects keep members in ascending byte order of
// their keys, which is the order every JSON object of this system is written and handed
// out in. Numbers stay unsigned 64-bit, signed 64-bit or double as they were read.
//
// The reader is our own (nlohmann's parser has other messages, positions and number rules):
// strict RFC 8259, one value with only whitespace around it, UTF-8 checked, a depth limit.
// Positions are 1-based lines; the column is the byte column of the offending character,
// or, at the end of the input, the number of bytes on the last line (so "" fails at line 1
// column 0 and "[" at line 1 column 1).
//
// The writer's double form: the shortest digits that read back to the same double, written
// positionally when the decimal point falls within 16 digits of them and with an exponent
// otherwise; a whole number keeps ".0" so it reads back as a double. Examples: 1.0, 0.5,
// 1000000000000000.0 (1e15), 1e16, 1e21, 1.1805916207174113e21, 0.00001, 1e-6, -0.0.
#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

namespace kelvo::json {

using Value = nlohmann::json;
// For records that fix the order of their fields on the wire.
using OrderedValue = nlohmann::ordered_json;

// A reader failure: the message and the 1-based position where it was detected. Line 0
// means "no position known" (values that did not come from text).
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // No one-argument constructor: a ParseError built from a lone string (or from a Value,
  // which converts to one) would keep boost::system::result from taking a std::string or a
  // Value as its success value. Without a position, pass line 0 and column 0.
  ParseError() = default;
  ParseError(std::string message, std::size_t line, std::size_t column)
      : message(std::move(message)), line(line), column(column) {}
  // "{message} at line {line} column {column}" when line > 0, the bare message otherwise.
  std::string to_string() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// What Result<T>::value() throws on a ParseError; what() is ParseError::to_string().
class ParseException : public std::runtime_error {
 public:
  explicit ParseException(ParseError error);
  const ParseError& error() const noexcept { return error_; }

 private:
  ParseError error_;
};

[[noreturn]] void throw_exception_from_error(const ParseError& error,
                                             const boost::source_location& location);

struct ReadOptions {
  // Arrays and objects may nest this many levels minus one; the opening bracket that would
  // reach it fails with "recursion limit exceeded".
  std::size_t max_depth = 128;
  // When false, a key repeated inside one object fails with "duplicate field `{key}`".
  // When true the last occurrence wins.
  bool allow_duplicate_keys = true;
};

template <class T>
using Result = boost::system::result<T, ParseError>;

// The deepest nesting of arrays and objects the reader reads with the default options.
inline constexpr std::size_t kMaxNesting = ReadOptions{}.max_depth - 1;

// Whether arrays and objects nest at most `levels` deep in `value` ([] is one level, a
// scalar none): what a writer asks before storing a value that a reader with a depth limit
// must read back. Looks no deeper than `levels` + 1.
bool nests_within(const Value& value, std::size_t levels);

static_assert(!std::is_constructible_v<ParseError, Value> &&
              !std::is_constructible_v<ParseError, std::string>);

Result<Value> parse(std::string_view text, const ReadOptions& options = {});

// ---- Source facts ------------------------------------------------------------------------
// A Value forgets where its parts stood in the text and which keys were repeated. Readers of
// records from text need both ("duplicate field `x`", "... at line L column C"), so a parse
// can keep them beside the value, keyed by node address.

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

class SourceMap {
 public:
  struct Repeat {
    std::string key;
    Position at;  // the repeated key
  };
  struct Node {
    Position start;  // first character of the node's text
    Position end;    // last character of the node's text
    std::vector<Repeat> repeats;  // objects only: every occurrence after the first
    std::string tag;              // YAML only: the node's explicit tag, empty when untagged
    // YAML objects only: the keys whose YAML key was not a string (a number, a boolean,
    // null, a collection), under the text they were given.
    std::vector<std::string> non_string_keys;
    // YAML objects only: string-keyed entries that a later entry under a key of another
    // kind with the same text replaced, as they were. Readers that keep only string-keyed
    // entries take these back.
    std::map<std::string, Value> replaced_string_entries;
    // YAML objects only: whether any entry, kept or replaced, had a key that was not a string.
    bool any_non_string_key = false;
  };

  // nullptr when the node is not from the mapped text.
  const Node* find(const Value& node) const;
  void set(const Value& node, Node info) { nodes_[&node] = std::move(info); }

 private:
  std::unordered_map<const Value*, Node> nodes_;
};

// A parsed text with its source facts. The root lives on the heap so that node addresses
// stay valid when the document moves; do not modify `root()` while the map is in use.
class Document {
 public:
  Document() : root_(std::make_unique<Value>()) {}
  const Value& root() const { return *root_; }
  Value& root() { return *root_; }
  const SourceMap& source() const { return source_; }
  SourceMap& source() { return source_; }
  // Takes the value out; the source map no longer applies to it.
  Value release() { return std::move(*root_); }

 private:
  std::unique_ptr<Value> root_;
  SourceMap source_;
};

// Like parse(), but keeps positions and repeated keys. Repeated keys do not fail unless
// options.allow_duplicate_keys is false; the last occurrence is the value.
Result<Document> parse_document(std::string_view text, const ReadOptions& options = {});

// ---- Writing -----------------------------------------------------------------------------

// Compact text: no whitespace, keys in map order, shortest round-trip doubles, non-finite
// doubles as null.
std::string dump(const Value& value);
// Two-space indented text, same number and string forms as dump().
std::string dump_pretty(const Value& value);
// The same forms for values that keep their members in insertion order.
std::string dump(const OrderedValue& value);
std::string dump_pretty(const OrderedValue& value);

// The writer's text of one double ("1.0", "1e21", "null" when not finite).
std::string format_double(double value);

// A JSON number for a 32-bit float that writes as the float's own shortest text (1.1f is
// written 1.1, not 1.100000023841858). Non-finite floats give a non-finite double (null).
double widen_f32(float value);

// Structural equality that tells integers from doubles (1 != 1.0); unsigned and signed
// integers of the same value are equal.
bool strict_equal(const Value& a, const Value& b);

}  // namespace kelvo::json
