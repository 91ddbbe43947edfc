/*
 * Turns raw model replies into JSON values, string lists or one of a fixed set of words. In each
 * parser shown here parse() only hands its text to read(), which does the work synchronously. The
 * JSON, schema-checked and hint-carrying parsers share one path: strip a code fence, parse
 * strictly, then prefix any error; the XML and YAML parsers scan the text themselves and keep
 * values as strings. The lifting functions at the end wrap the list and text parsers so that they
 * too deliver JSON values.
 */
#include "parser/output_parsers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "core/format.hpp"
#include "core/text.hpp"
#include "parser/code_fence.hpp"

namespace kelvo::parser {
namespace {

// Lines as a line-oriented reader sees them: split at "\n", a "\r" before it dropped, no
// empty last line after a final line break.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's buffer, so the text must outlive the returned vector.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // Only a "\r" directly before a line break is dropped; one that ends an unterminated last line
    // stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Going through unsigned char keeps bytes above 127 from turning negative. Only A to Z are
    // shifted, e.g. 'A' (65) to 'a' (97), so the bytes of non-ASCII letters must match exactly.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Result<json::Value> read_json(std::string_view text, const char* what) {
  // The stripped body is a new string, so the caller's text is left as it was. `what` only starts
  // the error message and tells the callers' failures apart.
  std::string body = strip_code_fence(text);
  auto parsed = json::parse(body);
  if (!parsed) return AgentError::tool(fmt::format("{} parse: {}", what, parsed.error().to_string()));
  return std::move(*parsed);
}

}  // namespace

std::string strip_code_fence(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  // Only the very start is checked, so a reply with prose before its fence is returned whole,
  // fence included.
  if (trimmed.size() < 3 || trimmed.substr(0, 3) != "```") return std::string(trimmed);
  std::vector<std::string_view> lines = split_lines(trimmed);
  // The trimmed text starts with backticks here, so there is at least one line to erase.
  lines.erase(lines.begin());
  // The closing fence is optional: a reply cut off before it keeps all its remaining lines.
  // "```json", "{}", "```" leaves "{}".
  if (!lines.empty() && text::trim(lines.back()) == "```") lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// ---- XmlParser ---------------------------------------------------------------------------

Result<json::Value> XmlParser::read(std::string_view text) {
  json::Value out = json::Value::object();
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view tag = text.substr(open + 1, close - open - 1);
    if (!tag.empty() && tag.front() == '/') {
      // A closing tag met here belongs to no open match, so the search resumes after it.
      pos = close + 1;
      continue;
    }
    std::string closing = fmt::format("</{}>", tag);
    // The first matching closing tag after the opening one ends the element.
    std::size_t end = text.find(closing, close);
    if (end == std::string_view::npos) {
      // Moving past the opening tag alone lets elements inside an unclosed tag still be read:
      // "<a><b>1</b>" yields b as "1".
      pos = close + 1;
      continue;
    }
    // For "<name> Al </name>" close is 5 and end is 10, so the four characters from 6 are trimmed
    // to "Al" and the search goes on at 17.
    out[std::string(tag)] = std::string(text::trim(text.substr(close + 1, end - close - 1)));
    pos = end + closing.size();
  }
  if (out.empty()) return AgentError::tool("xml parse: no tags found");
  return out;
}

// The text is a by-value parameter held by the coroutine, so the view passed to read() stays valid
// when the lazy task finally runs.
Task<Result<json::Value>> XmlParser::parse(std::string text) const { co_return read(text); }

std::string XmlParser::format_instructions() const {
  return "Wrap each field in matching XML tags, e.g. <name>Alice</name>.";
}

// ---- JsonParser --------------------------------------------------------------------------

Result<json::Value> JsonParser::read(std::string_view text) { return read_json(text, "json"); }

Task<Result<json::Value>> JsonParser::parse(std::string text) const { co_return read(text); }

std::string JsonParser::format_instructions() const { return "Respond with a single valid JSON value."; }

// ---- YamlParser --------------------------------------------------------------------------

Result<json::Value> YamlParser::read(std::string_view text) {
  json::Value out = json::Value::object();
  for (std::string_view raw : split_lines(text)) {
    // Trimming discards indentation, so nested keys land in the same flat object as their parents.
    std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // The first colon splits the line, so "time: 10:30" gives the value "10:30". Lines without a
    // colon, such as a bare fence, are skipped, and a repeated key keeps its last value.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = text::trim(line.substr(0, colon));
    if (key.empty()) continue;
    out[std::string(key)] = std::string(text::trim(line.substr(colon + 1)));
  }
  if (out.empty()) return AgentError::tool("yaml parse: no key/value pairs");
  return out;
}

Task<Result<json::Value>> YamlParser::parse(std::string text) const { co_return read(text); }

std::string YamlParser::format_instructions() const { return "Reply with one key: value pair per line."; }

