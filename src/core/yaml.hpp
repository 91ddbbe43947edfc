#pragma once
// YAML behind one wrapper: documents are read into JSON values with the YAML 1.2 core
// schema for plain scalars, and JSON values are written back as block-style YAML that reads
// back unchanged.
//
// Plain scalars resolve as: null (null, Null, NULL, ~, empty); booleans (true, True, TRUE,
// false, False, FALSE); integers (decimal with optional sign, 0x hex, 0o octal) as unsigned
// 64-bit when non-negative and signed 64-bit when negative, larger ones as doubles; floats
// (1.5, .5, 1e3, .inf, -.inf, .nan); anything else a string. Quoted and block scalars, and
// scalars tagged !!str or !, are always strings. Infinities and NaN become JSON null (a JSON
// value holds finite numbers only). Other tags are dropped, the value read as if untagged:
// !x "true" is the string "true", !x true the boolean.
//
// Mapping keys that are not strings become their YAML text, trimmed (1 -> "1", true ->
// "true", ~ -> "null"); when two entries end with the same key the later one wins. A key
// repeats only when it is the same YAML value again: the same type, the same tag (the core
// schema's own tags aside) and the same value once resolved (1 and 0x1, ~ and null), not
// when only the texts agree (1 and "1"). An alias is its anchored node again, as a key too:
// an alias of a string scalar is a string key.
//
// The reader is libfyaml's parser (YAML 1.2), with two allowances of our own: flow content
// may sit left of the block around it (a closing "]" in the first column), and the end of
// the text ends its last line as a line break would, so "a: |\n  x" reads "x\n" with or
// without a final line feed. An empty block scalar ends at the first line indented no
// deeper than the collection that holds it, as YAML has it, where the parser alone reads on. Refused with "repetition limit exceeded": aliases and keys
// that are collections whose expansion outgrows the text; with "recursion limit exceeded":
// collections nested more than 512 deep. A text that holds both a tab and a "?" that may
// begin an explicit key ("? a:\t- b") is refused at its first tab with "a tab in a text with
// an explicit key is not supported": the parser cannot take it. Empty block scalars that
// hide one another in ways the reader must parse the text over and over to see through are
// refused with "too many empty block scalars".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kelvo::yaml {

// Message with the 1-based line and column of the node or character at fault.
using Error = json::ParseError;
template <class T>
using Result = boost::system::result<T, Error>;

struct ReadOptions {
  // When false, a mapping that repeats a key fails with "duplicate field `{key}`". When
  // true the later entry wins; parse_document() still records the repeat for record
  // readers to refuse.
  bool allow_duplicate_keys = false;
  // The text was cut just before the line break that ends its last line, as front matter is
  // (its closing "---" line takes that break). A block scalar whose text ends on a last
  // line with text on it then reads without a final line break.
  bool last_line_break_cut = false;
};

// Exactly one document: an empty text or one of only comments is null; a second document
// fails with "deserializing from YAML containing more than one document is not supported".
Result<json::Value> parse(std::string_view text, const ReadOptions& options = {});
// The same, keeping node positions, repeated keys and explicit tags (SourceMap::Node::tag).
Result<json::Document> parse_document(std::string_view text, const ReadOptions& options = {});
// Every document of a stream, in order (an empty text has none).
Result<std::vector<json::Value>> parse_all(std::string_view text, const ReadOptions& options = {});

// Block-style YAML text ending in a line feed. Strings are written plain unless plain text
// would read back differently (as null, a boolean, a number, with other spacing, or as YAML
// syntax), then double-quoted. Empty mappings and sequences are written {} and [].
std::string emit(const json::Value& value);
// For mappings whose keys must come in a fixed order.
std::string emit(const json::OrderedValue& value);

// Whether `text` must be quoted to read back as this same string.
bool needs_quotes(std::string_view text);

}  // namespace kelvo::yaml
