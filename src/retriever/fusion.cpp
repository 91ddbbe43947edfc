/*
 * Merges the results of several retrievals by document id and ranks them. Both retrievers pass
 * every returned document through a local Merged, which tells a first sighting from a repeat, then
 * settle the stored score and finish with rank_by_score. Retrievals are awaited one after another,
 * so the order of members or queries decides first sightings and thereby ties. The ensemble uses
 * only ranks, so its members' scores may be on different scales, while the multi-query retriever
 * compares the scores of its one base directly.
 */
#include "retriever/fusion.hpp"

#include <algorithm>
#include <unordered_map>

#include "embed/top_k.hpp"

namespace kelvo::retriever {

// Sorts pairs of score and position instead of whole documents, then moves each chosen document
// out of its old place.
Documents rank_by_score(Documents docs, std::uint64_t k) {
  std::vector<embed::Ranked<float>> order;
  order.reserve(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) order.push_back({docs[i].score, i});
  // Capping k at the list's size makes the UINT64_MAX default mean no cut, and keeps the value
  // within size_t.
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(k, docs.size()));
  order = embed::rank_stable(std::move(order), limit);
  Documents out;
  out.reserve(order.size());
  for (const auto& r : order) out.push_back(std::move(docs[r.pos]));
  return out;
}

namespace {

// Documents by id in order of first sighting.
class Merged {
 public:
  // The stored document of that id, or null when the id is new (and `doc` now stored).
  Document* add(Document&& doc) {
    // docs_.size() is the position the document gets from the push below. The map copies the id,
    // so doc can be moved afterwards. A repeat leaves doc unmoved, and the pointer returned for it
    // is valid only until the next add, which may reallocate docs_.
    auto [it, fresh] = index_.try_emplace(doc.id, docs_.size());
    if (!fresh) return &docs_[it->second];
    docs_.push_back(std::move(doc));
    return nullptr;
  }
  // Call this only right after add returned null; then the last element is the document just
  // stored.
  Document& last() { return docs_.back(); }
  Documents take() && { return std::move(docs_); }

 private:
  // Id to position in docs_. Positions stay right when the vector grows, which pointers would not.
  std::unordered_map<std::string, std::size_t> index_;
  Documents docs_;
};

}  // namespace

EnsembleRetriever::EnsembleRetriever(std::vector<RetrieverPtr> members, std::uint64_t top_k, float rrf_k)
    : members_(std::move(members)), top_k_(top_k), rrf_k_(rrf_k) {}

Task<Result<Documents>> EnsembleRetriever::retrieve(std::string query, callable::CallContext ctx) {
  Merged merged;
  for (const RetrieverPtr& member : members_) {
    auto call = member->retrieve(query, ctx);
    Result<Documents> docs = co_await std::move(call);
    if (!docs) co_return docs.error();
    for (std::size_t r = 0; r < docs->size(); ++r) {
      // With rrf_k = 60, rank 0 gains 1/61 (about 0.0164) and rank 1 gains 1/62 (about 0.0161); a
      // document holding both places ends at about 0.0325.
      const float gain = 1.0f / ((rrf_k_ + static_cast<float>(r)) + 1.0f);
      if (Document* seen = merged.add(std::move((*docs)[r]))) {
        seen->score += gain;
      } else {
        // Assigned, not added, so that the member's own score does not leak into the sum.
        merged.last().score = gain;
      }
    }
  }
  co_return rank_by_score(std::move(merged).take(), top_k_);
}

QueryExpander::~QueryExpander() = default;

StaticSuffixExpander::StaticSuffixExpander(std::vector<std::string> suffixes) : suffixes_(std::move(suffixes)) {}

std::vector<std::string> StaticSuffixExpander::numbered_suffixes(std::uint64_t n) {
  std::vector<std::string> out;
  const std::uint64_t m = std::max<std::uint64_t>(n, 1);
  out.reserve(static_cast<std::size_t>(m));
  for (std::uint64_t i = 0; i < m; ++i) out.push_back("variant" + std::to_string(i));
  return out;
}

std::vector<std::string> StaticSuffixExpander::expand_now(const std::string& query) const {
  std::vector<std::string> out;
  out.reserve(suffixes_.size());
  for (const std::string& s : suffixes_) out.push_back(query + " " + s);
  return out;
}

Task<Result<std::vector<std::string>>> StaticSuffixExpander::expand(std::string query, std::uint64_t) {
  co_return expand_now(query);
}

MultiQueryRetriever::MultiQueryRetriever(RetrieverPtr base, QueryExpanderPtr expander, std::uint64_t n_queries)
    : base_(std::move(base)), expander_(std::move(expander)), n_queries_(n_queries) {}

Task<Result<Documents>> MultiQueryRetriever::retrieve(std::string query, callable::CallContext ctx) {
  auto expansion = expander_->expand(query, n_queries_);
  Result<std::vector<std::string>> more = co_await std::move(expansion);
  if (!more) co_return more.error();
  std::vector<std::string> queries;
  queries.reserve(more->size() + 1);
  // The original query runs first, so its documents win exact ties against those that only an
  // expansion found.
  queries.push_back(std::move(query));
  for (std::string& q : *more) queries.push_back(std::move(q));

  Merged merged;
  for (std::string& q : queries) {
    auto call = base_->retrieve(std::move(q), ctx);
    Result<Documents> docs = co_await std::move(call);
    if (!docs) co_return docs.error();
    for (Document& doc : *docs) {
      const float score = doc.score;
      if (Document* seen = merged.add(std::move(doc))) {
        // Scores 0.4, 0.7, 0.5 for one id leave 0.7. A NaN compares false, so it never replaces a
        // stored score.
        if (score > seen->score) seen->score = score;
      }
    }
  }
  co_return rank_by_score(std::move(merged).take());
}

}  // namespace kelvo::retriever