// ---- CommaListParser ---------------------------------------------------------------------

std::vector<std::string> CommaListParser::read(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // After a trailing comma start equals the text size, which substr accepts and turns into an
    // empty piece: "a,,b," gives "a" and "b".
    std::string_view piece = text::trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Task<Result<std::vector<std::string>>> CommaListParser::parse(std::string text) const { co_return read(text); }

std::string CommaListParser::format_instructions() const { return "Reply with a comma-separated list of values."; }

// ---- EnumParser --------------------------------------------------------------------------

Result<std::string> EnumParser::read(std::string_view text) const {
  std::string_view reply = text::trim(text);
  for (const std::string& v : variants_) {
    // The whole trimmed reply must match, so "yes." does not select "yes". When variants differ
    // only in case, the earlier one wins.
    if (ascii_iequal(v, reply)) return v;
  }
  std::string listed = "[";
  for (std::size_t i = 0; i < variants_.size(); ++i) {
    if (i) listed += ", ";
    text::append_debug_quoted(listed, variants_[i]);
  }
  listed += "]";
  return AgentError::tool(fmt::format("{} not one of {}", text::debug_quote(reply), listed));
}

Task<Result<std::string>> EnumParser::parse(std::string text) const { co_return read(text); }

std::string EnumParser::format_instructions() const {
  return fmt::format("Reply with exactly one of: {}", fmt::join(variants_, ", "));
}

// ---- JsonSchemaParser --------------------------------------------------------------------

std::string schema_instructions(const json::Value& schema) {
  return fmt::format("Respond with JSON matching this schema:\n```\n{}\n```", json::dump_pretty(schema));
}

// A parse failure keeps the "json parse:" message, since the reading is left to JsonParser.
Result<json::Value> JsonSchemaParser::read(std::string_view text) const {
  Result<json::Value> parsed = JsonParser::read(text);
  if (!parsed) return parsed;
  const json::Value& value = *parsed;
  // A schema that is not an object, or has no string "type", accepts whatever parsed. So does a
  // type name not tested below, such as "number".
  if (!schema_.is_object()) return parsed;
  auto type = schema_.find("type");
  if (type == schema_.end() || !type->is_string()) return parsed;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "object") {
    if (!value.is_object()) return AgentError::tool("expected object");
    auto required = schema_.find("required");
    if (required != schema_.end() && required->is_array()) {
      for (const json::Value& entry : *required) {
        std::string key = entry.is_string() ? entry.get<std::string>() : std::string();
        // Only presence counts: a required member whose value is null passes.
        if (!value.contains(key)) return AgentError::tool(fmt::format("missing required field '{}'", key));
      }
    }
  } else if (name == "array") {
    if (!value.is_array()) return AgentError::tool("expected array");
  } else if (name == "string") {
    if (!value.is_string()) return AgentError::tool("expected string");
  } else if (name == "integer") {
    // Unsigned integers above the signed range do not fit; doubles never count.
    bool fits = value.is_number_integer() &&
                (!value.is_number_unsigned() ||
                 value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    // 9223372036854775807 passes, while 9223372036854775808 and 1.0 are rejected.
    if (!fits) return AgentError::tool("expected integer");
  }
  return parsed;
}

Task<Result<json::Value>> JsonSchemaParser::parse(std::string text) const { co_return read(text); }

std::string JsonSchemaParser::format_instructions() const { return schema_instructions(schema_); }

// ---- SchemaParser ------------------------------------------------------------------------

SchemaParser SchemaParser::for_schema(const json::Value& schema) { return SchemaParser(schema_instructions(schema)); }

Result<json::Value> SchemaParser::read(std::string_view text) { return read_json(text, "schema"); }

Task<Result<json::Value>> SchemaParser::parse(std::string text) const { co_return read(text); }

// ---- Lifting -----------------------------------------------------------------------------

ValueParserPtr lift_list(std::shared_ptr<const Parser<std::vector<std::string>>> inner) {
  // The list is taken by value so that its strings can be moved into the array, in their original
  // order.
  auto to_value = [](std::vector<std::string> items) {
    json::Value arr = json::Value::array();
    for (std::string& s : items) arr.push_back(std::move(s));
    return arr;
  };
  // decltype names the lambda's own type, which ValueAdapter needs as a template argument to store
  // the converter. The adapter shares ownership of the inner parser.
  return std::make_shared<ValueAdapter<std::vector<std::string>, decltype(to_value)>>(std::move(inner), to_value);
}

ValueParserPtr lift_text(std::shared_ptr<const Parser<std::string>> inner) {
  auto to_value = [](std::string s) { return json::Value(std::move(s)); };
  return std::make_shared<ValueAdapter<std::string, decltype(to_value)>>(std::move(inner), to_value);
}

}  // namespace kelvo::parser
