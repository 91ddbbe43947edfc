#pragma once
// Retrievers that run several retrievals and merge the results by document id.
//
// EnsembleRetriever asks each member the same query, one after another, and fuses the
// rankings by reciprocal rank fusion in 32-bit floats: the document at 0-based rank r of a
// member's list gains 1 ÷ ((rrf_k + r) + 1); a document keeps its first sighting and the sum
// of its gains as score (a member listing an id twice adds both). Highest first, at most
// top_k.
//
// MultiQueryRetriever asks its base the query and then each text its QueryExpander gives,
// one after another; a document keeps its first sighting with the highest score it was seen
// with. Highest first, no cut.
//
// Both break exact ties by first sighting and rank a NaN score as equal to everything (the
// stable ranking of embed/top_k.hpp). The first failure of a member, the base or the
// expander ends the call with that failure.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "retriever/retriever.hpp"

namespace kelvo::retriever {

class EnsembleRetriever final : public Retriever {
 public:
  static constexpr float kDefaultRrfK = 60.0f;
  EnsembleRetriever(std::vector<RetrieverPtr> members, std::uint64_t top_k, float rrf_k = kDefaultRrfK);
  Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) override;

 private:
  std::vector<RetrieverPtr> members_;
  std::uint64_t top_k_;
  float rrf_k_;
};

// Further phrasings of a query; `n` is the count asked for.
class QueryExpander {
 public:
  virtual ~QueryExpander();
  virtual Task<Result<std::vector<std::string>>> expand(std::string query, std::uint64_t n) = 0;
};
using QueryExpanderPtr = std::shared_ptr<QueryExpander>;

// "{query} {suffix}" for each suffix in order, whatever n says; never fails.
class StaticSuffixExpander final : public QueryExpander {
 public:
  explicit StaticSuffixExpander(std::vector<std::string> suffixes);
  // variant0, variant1, ... : max(n, 1) suffixes.
  static std::vector<std::string> numbered_suffixes(std::uint64_t n);
  Task<Result<std::vector<std::string>>> expand(std::string query, std::uint64_t n) override;
  std::vector<std::string> expand_now(const std::string& query) const;

 private:
  std::vector<std::string> suffixes_;
};

class MultiQueryRetriever final : public Retriever {
 public:
  MultiQueryRetriever(RetrieverPtr base, QueryExpanderPtr expander, std::uint64_t n_queries);
  Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) override;

 private:
  RetrieverPtr base_;
  QueryExpanderPtr expander_;
  std::uint64_t n_queries_;
};

// Highest score first, exact ties in input order, at most k (shared by the re-ranking
// retrievers).
Documents rank_by_score(Documents docs, std::uint64_t k = UINT64_MAX);

}  // namespace kelvo::retriever
