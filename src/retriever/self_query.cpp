/*
 * Splits a query into search text and metadata conditions, searches by the text and filters what
 * comes back. The parser must finish first, as the base sees only the text. Filtering works on the
 * documents the base already returned, so fewer may remain and no others are fetched to replace
 * them.
 */
#include "retriever/self_query.hpp"

#include "core/text.hpp"

namespace kelvo::retriever {

QueryParser::~QueryParser() = default;

ParsedQuery KeyValueParser::parse_now(std::string_view query) {
  ParsedQuery out;
  for (std::string_view word : text::split_whitespace(query)) {
    // "cats year:2020 old" gives the text "cats old" and the condition year = "2020"; "a:b:c"
    // gives key "a" and value "b:c".
    if (const auto colon = word.find(':'); colon != std::string_view::npos) {
      out.conditions.emplace_back(std::string(word.substr(0, colon)), json::Value(std::string(word.substr(colon + 1))));
      continue;
    }
    if (!out.text.empty()) out.text += ' ';
    out.text += word;
  }
  return out;
}

Task<Result<ParsedQuery>> KeyValueParser::parse(std::string query) { co_return parse_now(query); }

SelfQueryRetriever::SelfQueryRetriever(RetrieverPtr base, QueryParserPtr parser)
    : base_(std::move(base)), parser_(std::move(parser)) {}

namespace {

bool meets(const json::Value& metadata, const std::vector<Condition>& conditions) {
  if (!metadata.is_object()) return false;
  // Every condition must hold, so two different values for one key reject every document.
  for (const auto& [key, value] : conditions) {
    auto it = metadata.find(key);
    if (it == metadata.end() || !json::strict_equal(*it, value)) return false;
  }
  return true;
}

}  // namespace

Task<Result<Documents>> SelfQueryRetriever::retrieve(std::string query, callable::CallContext ctx) {
  auto parsing = parser_->parse(std::move(query));
  Result<ParsedQuery> parsed = co_await std::move(parsing);
  if (!parsed) co_return parsed.error();
  auto call = base_->retrieve(std::move(parsed->text), std::move(ctx));
  Result<Documents> docs = co_await std::move(call);
  if (!docs) co_return docs.error();
  // More than a shortcut: meets rejects metadata that is not an object even when there are no
  // conditions, so without this line a plain query would lose such documents.
  if (parsed->conditions.empty()) co_return std::move(*docs);
  Documents kept;
  for (Document& doc : *docs) {
    if (meets(doc.metadata, parsed->conditions)) kept.push_back(std::move(doc));
  }
  co_return kept;
}

}  // namespace kelvo::retriever
