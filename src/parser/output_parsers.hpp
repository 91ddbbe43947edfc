#pragma once
// The reading parsers. Every failure is an AgentError of the Tool kind whose message is the
// detail named below; none keeps state between calls.
#include <string>
#include <vector>

#include "parser/parser.hpp"

namespace kelvo::parser {

// Flat tag extraction: each "<name>...</name>" pair yields name -> trimmed inner text (a later
// pair of the same name wins; elements nested in a matched one are not read on their own;
// stray closing tags and unclosed tags are skipped). "xml parse: no tags found".
class XmlParser final : public ValueParser {
 public:
  Task<Result<json::Value>> parse(std::string text) const override;
  std::string format_instructions() const override;
  static Result<json::Value> read(std::string_view text);
};

// One strict JSON value after stripping a code fence. "json parse: {reader message}".
class JsonParser final : public ValueParser {
 public:
  Task<Result<json::Value>> parse(std::string text) const override;
  std::string format_instructions() const override;
  static Result<json::Value> read(std::string_view text);
};

// One "key: value" pair per line, values kept as text. "yaml parse: no key/value pairs".
class YamlParser final : public ValueParser {
 public:
  Task<Result<json::Value>> parse(std::string text) const override;
  std::string format_instructions() const override;
  static Result<json::Value> read(std::string_view text);
};

// Pieces between commas, trimmed, empty ones dropped. Never fails.
class CommaListParser final : public Parser<std::vector<std::string>> {
 public:
  Task<Result<std::vector<std::string>>> parse(std::string text) const override;
  std::string format_instructions() const override;
  static std::vector<std::string> read(std::string_view text);
};

// The first variant equal to the trimmed reply, ASCII letters compared without case; the
// variant is returned as written here. "{quoted reply} not one of [{quoted variants}]".
class EnumParser final : public Parser<std::string> {
 public:
  explicit EnumParser(std::vector<std::string> variants) : variants_(std::move(variants)) {}
  Task<Result<std::string>> parse(std::string text) const override;
  std::string format_instructions() const override;
  Result<std::string> read(std::string_view text) const;
  const std::vector<std::string>& variants() const { return variants_; }

 private:
  std::vector<std::string> variants_;
};

// JsonParser, then a check of the schema's top-level "type" ("object" with its "required"
// names, "array", "string", "integer"); nothing deeper is checked.
class JsonSchemaParser final : public ValueParser {
 public:
  explicit JsonSchemaParser(json::Value schema) : schema_(std::move(schema)) {}
  Task<Result<json::Value>> parse(std::string text) const override;
  std::string format_instructions() const override;
  Result<json::Value> read(std::string_view text) const;
  const json::Value& schema() const { return schema_; }

 private:
  json::Value schema_;
};

// A JSON value after stripping a code fence, checked against nothing; its instructions are
// fixed at construction. "schema parse: {reader message}".
class SchemaParser final : public ValueParser {
 public:
  explicit SchemaParser(std::string hint) : hint_(std::move(hint)) {}
  // The parser whose hint is schema_instructions(schema).
  static SchemaParser for_schema(const json::Value& schema);
  Task<Result<json::Value>> parse(std::string text) const override;
  std::string format_instructions() const override { return hint_; }
  static Result<json::Value> read(std::string_view text);

 private:
  std::string hint_;
};

// "Respond with JSON matching this schema:\n```\n{schema, two-space indented}\n```".
std::string schema_instructions(const json::Value& schema);

}  // namespace kelvo::parser
