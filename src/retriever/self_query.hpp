#pragma once
// Retrieval with metadata conditions carried in the query.
//
// A QueryParser turns the query into a search text and conditions (key, JSON value).
// SelfQueryRetriever runs its base with the search text and, when there are conditions,
// keeps only the documents whose metadata is an object holding, for every condition, a
// member of that name with a strictly equal value (same kind and content: the string "2020"
// does not match the number 2020). Kept documents stay in base order with their scores.
//
// KeyValueParser: the query's words (runs between White_Space characters); a word holding a
// ":" is a condition, key = the text before its first ":", value = the JSON string after it
// (either may be empty); the other words, joined by single blanks, are the search text.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "retriever/retriever.hpp"

namespace kelvo::retriever {

using Condition = std::pair<std::string, json::Value>;

struct ParsedQuery {
  std::string text;
  std::vector<Condition> conditions;
};

class QueryParser {
 public:
  virtual ~QueryParser();
  virtual Task<Result<ParsedQuery>> parse(std::string query) = 0;
};
using QueryParserPtr = std::shared_ptr<QueryParser>;

class KeyValueParser final : public QueryParser {
 public:
  static ParsedQuery parse_now(std::string_view query);
  // Never fails.
  Task<Result<ParsedQuery>> parse(std::string query) override;
};

class SelfQueryRetriever final : public Retriever {
 public:
  SelfQueryRetriever(RetrieverPtr base, QueryParserPtr parser);
  Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) override;

 private:
  RetrieverPtr base_;
  QueryParserPtr parser_;
};

}  // namespace kelvo::retriever
